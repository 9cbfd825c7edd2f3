// plat_net: IPv4 TCP sockets for the server: the listening socket, accepts, the options a
// connection is given, and receives and sends reduced to a count, "would block" or "closed".
// Leans on the socket calls only; keeps no state and records no error.
#include "plat_net.h"
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

// What a failed receive or send means for the connection.
static long io_failure(void) {
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_IO_AGAIN : PLAT_IO_CLOSED;
}

static struct timeval ms_to_tv(int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

int plat_net_init(void) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void plat_sock_close(sock_t s) {
    if (s >= 0) close(s);
}

int plat_sock_errno(void) { return errno; }

void plat_sock_shutdown(sock_t s) {
    if (s >= 0) shutdown(s, SHUT_RDWR);
}

int plat_poll1(sock_t s, int want, int timeout_ms) {
    struct pollfd p;
    p.fd = s;
    p.events = 0;
    if (want & 1) p.events |= POLLIN;
    if (want & 2) p.events |= POLLOUT;
    p.revents = 0;
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) return -1;  // EINTR included: the callers' loops retry on their own terms
    if (rc == 0) return 0;
    int out = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) out |= 1;
    if (p.revents & POLLOUT) out |= 2;
    return out;  // POLLNVAL alone gives 0, like a timeout
}

void plat_sleep_ms(int ms) { poll(nullptr, 0, ms); }

sock_t plat_listen4(unsigned addr, int port, int backlog, int* bound, int* err,
                    const char** step) {
    *step = "socket";
    sock_t s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        *err = errno;
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(port & 0xFFFF));
    a.sin_addr.s_addr = htonl(addr);
    *step = "bind/listen";
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        *err = errno;
        close(s);
        return -1;
    }
    *bound = port;
    sockaddr_in got;
    socklen_t glen = sizeof got;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&got), &glen) == 0) *bound = ntohs(got.sin_port);
    return s;
}

sock_t plat_accept(sock_t ls) {
    for (;;) {
        sock_t c = accept(ls, nullptr, nullptr);
        if (c >= 0 || errno != EINTR) return c;
    }
}

void plat_sock_nodelay(sock_t s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int plat_sock_send_timeout(sock_t s, int ms) {
    struct timeval tv = ms_to_tv(ms);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int plat_sock_recv_timeout(sock_t s, int ms) {
    struct timeval tv = ms_to_tv(ms);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

long plat_recv(sock_t s, char* buf, size_t n) {
    for (;;) {
        ssize_t k = recv(s, buf, n, 0);
        if (k > 0) return (long)k;
        if (k == 0) return PLAT_IO_CLOSED;
        if (errno != EINTR) return io_failure();
    }
}

long plat_send2(sock_t s, const char* a, size_t an, const char* b, size_t bn) {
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
        ssize_t k = sendmsg(s, &m, MSG_NOSIGNAL);
        if (k > 0) return (long)k;
        if (k == 0) return PLAT_IO_CLOSED;
        if (errno != EINTR) return io_failure();
    }
}
