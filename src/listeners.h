// listeners: the listening sockets of a run, one per address served, all on one port: those
// bind_ip names, and under lan those of the home network that the interfaces hold, followed as
// they come and go; and the copy of the addresses served that the host reads.
#ifndef TOVLS_LISTENERS_H
#define TOVLS_LISTENERS_H

#include "bounds.h"
#include "config.h"
#include "lan.h"
#include "plat.h"
#include "plat_net.h"
#include "plat_poll.h"
#include <atomic>

#define LISTEN_BACKLOG 1024
#define IFADDRS_MAX 128      // interface addresses one scan looks at

// One listening socket and the address it serves.
struct listen_slot {
    sock_t s;          // -1 for a free slot
    served_addr at;
    int lan;           // 1 when lan opened it: a scan closes it once its address is gone
    int seen;          // set by the scan that finds its address still there
};

// The listeners of one run: written by the start, then by the listener thread alone, but for
// port and the copy of the addresses served, which any thread reads.
struct listen_set {
    const cfg_start* set;              // the run's settings (bind_ip, the port asked for)
    listen_slot ls[LISTENERS_MAX];
    int follow_lan;                    // 1 when bind_ip holds lan
    plat_poller* poller;               // where each listener waits, its slot as its tag; NULL
                                       // while the run has no poller yet
    std::atomic<int> port;             // the bound port, read back from the socket; 0 before
    plat_mutex shown_lock;             // guards shown, nshown and shown_port
    served_addr shown[LISTENERS_MAX];  // the addresses served, as tovls_urls reports them
    int nshown;
    int shown_port;
    std::atomic<unsigned> shown_gen;   // counts the changes of shown
};

void listeners_init(listen_set* L);    // once, on a zeroed record: its locks, every slot free
// Opens a listener for every entry of L->set's bind_ip, the addresses lan finds included: 0,
// or TOVLS_ESOCKET (or TOVLS_ENOMEM) with the failure recorded; what was opened stays for
// listeners_close. A literal address must be bound; of lan's, one the kernel does not take yet
// (EADDRNOTAVAIL) is left to a later scan.
int listeners_open(listen_set* L);
// Under lan: opens a listener for every address of the home network that an interface that
// is up holds and none serves yet, and closes those lan opened whose address is gone, reading
// the interface list into f (room for max). A scan that cannot read the list changes nothing;
// an address that cannot be bound now is tried again at the next scan.
void listeners_rescan(listen_set* L, plat_ifaddr* f, int max);
// Copies the listeners' addresses to what the host reads, and counts it when they changed.
void listeners_publish(listen_set* L);
// The addresses the listeners serve now into out (LISTENERS_MAX): their count.
int listeners_served(const listen_set* L, served_addr* out);
// Closes every listener (connections they accepted stay with their loops); the port is then 0
// and the host reads no address.
void listeners_close(listen_set* L);

#endif  // TOVLS_LISTENERS_H
