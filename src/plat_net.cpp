// plat_net: IPv4 and IPv6 TCP sockets for the server: the listening socket, accepts, the options a
// connection is given, receives and sends reduced to a count, "would block" or "closed", the
// interface list and the kernel's route socket. Leans on the socket calls only; keeps no state
// and records no error. Addresses are turned between plat_addr and the socket calls' forms
// here and in plat_udp, nowhere else.
#include "plat_net.h"
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <net/if.h>
#if !defined(__ANDROID__) || __ANDROID_API__ >= 24
#include <ifaddrs.h>
// Selects the getifaddrs body of plat_if_scan. Without it that function has no list to read and
// answers -1 with ENOSYS.
#define HAVE_IFADDRS 1
#endif
#if defined(__linux__) && !defined(__ANDROID__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#define HAVE_ROUTE_WATCH 1
#endif
#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#endif

#ifndef MSG_MORE
#define MSG_MORE 0  // where the kernel has no such hint, each send goes out as it comes
#endif

// What a failed receive or send means for the connection.
static long io_failure(void) {
    // Reads errno, so it must run straight after the failed call. The callers deal with EINTR
    // first: here it would count as closed and end a healthy connection.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_IO_AGAIN : PLAT_IO_CLOSED;
}

int plat_net_init(void) {
    // plat_send2 also passes MSG_NOSIGNAL, but sendfile takes no such flag: without this,
    // plat_sendfile to a peer that has gone could end the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void plat_sock_close(sock_t s) {
    if (s >= 0) close(s);
}


void plat_sock_shutdown_write(sock_t s) {
    // The descriptor stays open and can still receive, so plat_sock_close is still owed.
    if (s >= 0) shutdown(s, SHUT_WR);
}

long plat_sock_unsent(sock_t s) {
#ifdef SIOCOUTQ
    int n = 0;
    // 0 means that everything was acknowledged, which is not the same answer as the -1 for
    // unknown.
    if (s >= 0 && ioctl(s, SIOCOUTQ, &n) == 0) return n;
#else
    (void)s;
#endif
    return -1;
}

// With no descriptors poll is a plain timer. A signal can end it early, and a negative ms waits
// without limit.
void plat_sleep_ms(int ms) { poll(nullptr, 0, ms); }

int plat_addr_same(const plat_addr* a, const plat_addr* b) {
    // An IPv4 address fills the first four bytes only, so whatever lies in the other twelve must
    // not decide the result.
    size_t n = a->family == 4 ? 4 : 16;
    return a->family == b->family && a->scope == b->scope && memcmp(a->b, b->b, n) == 0;
}

sock_t plat_listen(const plat_addr* a, int port, int backlog, int* bound, int* err,
                   const char** step) {
    *step = "socket";
    sock_t s = socket(a->family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return -1;
    }
    int one = 1;
    // Has to come before bind. It lets a restarted server take the port again while old
    // connections linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage st;
    memset(&st, 0, sizeof st);
    socklen_t len;
    if (a->family == 6) {
        // This socket takes IPv6 only: an IPv4 address is a listener of its own.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&st);
        a6->sin6_family = AF_INET6;
        // Keeps the low 16 bits: 65616 would become 80. Port 0 asks the kernel to choose a free
        // one.
        a6->sin6_port = htons((uint16_t)(port & 0xFFFF));
        memcpy(&a6->sin6_addr, a->b, 16);
        // A link-local address exists once per interface, so bind needs the index to know which
        // one is meant.
        a6->sin6_scope_id = a->scope;
        len = sizeof *a6;
    } else {
        sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&st);
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)(port & 0xFFFF));
        memcpy(&a4->sin_addr, a->b, 4);
        len = sizeof *a4;
    }
    *step = "bind/listen";
    // The || stops at the first call that fails, so errno belongs to that one. The listener must
    // be non-blocking for plat_accept_nb to answer PLAT_ACCEPT_NONE instead of waiting.
    if (bind(s, reinterpret_cast<sockaddr*>(&st), len) != 0 || listen(s, backlog) != 0 ||
        plat_sock_nonblock(s) != 0) {
        *err = errno;
        // errno was saved first because close may change it.
        close(s);
        return -1;
    }
    *bound = port;
    sockaddr_storage got;
    socklen_t glen = sizeof got;
    // Asked for port 0, the caller learns the chosen port only from here. If getsockname fails,
    // *bound keeps the port asked for.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &glen) == 0)
        *bound = got.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    return s;
}

int plat_if_scan(plat_ifaddr* out, int max) {
#ifdef HAVE_IFADDRS
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return -1;
    int n = 0;
    for (struct ifaddrs* i = all; i && n < max; i = i->ifa_next) {
        // An interface entry can come without an address.
        if (!i->ifa_addr || !i->ifa_name) continue;
        plat_ifaddr* o = &out[n];
        // n moves on only after an entry is complete, so a slot cleared for a skipped family is
        // used again by the next one.
        memset(o, 0, sizeof *o);
        if (i->ifa_addr->sa_family == AF_INET) {
            o->a.family = 4;
            memcpy(o->a.b, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            o->a.family = 6;
            memcpy(o->a.b, &a6->sin6_addr, 16);
            // Keeps the scope for fe80::/10 only, that is FE followed by 80 to BF. For fe80::1,
            // 0x80 & 0xC0 is 0x80 and the index stays; 2001:db8::1 gets 0. plat_addr_same compares
            // scopes, so a stray index would make equal addresses differ.
            o->a.scope = (a6->sin6_addr.s6_addr[0] == 0xFE &&
                          (a6->sin6_addr.s6_addr[1] & 0xC0) == 0x80) ? a6->sin6_scope_id : 0;
        } else {
            continue;
        }
        snprintf(o->name, sizeof o->name, "%s", i->ifa_name);
        o->up = (i->ifa_flags & IFF_UP) ? 1 : 0;
        ++n;
    }
    freeifaddrs(all);
    return n;
#else
    (void)out, (void)max;
    errno = ENOSYS;
    return -1;
#endif
}

unsigned plat_if_index(const char* name) { return if_nametoindex(name); }

// A socket's address as getsockname or getpeername gives it, into *a and *port: 0, or -1 for
// another family.
static int addr_of(const sockaddr_storage& got, plat_addr* a, int* port) {
    if (got.ss_family == AF_INET6) {
        const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(&got);
        a->family = 6;
        memcpy(a->b, &a6->sin6_addr, 16);
        a->scope = a6->sin6_scope_id;
        *port = ntohs(a6->sin6_port);
        return 0;
    }
    if (got.ss_family != AF_INET) return -1;
    const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(&got);
    // b past the fourth byte and scope are left alone here: both callers clear *a beforehand.
    a->family = 4;
    memcpy(a->b, &a4->sin_addr, 4);
    *port = ntohs(a4->sin_port);
    return 0;
}

__attribute__((cold)) int plat_sock_local(sock_t s, plat_addr* a, int* port, char* ifname) {
    sockaddr_storage got;
    socklen_t len = sizeof got;
    memset(a, 0, sizeof *a);
    ifname[0] = 0;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) return -1;
    if (addr_of(got, a, port) != 0) return -1;
    char name[IF_NAMESIZE];
    // An interface that has vanished since leaves ifname empty, and the call still succeeds with
    // the address.
    if (a->family == 6 && a->scope && if_indextoname(a->scope, name))
        snprintf(ifname, PLAT_IF_NAME_BYTES, "%s", name);
    return 0;
}

sock_t plat_route_watch(void) {
#ifdef HAVE_ROUTE_WATCH
    sock_t s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return -1;
    sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    // Link and address changes only; a changed route does not wake the watcher.
    a.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
#else
    return -1;
#endif
}

void plat_route_drain(sock_t s) {
    // What the messages say is not read: the interface list is read again whole. A bounded
    // number of reads, so a flood of changes cannot hold the listener here.
    char buf[4096];
    // At most 64 * 4096 = 262144 bytes are taken per call. What is left stays pending and keeps
    // the socket readable.
    for (int i = 0; i < 64; ++i) {
        ssize_t k = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0 || (k < 0 && (errno == EINTR || errno == ENOBUFS))) continue;  // ENOBUFS: lost
        break;
    }
}

void plat_sock_nodelay(sock_t s) {
    int one = 1;
    // The result is not checked: if the option is refused, small sends may be delayed but still
    // arrive.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}


long plat_recv(sock_t s, char* buf, size_t n) {
    for (;;) {
        // n must be above 0: a receive into no space gives 0, which reads as closed.
        ssize_t k = recv(s, buf, n, 0);
        if (k > 0) return (long)k;
        if (k == 0) return PLAT_IO_CLOSED;
        if (errno != EINTR) return io_failure();
    }
}

// The count runs over both parts and may stop inside either. With an = 100 and bn = 50, a result
// of 120 means a is gone and the next send starts 20 bytes into b.
long plat_send2(sock_t s, const char* a, size_t an, const char* b, size_t bn, int more) {
    struct iovec v[2];
    v[0].iov_base = const_cast<char*>(a);
    v[0].iov_len = an;
    v[1].iov_base = const_cast<char*>(b);
    v[1].iov_len = bn;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = v;
    m.msg_iovlen = bn > 0 ? 2 : 1;
    for (;;) {
        ssize_t k = sendmsg(s, &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (k > 0) return (long)k;
        // Sending nothing at all also ends here, so a and b must not both be empty.
        if (k == 0) return PLAT_IO_CLOSED;
        if (errno != EINTR) return io_failure();
    }
}

long plat_sendfile(sock_t s, int fd, long long off, size_t n) {
#ifdef __linux__
    for (;;) {
        // sendfile moves this copy and not the descriptor's own position, so each retry starts
        // from off again and the caller advances off by the count.
        off_t at = (off_t)off;
        ssize_t k = sendfile(s, fd, &at, n);
        if (k >= 0) return (long)k;
        if (errno == EINTR) continue;
        // Nothing has been sent in this case, so the caller can read the same range and pass it to
        // plat_send2.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return PLAT_IO_UNSUPPORTED;
        return io_failure();
    }
#else
    (void)s, (void)fd, (void)off, (void)n;
    return PLAT_IO_UNSUPPORTED;
#endif
}

int plat_sock_nonblock(sock_t s) {
    // F_SETFL replaces the whole set of flags, so the present ones are read and kept.
    int fl = fcntl(s, F_GETFL, 0);
    return (fl >= 0 && fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0) ? 0 : -1;
}

plat_accept plat_accept_nb(sock_t ls, sock_t* out) {
    *out = -1;
    for (;;) {
#ifdef __linux__
        // Both flags are set as the descriptor is made, leaving no moment in which another
        // thread's exec could inherit it.
        sock_t c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        sock_t c = accept(ls, nullptr, nullptr);
        if (c >= 0 && plat_sock_nonblock(c) != 0) {
            close(c);
            c = -1;
        }
#endif
        if (c >= 0) {
            *out = c;
            return PLAT_ACCEPTED;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PLAT_ACCEPT_NONE;
        // ECONNABORTED is one client that gave up while queued, so the next is tried. When
        // descriptors run out, the connection stays queued and ls stays readable: calling again at
        // once would spin.
        if (errno != EINTR && errno != ECONNABORTED) return PLAT_ACCEPT_FAILED;
    }
}

long plat_fd_limit(long want) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    // A want of 0 or less only reads the limit, and a higher soft limit is never lowered.
    if (want > 0 && (rlim_t)want > r.rlim_cur && r.rlim_cur != RLIM_INFINITY) {
        struct rlimit up = r;
        // With soft 1024 and hard 4096, a want of 2000 gives 2000 and a want of 10000 gives 4096.
        up.rlim_cur = (r.rlim_max == RLIM_INFINITY || (rlim_t)want < r.rlim_max) ? (rlim_t)want
                                                                                 : r.rlim_max;
        // A refused raise is no failure: r still holds the old limit, which is reported.
        if (setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > (rlim_t)0x7fffffff) return 0x7fffffff;
    return (long)r.rlim_cur;
}

__attribute__((cold)) int plat_sock_peer(sock_t s, plat_addr* a, int* port) {
    sockaddr_storage got;
    socklen_t len = sizeof got;
    memset(a, 0, sizeof *a);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&got), &len) != 0) return -1;
    return addr_of(got, a, port);
}

sock_t plat_connect_nb(const plat_addr* a, int port) {
    sockaddr_storage to;
    memset(&to, 0, sizeof to);
    socklen_t len;
    if (a->family == 6) {
        sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&to);
        a6->sin6_family = AF_INET6;
        memcpy(&a6->sin6_addr, a->b, 16);
        a6->sin6_scope_id = a->scope;
        a6->sin6_port = htons((unsigned short)port);
        len = sizeof *a6;
    } else {
        sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&to);
        a4->sin_family = AF_INET;
        memcpy(&a4->sin_addr, a->b, 4);
        a4->sin_port = htons((unsigned short)port);
        len = sizeof *a4;
    }
    sock_t s = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Must precede connect, which would otherwise wait for the whole handshake.
    if (plat_sock_nonblock(s) != 0) {
        close(s);
        return -1;
    }
    // An interrupted attempt goes on by itself (connect(2)): it is waited for like one begun.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        close(s);
        return -1;
    }
    return s;
}

int plat_sock_connected(sock_t s) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the reason for a failure can be had only once.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    // SO_ERROR is 0 while the attempt is still under way too; getpeername succeeds only once there
    // is a peer. Asked before the socket turns writable, the answer is therefore 0.
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 ? 1 : 0;
}
