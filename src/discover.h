// discover: the media server's discovery sockets (IPv4 and IPv6) and their timers, run by the
// listener's loop: which served addresses are announced, the alive and byebye notices on each,
// the searches read from the sockets and the answers sent after their delay. Nothing here
// waits: the loop that owns the record polls the sockets and calls these when one is readable
// or a time is due.
#ifndef TOVLS_DISCOVER_H
#define TOVLS_DISCOVER_H

#include "bounds.h"
#include "lan.h"
#include "plat_net.h"
#include "plat_poll.h"
#include "plat_udp.h"
#include "ssdp.h"

#define DISC_READS_PER_TURN 64     // datagrams read per readable turn: a flood cannot hold the
                                   // loop away from its other sockets
#define DISC_REPEAT_MS 1500        // a new address's notices go out once more after this, as
                                   // a datagram may be lost
#define DISC_RETRY_MS 2000         // a socket that could not be opened is tried again after this


// An interface announced over IPv6: the group joined there, the notices sent out of it.
struct disc_if6 {
    unsigned ifindex;
    plat_addr loc;               // the address its LOCATION names (lan_location_pick's)
};

// The discovery state of one run, owned by one thread.
struct disc {
    sock_t s;                    // the IPv4 UDP socket on SSDP_PORT, -1 while none is open
    sock_t s6;                   // the IPv6 one, -1 while none is open
    plat_poller* poller;         // where the sockets wait, each with the record itself as its tag
    char uuid[UUID_TEXT_BYTES];  // the device's UUID
    int port;                    // the HTTP port every LOCATION names
    plat_addr at[LISTENERS_MAX];  // the IPv4 addresses announced
    int n;
    disc_if6 at6[LISTENERS_MAX];  // the interfaces announced over IPv6
    int n6;
    ssdp_queue q;                // answers waiting for their delay
    ssdp_bucket bucket;          // answers allowed now
    long long next_alive_ms;     // monotonic; -1 while nothing is announced
    long long retry_ms;          // monotonic: when to try a socket again while one needed is not
                                 // open
    unsigned rnd;                // the state of the jitter's generator, never 0
};

// A record that announces nothing yet, for the device uuid reached on HTTP port port; its
// socket will wait in poller.
void disc_init(disc* d, const char* uuid, int port, plat_poller* poller, long long now_ms);
// Announces the IPv4 addresses among a[0, n) (loopback ones only with loopback set), and over
// IPv6 each interface that holds one of a[0, n) that lan_location_pick names (never loopback;
// an interface with only a link-local one is not announced), sending alive notices on each new
// one and byebye on each that is no longer served (or whose LOCATION changed). Each family's
// socket is opened with its first address and closed with its last; one that cannot be opened
// now is tried again by disc_tick every DISC_RETRY_MS, and its addresses announced once it
// opens.
void disc_follow(disc* d, const served_addr* a, int n, int loopback, long long now_ms);
// Reads what waits on the sockets (at most DISC_READS_PER_TURN datagrams each): each
// well-formed search for one of the device's targets that came in on an announced address (over
// IPv6: by an announced interface) from an address of the home network (lan_wants) queues its
// answers, as the bucket allows; everything else is dropped.
void disc_readable(disc* d, long long now_ms);
// Sends the answers due by now_ms and, when due, the next round of alive notices (or, while
// the socket could not be opened, tries it again).
void disc_tick(disc* d, long long now_ms);
// The earliest time disc_tick has work (monotonic ms), or -1 when none.
long long disc_next_ms(const disc* d);
// Byebye on every announced address and interface, then the sockets closed: the record
// announces nothing.
void disc_close(disc* d);

#endif  // TOVLS_DISCOVER_H
