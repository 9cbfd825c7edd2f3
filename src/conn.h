// conn: the connections of one worker's loop and their states: a connection reads a head (and
// a control request's body), has it answered, writes the answer and drains before its close.
// Nothing here ever waits on one client; the loop that owns a set drives it turn by turn.
#ifndef TOVLS_CONN_H
#define TOVLS_CONN_H

#include "plat_net.h"
#include "plat_poll.h"
#include <atomic>
#include <cstddef>

#define IDLE_MAX_MS 30000          // keep-alive with no request; a head from its first byte
#define SEND_TIMEOUT_MS_DEFAULT 60000  // an answer whose bytes make no progress for this long
// A closing connection drops its unread input until the peer has acknowledged every byte it
// was sent (a close with unread input sends a reset, which can destroy answers still on their
// way), for this long at most; where the system does not tell, for this long.
#define DRAIN_MAX_MS 2000

struct conn;
struct node_table;

// The connections of one loop and what they share; used by the loop's thread alone, but for
// load, nidle and idle_oldest, which the listener reads.
struct conn_set {
    plat_poller* poller;      // every connection's socket waits here, its record as its tag
    std::atomic<int>* open;   // the connections of all loops: lowered by one for each close
    std::atomic<int> load;    // connections owned, and handed to the loop and not yet taken
    conn* all;
    conn* ready;              // connections whose next head is whole, oldest first
    conn* ready_tail;
    int nready;
    conn* idle_first;         // connections idle (between requests, or no byte yet), longest
    conn* idle_last;          //   idle first
    std::atomic<int> nidle;   // connections on the idle list; written by the loop's thread alone
    std::atomic<long long> idle_oldest;  // idle_first's idle time, or LLONG_MAX with none idle
    long long closes;         // connections closed here, ever
    char* scratch;            // HEAD_MAX_BYTES + 1: receives for connections that hold nothing
    char* copy;               // CHUNK_BYTES for files the kernel cannot send; on first need
    node_table* files;        // the files the loop has open, or NULL (each then opened anew)
    int npending;             // connections waiting for an answer that comes later
    unsigned answers_seen;    // node_answer_gen when they were last looked at
};

// An empty set whose closes lower *open, on a zeroed record: 0, or -1 with nothing held.
int conns_init(conn_set* L, std::atomic<int>* open);
void conns_free(conn_set* L);   // closes every connection left and releases the set
// Takes over the new non-blocking connection s, counted in load and *open already; at_cap 1
// when it was accepted with every place taken: the connection idle longest is closed to admit
// it, or, with none idle, it is answered 503 "busy" and closed once that answer has left.
void conn_take(conn_set* L, sock_t s, int at_cap, long long now);
// At the start of each turn, before its events: the requests that waited for an answer that
// has arrived since are ready again.
void conns_turn(conn_set* L, long long now);
void conns_event(conn_set* L, void* tag, long long now);  // the poller reported tag's socket
void conns_serve_ready(conn_set* L, long long now);       // the heads whole at the turn's start
// Ends the connections past their deadline, closes draining ones whose peer has all and lets
// go of what the answers kept unused for a while; the loop calls it every 100 ms while it must.
// 1 while a later sweep has work (a connection is open, or something is kept), else 0: the loop
// may then sleep until something arrives.
int conns_sweep(conn_set* L, long long now);
void conns_end(conn_set* L);    // closes every connection and lets the loop's files go

// Test hooks; a value <= 0 restores the default.
void conn_set_send_timeout_ms(int ms);  // 60000
void conn_set_idle_ms(int ms);          // 30000, both the keep-alive and the head limit

#endif  // TOVLS_CONN_H
