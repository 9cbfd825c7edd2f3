// plat_net: the socket side of the platform layer: the listening socket, accepts, socket
// options, and receives and sends that report a count, "would block" or "closed". Signals
// never show: every call is retried on EINTR. Records no error.
#ifndef TOVLS_PLAT_NET_H
#define TOVLS_PLAT_NET_H

#include <cstddef>

typedef int sock_t;                       // -1 stands for no socket

// What a receive or send gives besides a count of bytes.
#define PLAT_IO_AGAIN (-2)    // nothing now: the socket would block, or its time-out passed
#define PLAT_IO_CLOSED (-1)   // the peer closed, or the connection failed

int plat_net_init(void);                  // SIGPIPE ignored process-wide; always 0
void plat_sock_close(sock_t s);           // negative s ignored
int plat_sock_errno(void);
void plat_sock_shutdown(sock_t s);        // both directions; wakes a thread blocked on s
// 1 readable/error/hangup, 2 writable (both may be set), 0 timeout or invalid fd, -1 failed wait.
int plat_poll1(sock_t s, int want, int timeout_ms);
void plat_sleep_ms(int ms);

// A TCP socket listening on the IPv4 address addr (host byte order) and port, with
// SO_REUSEADDR. The bound port is written to *bound. The socket, or -1 with *err the errno
// and *step "socket" or "bind/listen".
sock_t plat_listen4(unsigned addr, int port, int backlog, int* bound, int* err,
                    const char** step);
sock_t plat_accept(sock_t ls);            // a new connection, or -1

void plat_sock_nodelay(sock_t s);
int plat_sock_send_timeout(sock_t s, int ms);   // 0, or -1 when refused
int plat_sock_recv_timeout(sock_t s, int ms);   // 0, or -1 when refused

// One receive of at most n bytes: the count (> 0), PLAT_IO_CLOSED or PLAT_IO_AGAIN.
long plat_recv(sock_t s, char* buf, size_t n);
// One send of a then b (b may be empty) in one call: the count taken (> 0), PLAT_IO_CLOSED or
// PLAT_IO_AGAIN.
long plat_send2(sock_t s, const char* a, size_t an, const char* b, size_t bn);

#endif  // TOVLS_PLAT_NET_H
