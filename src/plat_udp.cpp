// plat_udp: the datagrams of discovery: a socket per family on a port shared with the device's
// other services, group membership named by an interface's address (IPv4) or index (IPv6),
// each datagram's arrival address and interface (IP_PKTINFO, IPV6_PKTINFO), and sends from a
// chosen address (a multicast one out of the interface that holds it, or that its scope names).
// Leans on the socket calls and plat_net's non-blocking switch; records no error.
// Built for size: it runs once per search or notice, never per byte an answer sends.
#include "plat_udp.h"
#include "plat_net.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// What a failed receive or send means: nothing now, or a failure.
static long io_failure(void) {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_IO_AGAIN : PLAT_DGRAM_FAILED;
}

// An IPv4 address between its record and the socket calls' form (network byte order both);
// NULL stands for any address.
static in_addr v4_in(const plat_addr* a) {
    in_addr v;
    memset(&v, 0, sizeof v);
    if (a) memcpy(&v.s_addr, a->b, 4);
    return v;
}

static plat_addr v4_addr(in_addr v) {
    plat_addr a;
    memset(&a, 0, sizeof a);
    a.family = 4;
    memcpy(a.b, &v.s_addr, 4);
    return a;
}

static sockaddr_in v4_sockaddr(const plat_addr* addr, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(port & 0xFFFF));
    a.sin_addr = v4_in(addr);
    return a;
}

// An IPv6 address between its record and the socket calls' form; NULL, or an address of
// another family, stands for any address.
static in6_addr v6_in(const plat_addr* a) {
    in6_addr v;
    memset(&v, 0, sizeof v);
    if (a && a->family == 6) memcpy(&v, a->b, 16);
    return v;
}

// 1 for an address of link scope: unicast fe80::/10 or a multicast one of scope 2 (ff02::c).
static int v6_link_scope(const unsigned char* b) {
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFF && (b[1] & 0x0F) == 2);
}

// The record of an IPv6 address; one of link scope keeps the interface index it came with.
static plat_addr v6_addr(const in6_addr* v, unsigned ifindex) {
    plat_addr a;
    memset(&a, 0, sizeof a);
    a.family = 6;
    memcpy(a.b, v, 16);
    a.scope = v6_link_scope(a.b) ? ifindex : 0;
    return a;
}

sock_t plat_udp_open(int port, int* err) {
    sock_t s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return -1;
    }
    int one = 1;
    unsigned char ttl = 2, loop = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without IP_PKTINFO the arrival address stays unknown: plat_udp_recv leaves it 0 and the
    // caller falls back on an address of its own choosing.
#ifdef IP_PKTINFO
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
#endif
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in a = v4_sockaddr(nullptr, port);  // any address: a socket bound to one gets no group
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || plat_sock_nonblock(s) != 0) {
        *err = errno;
        close(s);
        return -1;
    }
    return s;
}

int plat_udp_join(sock_t s, const plat_addr* group, const plat_addr* local) {
    ip_mreq m;  // named by the interface's address: the form every kernel and emulator carries
    memset(&m, 0, sizeof m);
    m.imr_multiaddr = v4_in(group);
    m.imr_interface = v4_in(local);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) return 0;
    return errno == EADDRINUSE ? 0 : -1;  // this interface has joined already
}

sock_t plat_udp6_open(int port, int* err) {
    sock_t s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return -1;
    }
    int one = 1, hops = 2;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Without it the arrival address and interface stay unknown, and the caller goes by the
    // sender's scope.
#ifdef IPV6_RECVPKTINFO
    setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
#endif
    setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)(port & 0xFFFF));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || plat_sock_nonblock(s) != 0) {
        *err = errno;
        close(s);
        return -1;
    }
    return s;
}

int plat_udp6_join(sock_t s, const plat_addr* group, unsigned ifindex) {
#ifndef IPV6_JOIN_GROUP
#define IPV6_JOIN_GROUP IPV6_ADD_MEMBERSHIP
#endif
    ipv6_mreq m;
    memset(&m, 0, sizeof m);
    m.ipv6mr_multiaddr = v6_in(group);
    m.ipv6mr_interface = ifindex;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) return 0;
    return errno == EADDRINUSE ? 0 : -1;  // this interface has joined already
}

long plat_udp_recv(sock_t s, char* buf, size_t n, plat_dgram_info* info) {
    memset(info, 0, sizeof *info);
    sockaddr_storage from;
    iovec v;
    v.iov_base = buf;
    v.iov_len = n;
    alignas(cmsghdr) char ctl[256];
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t k;
    do {
        k = recvmsg(s, &m, MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0) return io_failure();
    if (from.ss_family == AF_INET && m.msg_namelen >= sizeof(sockaddr_in)) {
        const sockaddr_in* f = reinterpret_cast<const sockaddr_in*>(&from);
        info->from = v4_addr(f->sin_addr);
        info->from_port = ntohs(f->sin_port);
    } else if (from.ss_family == AF_INET6 && m.msg_namelen >= sizeof(sockaddr_in6)) {
        const sockaddr_in6* f = reinterpret_cast<const sockaddr_in6*>(&from);
        info->from = v6_addr(&f->sin6_addr, f->sin6_scope_id);
        info->from_port = ntohs(f->sin6_port);
    }
    info->truncated = (m.msg_flags & MSG_TRUNC) ? 1 : 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
#ifdef IP_PKTINFO
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            info->to = v4_addr(pi.ipi_addr);
            info->local = v4_addr(pi.ipi_spec_dst);
            info->ifindex = (unsigned)pi.ipi_ifindex;
        }
#endif
#ifdef IPV6_RECVPKTINFO
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            info->ifindex = pi.ipi6_ifindex;
            info->to = v6_addr(&pi.ipi6_addr, pi.ipi6_ifindex);
        }
#endif
    }
    return (long)k;
}

// Sends d[0, n) to the address name (namelen bytes) without waiting, with one control message
// of level and type holding info[0, infon) (none for infon 0).
static long send_with(sock_t s, void* name, socklen_t namelen, int level, int type,
                      const void* info, size_t infon, const char* d, size_t n) {
    iovec v = {const_cast<char*>(d), n};
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = name;
    m.msg_namelen = namelen;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(64)];
    if (infon && infon <= 64) {
        memset(ctl, 0, sizeof ctl);
        m.msg_control = ctl;
        m.msg_controllen = CMSG_SPACE(infon);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(infon);
        memcpy(CMSG_DATA(c), info, infon);
    }
    for (;;) {
        ssize_t k = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k >= 0) return (long)k;
        if (errno != EINTR) return io_failure();
    }
}

// The IPv6 send: the destination's scope picks the interface for a link-scope one; the control
// message names the source and that interface again (IPV6_PKTINFO), the source left to the
// kernel when local gives none.
static long send6(sock_t s, const plat_addr* local, const plat_addr* to, int port, const char* d,
                  size_t n) {
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)(port & 0xFFFF));
    a.sin6_addr = v6_in(to);
    a.sin6_scope_id = to->scope;
#ifdef IPV6_PKTINFO
    in6_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi6_addr = v6_in(local);
    pi.ipi6_ifindex = to->scope ? to->scope : local && local->family == 6 ? local->scope : 0;
    return send_with(s, &a, sizeof a, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi, d, n);
#else
    (void)local;
    return send_with(s, &a, sizeof a, 0, 0, nullptr, 0, d, n);
#endif
}

long plat_udp_send(sock_t s, const plat_addr* local, const plat_addr* to, int port, const char* d,
                   size_t n) {
    if (to->family == 6) return send6(s, local, to, port, d, n);
    sockaddr_in a = v4_sockaddr(to, port);
#ifdef IP_PKTINFO
    // The control message names the source of this one send; Linux sends a multicast one out
    // of the interface that holds that source.
    in_pktinfo pi;
    memset(&pi, 0, sizeof pi);
    pi.ipi_spec_dst = v4_in(local);
    return send_with(s, &a, sizeof a, IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi, d, n);
#else
    // A multicast send leaves by the interface that holds local; a unicast one from whichever
    // address the routing picks. One thread uses the socket.
    in_addr out = v4_in(local);
    if ((to->b[0] >> 4) == 14 && setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
        return PLAT_DGRAM_FAILED;
    return send_with(s, &a, sizeof a, 0, 0, nullptr, 0, d, n);
#endif
}
