// plat_udp: the datagram side of the platform layer, for discovery: the shared sockets (IPv4
// and IPv6), group membership, the arrival details of a datagram and the sends that choose
// their source. Signals never show: every call is retried on EINTR. Records no error.
#ifndef TOVLS_PLAT_UDP_H
#define TOVLS_PLAT_UDP_H

#include "plat_net.h"
#include <cstddef>

// Datagrams for discovery. Addresses are plat_net's records, turned into the socket calls'
// forms only here; an IPv4 interface is named by an address it holds, an IPv6 one by its index
// (an IPv6 link-scope address, a group's included, carries it as its scope).
//
// A non-blocking UDP socket bound to any address and port with SO_REUSEADDR, so that another
// service of the device may listen on the same port for the same group (each gets every
// multicast datagram), asking for each datagram's arrival address (IP_PKTINFO where the
// system has it), multicast sent with a TTL of 2 and looped back to this device's own
// listeners. The socket, or -1 with *err the errno.
sock_t plat_udp_open(int port, int* err);
// Joins group on the interface that holds local: 0, or -1 with errno. Joining twice on one
// interface counts as joined; the membership ends with the socket (or the interface).
int plat_udp_join(sock_t s, const plat_addr* group, const plat_addr* local);
// The IPv6 socket of the same kind: IPv6 only (the IPv4 one takes those), bound to any address
// and port with SO_REUSEADDR, asking for each datagram's arrival address and interface
// (IPV6_RECVPKTINFO where the system has it), multicast sent with a hop limit of 2 and looped
// back. The socket, or -1 with *err the errno.
sock_t plat_udp6_open(int port, int* err);
// Joins the IPv6 group on the interface of index ifindex: 0, or -1 with errno; twice counts
// as joined.
int plat_udp6_join(sock_t s, const plat_addr* group, unsigned ifindex);

// Where one datagram came from and how it arrived.
// An address left unknown is all zero (family 0), which no address of an interface equals.
struct plat_dgram_info {
    plat_addr from;     // the sender's address
    int from_port;
    plat_addr to;       // the address it was sent to (the group, for a multicast one)
    plat_addr local;    // this device's address the kernel would answer from (IPv4 only)
    unsigned ifindex;   // the interface it came in by; 0 when unknown
    int truncated;      // 1 when it was longer than the buffer: the rest is lost
};
#define PLAT_DGRAM_FAILED (-4)  // a receive or send failed (an error queued for the socket, an
                                // address gone): that datagram only
// One datagram into buf: its length (>= 0) with *info, PLAT_IO_AGAIN when none waits, or
// PLAT_DGRAM_FAILED. Without IP_PKTINFO (IPV6_RECVPKTINFO), to, local and ifindex stay
// unknown. An IPv6 link-scope address among them carries the arrival interface as its scope.
long plat_udp_recv(sock_t s, char* buf, size_t n, plat_dgram_info* info);
// One datagram to to:port from this device's address local; an IPv4 one to a multicast group
// leaves by the interface that holds local. An IPv6 one goes on an IPv6 socket: to a
// link-scope address (the group ff02::c among them) it leaves by the interface to's scope
// names; local NULL or of another family lets the kernel choose the source. Where the system
// cannot name a send's source (no IP_PKTINFO), a unicast one leaves from whichever address
// the routing picks. The count, PLAT_IO_AGAIN or PLAT_DGRAM_FAILED.
long plat_udp_send(sock_t s, const plat_addr* local, const plat_addr* to, int port, const char* d,
                   size_t n);

#endif  // TOVLS_PLAT_UDP_H
