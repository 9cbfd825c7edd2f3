// server: the listener, which accepts and queues connections (a 503 when the queue is full),
// the workers, which take one connection at a time and serve it through conn, and the start
// and stop that bring them up and down. Leans on conn, config, roots, plat_net and plat.
#include "server.h"
#include "config.h"
#include "conn.h"
#include "error.h"
#include "plat.h"
#include "plat_net.h"
#include "response.h"
#include "roots.h"
#include <cstdlib>
#include <cstring>

// The server state. Fields follow the lifecycle: `running` is the flag every server thread
// watches; `starting` is set from the moment a start takes the server until it failed or,
// after success, until the stop has finished.
struct tovls_srv {
    plat_mutex lock;                   // start and stop decisions
    sock_t listen_sock;
    plat_thread listener;              // 0 when there is none
    plat_thread workers[WORKERS_MAX];
    int nworkers;
    std::atomic<int> running;
    int starting;
    int port;                          // bound port, read back from the socket
    std::atomic<int> stopping;         // 1 from the start of a stop until its joins are done
};
static tovls_srv G = {{}, -1, 0, {}, 0, {0}, 0, 0, {0}};

// The connection queue: a ring of accepted sockets waiting for a worker.
static plat_mutex q_lock;
static plat_cond q_cond;
static sock_t q_items[QUEUE_MAX];
static int q_head = 0;
static int q_len = 0;
// The connection each worker is serving (-1 for none), so a stop can wake a worker blocked
// on a peer that stopped reading. Each worker sets and clears only its own slot, under q_lock.
static sock_t q_active[WORKERS_MAX];

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    plat_mutex_init(&q_lock);
    plat_cond_init(&q_cond);
    for (sock_t& a : q_active) a = -1;
}

static void srv_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, srv_init_objects);  // exactly once, also under a race
}

// Takes the next queued connection into the worker's slot; -1 once the server stops.
static sock_t q_take(int slot) {
    lock_scope hold(&q_lock);
    while (q_len == 0 && G.running) plat_cond_wait_ms(&q_cond, &q_lock, 200);
    if (!G.running) return -1;  // queued connections are left for the stop to close
    sock_t s = q_items[q_head];
    q_head = (q_head + 1) % QUEUE_MAX;
    --q_len;
    q_active[slot] = s;
    return s;
}

// Clears the worker's slot, then closes the socket: a stop never touches a closed number.
static void q_release(int slot, sock_t s) {
    {
        lock_scope hold(&q_lock);
        q_active[slot] = -1;
    }
    plat_sock_close(s);
}

static void* worker_main(void* arg) {
    int slot = (int)(long)arg;
    // Each worker owns its head buffer and streaming buffer for its lifetime.
    conn_in in;
    in.buf = static_cast<char*>(malloc(HEAD_MAX_BYTES + 1));
    in.have = 0;
    in.recv_waits = 0;
    char* chunk = static_cast<char*>(malloc(CHUNK_BYTES));
    bool ready = in.buf && chunk;
    for (;;) {
        sock_t s = q_take(slot);
        if (s < 0) break;
        if (ready) serve_conn(s, &in, chunk, &G.stopping);  // no buffers: nothing can be served
        q_release(slot, s);
    }
    free(chunk);
    free(in.buf);
    return nullptr;
}

// Answers a connection the queue has no room for, then closes it.
static void refuse_busy(sock_t c) {
    answer a;
    answer_init(&a);
    answer_simple(&a, 503, "Service Unavailable", "text/plain", "busy\n", 5, nullptr, 0, 0);
    answer_send(c, &a, nullptr, &G.stopping);
    answer_free(&a);
    plat_sock_close(c);
}

static void* accept_main(void*) {
    while (G.running) {
        if (plat_poll1(G.listen_sock, 1, 100) <= 0) continue;
        sock_t c = plat_accept(G.listen_sock);
        if (c < 0) {
            plat_sleep_ms(10);  // a short pause, so a persistent failure does not spin
            continue;
        }
        bool queued = false;
        {
            lock_scope hold(&q_lock);
            if (q_len < QUEUE_MAX) {
                q_items[(q_head + q_len) % QUEUE_MAX] = c;
                ++q_len;
                plat_cond_broadcast(&q_cond);
                queued = true;
            }
        }
        if (!queued) refuse_busy(c);
    }
    return nullptr;
}

static void start_abandon(void) {
    lock_scope hold(&G.lock);
    G.starting = 0;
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
    plat_net_init();
    int err = 0;
    const char* step = "";
    G.listen_sock = plat_listen4(cfg.bind_addr, cfg.port, QUEUE_MAX, &G.port, &err, &step);
    if (G.listen_sock < 0) {
        start_abandon();
        if (strcmp(step, "socket") == 0)
            set_error(TOVLS_ESOCKET, "socket() failed (errno %d)", err);
        else
            set_error(TOVLS_ESOCKET, "bind/listen %s:%d failed (errno %d)", cfg.bind_ip, cfg.port,
                      err);
        return TOVLS_ESOCKET;
    }
    {
        lock_scope hold(&q_lock);
        q_head = 0;
        q_len = 0;
    }
    {
        // Held while the threads are created, so a stop on another thread waits for them all.
        // No server thread takes this lock.
        lock_scope hold(&G.lock);
        G.nworkers = 0;
        G.running = 1;  // before any thread starts: both bodies end at once while it is 0
        for (int i = 0; i < cfg.threads && i < WORKERS_MAX; ++i) {
            void* slot = reinterpret_cast<void*>((long)G.nworkers);
            if (plat_thread_start(&G.workers[G.nworkers], worker_main, slot) == 0) ++G.nworkers;
        }
        if (G.nworkers > 0 && plat_thread_start(&G.listener, accept_main, nullptr) == 0) return 0;
        G.listener = 0;
        G.running = 0;
        plat_sock_close(G.listen_sock);
        G.listen_sock = -1;
        plat_cond_broadcast(&q_cond);
        for (int i = 0; i < G.nworkers; ++i) plat_thread_join(G.workers[i]);
        G.nworkers = 0;
        G.starting = 0;
    }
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
    {
        // Wake workers blocked on a peer that stopped reading; their connections end now.
        lock_scope hold(&q_lock);
        for (sock_t a : q_active) plat_sock_shutdown(a);
    }
    plat_cond_broadcast(&q_cond);
    for (int i = 0; i < G.nworkers; ++i) plat_thread_join(G.workers[i]);
    G.nworkers = 0;
    if (G.listener) plat_thread_join(G.listener);
    G.listener = 0;
    plat_sock_close(G.listen_sock);
    G.listen_sock = -1;
    {
        lock_scope hold(&q_lock);
        while (q_len > 0) {
            plat_sock_close(q_items[q_head]);
            q_head = (q_head + 1) % QUEUE_MAX;
            --q_len;
        }
    }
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
    return G.running.load() ? G.port : 0;
}
