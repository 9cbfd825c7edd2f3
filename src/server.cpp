// server: the listener accepts, applies the connection cap (503 "busy" past it) and hands each
// connection to the loop with the fewest; each worker thread runs one loop. Start and stop
// bring them up and down. Leans on conn, config, roots, response, plat_net and plat.
#include "server.h"
#include "bounds.h"
#include "config.h"
#include "conn.h"
#include "error.h"
#include "plat.h"
#include "plat_net.h"
#include "response.h"
#include "roots.h"
#include <cstring>

#define ACCEPT_WAIT_MS 1000  // a stop wakes the listener at once; this only bounds a lost wake
#define ACCEPT_BATCH 64

// The server state. `running` is the flag the listener watches and `stopping` the one the
// loops watch; `starting` is set from the moment a start takes the server until it failed or,
// after success, until the stop has finished.
struct tovls_srv {
    plat_mutex lock;                   // start and stop decisions
    cfg_start set;                     // the settings of this run, copied at its start
    sock_t listen_sock;
    plat_poller* accept_poller;        // the listening socket, woken by a stop
    plat_thread listener;              // 0 when there is none
    plat_thread workers[WORKERS_MAX];
    conn_loop* loops[WORKERS_MAX];
    int nworkers;
    std::atomic<int> running;
    int starting;
    std::atomic<int> port;             // bound port, read back from the socket
    std::atomic<int> cap;              // connections at most, for this run
    std::atomic<int> stopping;         // 1 from the start of a stop until its joins are done
    std::atomic<int> open;             // connections accepted and not yet closed
};
static tovls_srv G;

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    G.listen_sock = -1;
}

static void srv_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, srv_init_objects);  // exactly once, also under a race
}

static void* worker_main(void* arg) {
    loop_run(static_cast<conn_loop*>(arg));
    return nullptr;
}

// Answers a connection past the cap in one send, then closes it; the socket is non-blocking
// and the answer is small enough for any send buffer.
static void refuse_busy(sock_t c) {
    answer a;
    answer_init(&a, 0, 0);
    answer_text(&a, 503, "busy\n");
    long long moved = 0;
    answer_write(c, &a, nullptr, &moved);
    answer_free(&a);
    plat_sock_shutdown_write(c);
    plat_sock_close(c);
}

static conn_loop* least_loaded(void) {
    conn_loop* best = G.loops[0];
    for (int i = 1; i < G.nworkers; ++i)
        if (loop_load(G.loops[i]) < loop_load(best)) best = G.loops[i];
    return best;
}

static void* accept_main(void*) {
    plat_event ev[1];
    while (G.running) {
        if (plat_poller_wait(G.accept_poller, ev, 1, ACCEPT_WAIT_MS) <= 0) continue;
        for (int i = 0; i < ACCEPT_BATCH && G.running; ++i) {
            sock_t c = plat_accept_nb(G.listen_sock);
            if (c < 0) {
                // Out of descriptors or memory: a short pause, so a lasting failure does not spin.
                if (c == -2) plat_sleep_ms(10);
                break;
            }
            if (G.open.load() >= G.cap) {
                refuse_busy(c);
                continue;
            }
            G.open.fetch_add(1);
            if (loop_hand(least_loaded(), c) != 0) {
                G.open.fetch_sub(1);
                plat_sock_close(c);
            }
        }
    }
    return nullptr;
}

static void start_abandon(void) {
    lock_scope hold(&G.lock);
    G.starting = 0;
}

// max_connections, lowered so connections and the margin fit in the descriptor limit.
static int connection_cap(void) {
    int cap = G.set.max_connections;
    long lim = plat_fd_limit(cap + FD_MARGIN);
    if (lim > 0 && lim - FD_MARGIN < cap) cap = lim - FD_MARGIN > 1 ? (int)(lim - FD_MARGIN) : 1;
    return cap;
}

// Stops the threads that were started and releases the loops; the listening socket too.
static void take_down(void) {
    G.stopping = 1;
    G.running = 0;
    if (G.accept_poller) plat_poller_wake(G.accept_poller);
    for (int i = 0; i < G.nworkers; ++i) loop_wake(G.loops[i]);
    for (int i = 0; i < G.nworkers; ++i) plat_thread_join(G.workers[i]);
    if (G.listener) plat_thread_join(G.listener);
    G.listener = 0;
    for (int i = 0; i < G.nworkers; ++i) loop_free(G.loops[i]);
    G.nworkers = 0;
    plat_poller_free(G.accept_poller);
    G.accept_poller = nullptr;
    plat_sock_close(G.listen_sock);
    G.listen_sock = -1;
}

int srv_start(void) {
    srv_init_once();
    {
        lock_scope hold(&G.lock);
        if (G.running || G.starting) {
            set_error(TOVLS_EBUSY, "already running");
            return TOVLS_EBUSY;
        }
        G.starting = 1;
    }
    // `starting` keeps every other start out, so this is the copy's one writer.
    cfg_start_snapshot(&G.set);
    plat_net_init();
    int err = 0;
    const char* step = "";
    int bound = 0;
    G.listen_sock = plat_listen4(G.set.bind_addr, G.set.port, LISTEN_BACKLOG, &bound, &err, &step);
    G.port.store(bound);  // read by other threads without the lock
    if (G.listen_sock < 0) {
        start_abandon();
        if (strcmp(step, "socket") == 0)
            set_error(TOVLS_ESOCKET, "socket() failed (errno %d)", err);
        else
            set_error(TOVLS_ESOCKET, "bind/listen %s:%d failed (errno %d)", G.set.bind_ip,
                      G.set.port, err);
        return TOVLS_ESOCKET;
    }
    G.cap = connection_cap();
    G.open.store(0);
    G.stopping = 0;
    // Held while the threads are created, so a stop on another thread waits for them all.
    // No server thread takes this lock.
    lock_scope hold(&G.lock);
    G.nworkers = 0;
    G.running = 1;  // before any thread starts: the listener ends at once while it is 0
    bool ok = true;
    for (int i = 0; i < G.set.threads && i < WORKERS_MAX && ok; ++i) {
        conn_loop* L = loop_new(&G.stopping, &G.open);
        ok = L && plat_thread_start(&G.workers[G.nworkers], worker_main, L) == 0;
        if (ok) G.loops[G.nworkers++] = L;
        else loop_free(L);
    }
    G.accept_poller = ok ? plat_poller_new() : nullptr;
    ok = G.accept_poller && plat_poller_add(G.accept_poller, G.listen_sock, PLAT_EV_READ, &G) == 0;
    if (ok && plat_thread_start(&G.listener, accept_main, nullptr) == 0) return 0;
    G.listener = 0;
    take_down();
    G.stopping = 0;
    G.starting = 0;
    set_error(TOVLS_ENOMEM, "thread start failed");
    return TOVLS_ENOMEM;
}

void srv_stop(void) {
    srv_init_once();
    {
        lock_scope hold(&G.lock);
        if (!G.running) return;
        G.stopping = 1;
        G.running = 0;
    }
    take_down();
    roots_clear(roots_get());
    lock_scope hold(&G.lock);
    G.stopping = 0;
    G.starting = 0;
}

int srv_running(void) {
    srv_init_once();
    return G.running.load();
}

int srv_port(void) {
    srv_init_once();
    return G.running.load() ? G.port.load() : 0;
}

int srv_connection_cap(void) {
    srv_init_once();
    return G.running.load() ? G.cap.load() : 0;
}
