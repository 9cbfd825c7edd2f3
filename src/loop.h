// loop: one event loop per worker thread over the connections it owns: the queue the listener
// hands connections through, the one wait in the poller, and each turn's work.
#ifndef TOVLS_LOOP_H
#define TOVLS_LOOP_H

#include "plat_net.h"
#include <atomic>

struct conn_loop;
// A loop whose connections end when *stop is set; *open counts the connections of all loops
// and is lowered by one for every connection this loop closes. NULL when it cannot be made.
conn_loop* loop_new(const std::atomic<int>* stop, std::atomic<int>* open);
void loop_free(conn_loop* L);       // after loop_run returned; NULL ignored
// Hands a new non-blocking connection to the loop: 0 (the loop owns s), -1 (the caller keeps it).
int loop_hand(conn_loop* L, sock_t s);
// The same for a connection accepted with every place taken: the loop closes its connection
// that has been idle longest (between requests, or never a byte sent) to admit it, or, with
// none idle, answers it 503 "busy" and closes it once that answer has left.
int loop_hand_at_cap(conn_loop* L, sock_t s);
// Since when (monotonic ms) the loop's connection idle longest has been idle; LLONG_MAX when
// none is idle. Read by the listener without a lock, so it may be a moment old.
long long loop_idle_since(const conn_loop* L);
int loop_load(const conn_loop* L);  // connections owned or handed over, for the listener's choice
// Of those, the ones not idle (a request in progress, an answer being written, a drain, or
// handed over and not yet taken): what the listener places new connections by. Read without
// a lock, so it may be a moment old; never below 0.
int loop_busy(const conn_loop* L);
void loop_wake(conn_loop* L);       // from any thread: the loop looks at *stop and its queue
// Runs until *stop is set, then closes every connection it owns or was handed.
void loop_run(conn_loop* L);

#endif  // TOVLS_LOOP_H
