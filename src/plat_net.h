// plat_net: the socket side of the platform layer: the listening socket, accepts, socket
// options, and receives and sends that report a count, "would block" or "closed". Signals
// never show: every call is retried on EINTR. Records no error.
#ifndef TOVLS_PLAT_NET_H
#define TOVLS_PLAT_NET_H

#include <cstddef>

typedef int sock_t;                       // -1 stands for no socket

// What a receive or send gives besides a count of bytes.
#define PLAT_IO_AGAIN (-2)    // nothing now: the socket would block
#define PLAT_IO_CLOSED (-1)   // the peer closed, or the connection failed

int plat_net_init(void);                  // SIGPIPE ignored process-wide; always 0
void plat_sock_close(sock_t s);           // negative s ignored
void plat_sock_shutdown_write(sock_t s);  // the sending side only: the peer reads the end
// Bytes the socket has sent or queued that the peer has not yet acknowledged (SIOCOUTQ on
// Linux and Android); -1 where the system does not tell.
long plat_sock_unsent(sock_t s);
void plat_sleep_ms(int ms);

// An address a socket listens on or an interface holds.
#define PLAT_IF_NAME_BYTES 16     // an interface's name, terminator included
struct plat_addr {
    int family;                   // 4 or 6
    unsigned char b[16];          // network byte order; an IPv4 address in the first four
    unsigned scope;               // an IPv6 link-local address's interface index, else 0
};
// 1 when a and b name the same address (the scope of a link-local one included).
int plat_addr_same(const plat_addr* a, const plat_addr* b);

// A non-blocking TCP socket listening on address a and port, with SO_REUSEADDR (and
// IPV6_V6ONLY for IPv6). The bound port is written to *bound. The socket, or -1 with *err the
// errno and *step "socket" or "bind/listen".
sock_t plat_listen(const plat_addr* a, int port, int backlog, int* bound, int* err,
                   const char** step);

// One address of one interface, as the interface list gives it.
struct plat_ifaddr {
    plat_addr a;
    char name[PLAT_IF_NAME_BYTES];  // the interface's name
    int up;                         // 1 while the interface is up
};
// The IPv4 and IPv6 addresses of every interface, at most max of them into out: the count, or
// -1 with errno set when the list cannot be read.
int plat_if_scan(plat_ifaddr* out, int max);
// The index of the interface named name, or 0 when there is none.
unsigned plat_if_index(const char* name);
// The address and port connection s came in on, and for a link-local IPv6 one the name of its
// interface into ifname (PLAT_IF_NAME_BYTES; "" for any other): 0, or -1.
int plat_sock_local(sock_t s, plat_addr* a, int* port, char* ifname);

// A socket that turns readable when an interface or address is added or removed (a route
// socket of the kernel), or -1 where there is none or it cannot be had: on Android an app may
// not bind one, so there it is never opened. plat_route_drain reads what is pending.
sock_t plat_route_watch(void);
void plat_route_drain(sock_t s);

void plat_sock_nodelay(sock_t s);

// One receive of at most n bytes: the count (> 0), PLAT_IO_CLOSED or PLAT_IO_AGAIN.
long plat_recv(sock_t s, char* buf, size_t n);
// One send of a then b (b may be empty) in one call: the count taken (> 0), PLAT_IO_CLOSED or
// PLAT_IO_AGAIN. With more set the kernel may hold the bytes back for what follows.
long plat_send2(sock_t s, const char* a, size_t an, const char* b, size_t bn, int more);

#define PLAT_IO_UNSUPPORTED (-3)  // the kernel cannot send this file directly: read and send it
// Up to n bytes of the open file descriptor fd from offset off, handed to the socket by the
// kernel: the count (0 at the end of the file), PLAT_IO_AGAIN, PLAT_IO_CLOSED or
// PLAT_IO_UNSUPPORTED.
long plat_sendfile(sock_t s, int fd, long long off, size_t n);

// What an accept gives.
enum plat_accept {
    PLAT_ACCEPTED,       // *c is a new connection, non-blocking
    PLAT_ACCEPT_NONE,    // none is waiting
    PLAT_ACCEPT_FAILED,  // the accept failed: out of descriptors or memory
};
// Takes the next connection waiting on ls into *c (-1 unless one was taken).
plat_accept plat_accept_nb(sock_t ls, sock_t* c);
int plat_sock_nonblock(sock_t s);         // 0, or -1
// The address and port connection s came from (plat_sock_local's counterpart, the interface
// left out): 0, or -1.
int plat_sock_peer(sock_t s, plat_addr* a, int* port);
// A non-blocking TCP connection to a and port, begun: the socket (connected, or on its way:
// it turns writable once the attempt ended, plat_sock_connected then tells how), or -1.
sock_t plat_connect_nb(const plat_addr* a, int port);
int plat_sock_connected(sock_t s);        // 1 when the connection begun on s stands, else 0
// The soft limit on open descriptors, first raised toward want (never past the hard limit)
// when it is lower; -1 when unknown.
long plat_fd_limit(long want);

#endif  // TOVLS_PLAT_NET_H
