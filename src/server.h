// server: the listener thread, one event loop per worker thread, the connection cap, and the
// server's lifecycle: start, stop, and what a running server reports.
#ifndef TOVLS_SERVER_H
#define TOVLS_SERVER_H

#include "lan.h"

#define FD_MARGIN 128        // descriptors kept beside the connections': the listener, the pollers,
                             // the host's own, refusals on their way out
#define FD_PER_CONNECTION 2  // a connection's socket and the file or folder it sends

// Binds, listens and starts the threads: 0, or TOVLS_EBUSY, TOVLS_ESOCKET or TOVLS_ENOMEM with
// the failure recorded and nothing left running.
int srv_start(void);
// Stops and joins every thread, closes every connection and empties the root registry, or with
// keep_roots set lets go of the roots' descriptors alone (the next start opens them again).
void srv_stop(int keep_roots = 0);
int srv_running(void);   // 1 or 0
int srv_port(void);      // the bound port while running, else 0
int srv_connection_cap(void);
// The addresses served now, at most max into out, in no particular order, and their port into
// *port: the count (0 while stopped).
int srv_addresses(served_addr* out, int max, int* port);
// Test hook: 0 leaves the route socket out of the next starts, so only the re-reads every 2 s
// follow the interfaces (as on Android); 1 (the default) uses it where there is one.
void srv_set_route_watch(int on);
// Test hook: 1 makes the next starts with upnp 1 announce their loopback addresses too (a
// test's private namespace has no other); 0 (the default) announces the others only.
void srv_set_ssdp_loopback(int on);
// Counts every change of that list: a start, a stop, and each address lan opened or closed.
unsigned srv_addresses_gen(void);  // while running: max_connections as the descriptor limit allows
// Test hook: the connections of the running server's loop i (owned or handed over), and those
// of them not idle into *busy; -1 when there is no loop i.
int srv_loop_counts(int i, int* busy);

#endif  // TOVLS_SERVER_H
