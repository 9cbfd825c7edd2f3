// loop: each worker's event loop. The loop's only wait is the poller; a turn handles what it
// reported, serves the requests already whole, takes the connections handed over, and every
// SWEEP_MS, while it holds a connection or something kept, ends those past their deadline; with
// neither it sleeps until something arrives. Leans on conn for the connections, plat_poll for the
// poller, plat_net to close what it was handed and plat for the clock and the queue's lock.
#include "loop.h"
#include "conn.h"
#include "plat.h"
#include "plat_poll.h"
#include <cstdlib>
#include <cstring>

#define SWEEP_MS 100               // how often deadlines are looked at
#define EVENTS_MAX 256
#define QUEUE_FIRST 64

// A connection the listener handed over; at_cap 1 when it was accepted with every place taken.
struct handed {
    sock_t s;
    int at_cap;
};

struct conn_loop {
    conn_set set;
    const std::atomic<int>* stop;
    plat_mutex q_lock;      // guards q, qn and qcap
    handed* q;              // connections handed over by the listener, not yet taken
    int qn;
    int qcap;
};

static void take_handed(conn_loop* L, long long now) {
    handed got[QUEUE_FIRST];
    for (;;) {
        int n = 0;
        {  // in the order they were accepted: the idle list keeps that order
            lock_scope hold(&L->q_lock);
            n = L->qn < QUEUE_FIRST ? L->qn : QUEUE_FIRST;
            memcpy(got, L->q, sizeof(handed) * (size_t)n);
            memmove(L->q, L->q + n, sizeof(handed) * (size_t)(L->qn - n));
            L->qn -= n;
        }
        if (n == 0) return;
        for (int i = 0; i < n; ++i) conn_take(&L->set, got[i].s, got[i].at_cap, now);
    }
}

conn_loop* loop_new(const std::atomic<int>* stop, std::atomic<int>* open) {
    conn_loop* L = static_cast<conn_loop*>(calloc(1, sizeof(conn_loop)));
    if (!L) return nullptr;
    L->stop = stop;
    L->qcap = QUEUE_FIRST;
    L->q = static_cast<handed*>(malloc(sizeof(handed) * (size_t)L->qcap));
    if (!L->q || conns_init(&L->set, open) != 0) {
        free(L->q);
        free(L);
        return nullptr;
    }
    plat_mutex_init(&L->q_lock);
    return L;
}

void loop_free(conn_loop* L) {
    if (!L) return;
    for (int i = 0; i < L->qn; ++i) {
        plat_sock_close(L->q[i].s);
        L->set.open->fetch_sub(1);
    }
    conns_free(&L->set);
    free(L->q);
    free(L);
}

static int hand(conn_loop* L, sock_t s, int at_cap) {
    bool first;  // the queue was empty: the loop may be waiting and must be woken
    {
        lock_scope hold(&L->q_lock);
        first = L->qn == 0;
        if (L->qn == L->qcap) {
            int cap = L->qcap * 2;
            handed* q = static_cast<handed*>(realloc(L->q, sizeof(handed) * (size_t)cap));
            if (!q) return -1;
            L->q = q;
            L->qcap = cap;
        }
        L->q[L->qn++] = handed{s, at_cap};
        L->set.load.fetch_add(1);
    }
    // A queue that held some already has its wake pending: the loop takes them all at once.
    if (first) plat_poller_wake(L->set.poller);
    return 0;
}

int loop_hand(conn_loop* L, sock_t s) { return hand(L, s, 0); }

int loop_hand_at_cap(conn_loop* L, sock_t s) { return hand(L, s, 1); }

long long loop_idle_since(const conn_loop* L) { return L->set.idle_oldest.load(); }

int loop_load(const conn_loop* L) { return L->set.load.load(); }

int loop_busy(const conn_loop* L) {
    // Two counters read one after the other: a close between them may make the difference
    // briefly negative.
    int busy = L->set.load.load() - L->set.nidle.load(std::memory_order_relaxed);
    return busy > 0 ? busy : 0;
}

void loop_wake(conn_loop* L) { plat_poller_wake(L->set.poller); }

void loop_run(conn_loop* L) {
    conn_set* S = &L->set;
    plat_event ev[EVENTS_MAX];
    long long next_sweep = plat_mono_ms() + SWEEP_MS;
    bool timer = true;  // a sweep has work: with no connection and nothing kept, none is set
    while (!L->stop->load()) {
        long long now = plat_mono_ms();
        int timeout = S->ready ? 0 : !timer ? -1 : (int)(next_sweep > now ? next_sweep - now : 0);
        int n = plat_poller_wait(S->poller, ev, EVENTS_MAX, timeout);
        if (n < 0) plat_sleep_ms(10);  // the wait itself failed: try again shortly
        now = plat_mono_ms();
        conns_turn(S, now);
        for (int i = 0; i < n; ++i) conns_event(S, ev[i].tag, now);
        if (S->ready) conns_serve_ready(S, now);
        take_handed(L, now);
        if (!timer && S->all) {  // a connection came: its deadlines are looked at again
            timer = true;
            next_sweep = now + SWEEP_MS;
        }
        if (timer && now >= next_sweep) {
            timer = conns_sweep(S, now) != 0;
            next_sweep = now + SWEEP_MS;
        }
    }
    conns_end(S);
}
