// server: the listener thread waits on every listening socket at once (one per address served,
// one port for all), accepts, applies the connection cap (503 "busy" past it) and hands each
// connection to the loop with the fewest busy ones; each worker thread runs one loop. With lan
// it also reads the interface list again every 2 s, and at once when the kernel's route socket
// reports a change, opening a listener for an address that appears and closing that of one
// that goes. With upnp 1 its loop also runs discovery over the addresses it serves and sends
// the event notifications. Start and stop bring them up and down. Leans on loop, listeners,
// discover, gena, config, roots, plat_net and plat.
#include "server.h"
#include "bounds.h"
#include "config.h"
#include "loop.h"
#include "media_cache.h"
#include "discover.h"
#include "gena.h"
#include "error.h"
#include "listeners.h"
#include "node.h"
#include "plat.h"
#include "plat_net.h"
#include "plat_poll.h"
#include "roots.h"
#include "watch.h"
#include <climits>
#include <cstdlib>
#include <cstring>

#define ACCEPT_BATCH 64
#define REFUSALS_MAX 64      // connections past the cap the loops hold at once (refusals on
                             // their way out, room being made); past them accepting waits
#define REFUSALS_WAIT_MS 5   // how long, before the listener looks again
#define LAN_RESCAN_MS 2000   // the interface list is read again at least this often under lan

// The server state. `running` is the flag the listener watches and `stopping` the one the
// loops watch; `starting` is set from the moment a start takes the server until it failed or,
// after success, until the stop has finished.
struct tovls_srv {
    plat_mutex lock;                   // start and stop decisions
    cfg_start set;                     // the settings of this run, copied at its start
    listen_set lst;                    // the listening sockets and the addresses served
    sock_t route;                      // the route socket under lan, or -1
    plat_poller* accept_poller;        // the listening sockets and the route socket
    plat_thread listener;              // 0 when there is none
    plat_thread workers[WORKERS_MAX];
    conn_loop* loops[WORKERS_MAX];
    int nworkers;
    int place_turn;                    // the loop a placement at the cap looks at first (the
                                       // listener's)
    std::atomic<int> running;
    int starting;
    std::atomic<int> cap;              // connections at most, for this run
    std::atomic<int> stopping;         // 1 from the start of a stop until its joins are done
    std::atomic<int> open;             // connections accepted and not yet closed
    disc dsc;                          // discovery with upnp 1: opened by the start, then the
                                       // listener thread's alone until take_down closes it
    int notices;                       // the kernel's notices of the shared folders, or -1
    plat_mutex wake_lock;              // guards wake_poller
    plat_poller* wake_poller;          // what a change of the shared tree wakes, or NULL
};
static tovls_srv G;
static std::atomic<int> s_route_watch{1};  // 0: the test hook left the route socket out
static std::atomic<int> s_ssdp_loopback{0};  // 1: the test hook announces loopback too

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    listeners_init(&G.lst);
    G.route = -1;
    G.dsc.s = -1;
    G.notices = -1;
    plat_mutex_init(&G.wake_lock);
}

// A change of the shared tree, on whichever thread counted it: the listener's loop sends the
// notifications it brings. Quick and without a lock the registry's holder waits for.
static void wake_listener(void) {
    lock_scope hold(&G.wake_lock);
    if (G.wake_poller) plat_poller_wake(G.wake_poller);
}

// The shared tree changed: the listener sends its notifications, and every loop wakes to look
// at the roots again (a loop with nothing to do sleeps without a timer).
static void on_tree_change(void) {
    wake_listener();
    node_wake_loops();
}

static void set_wake(plat_poller* p) {
    lock_scope hold(&G.wake_lock);
    G.wake_poller = p;
}

static void srv_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, srv_init_objects);  // exactly once, also under a race
}

static void* worker_main(void* arg) {
    loop_run(static_cast<conn_loop*>(arg));
    return nullptr;
}

static conn_loop* least_loaded(void) {
    conn_loop* best = G.loops[0];
    for (int i = 1; i < G.nworkers; ++i)
        if (loop_load(G.loops[i]) < loop_load(best)) best = G.loops[i];
    return best;
}

// The loop a new connection goes to: the one with the fewest busy connections, so busy clients
// spread over the workers whatever the idle ones hold. Below the cap a tie goes to the loop
// with the fewest connections, then the first (a quiet server's one connection after another
// wakes the same, recently run thread); at the cap only a loop with an idle connection to give
// up is chosen, and a tie goes to the next loop in turn (giving up an idle one leaves its count
// as it was, so counts alone would send every new connection to the same loop). With none idle
// at the cap, the loop with the fewest, which refuses it. The listener thread's alone.
static conn_loop* place(bool at_cap) {
    int best = -1, best_busy = 0, best_load = 0;
    int first = at_cap ? G.place_turn : 0;
    for (int k = 0; k < G.nworkers; ++k) {
        int i = (first + k) % G.nworkers;
        conn_loop* L = G.loops[i];
        if (at_cap && loop_idle_since(L) == LLONG_MAX) continue;
        int busy = loop_busy(L), load = loop_load(L);
        if (best < 0 || busy < best_busy || (!at_cap && busy == best_busy && load < best_load)) {
            best = i;
            best_busy = busy;
            best_load = load;
        }
    }
    if (best < 0) return least_loaded();
    if (at_cap) G.place_turn = (best + 1) % G.nworkers;
    return G.loops[best];
}

// Accepts what waits on one listening socket, at most a batch of it. Past the cap the new
// connection goes to a loop that can make room for it, which else refuses it itself.
static void accept_from(sock_t ls) {
    for (int i = 0; i < ACCEPT_BATCH && G.running; ++i) {
        // A flood past the cap waits in the listen queue while the loops answer the refusals
        // they hold: one answered from here, its request unread, would end in a reset.
        if (G.open.load() >= G.cap + REFUSALS_MAX) {
            plat_sleep_ms(REFUSALS_WAIT_MS);
            break;
        }
        sock_t c = -1;
        plat_accept got = plat_accept_nb(ls, &c);
        if (got != PLAT_ACCEPTED) {
            // Out of descriptors or memory: a short pause, so a lasting failure does not spin.
            if (got == PLAT_ACCEPT_FAILED) plat_sleep_ms(10);
            break;
        }
        int open = G.open.load();
        G.open.fetch_add(1);
        int rc = open >= G.cap ? loop_hand_at_cap(place(true), c) : loop_hand(place(false), c);
        if (rc != 0) {
            G.open.fetch_sub(1);
            plat_sock_close(c);
        }
    }
}

// Discovery announces what the listeners serve now.
static void follow_addresses(disc* d) {
    served_addr now[LISTENERS_MAX];
    int n = listeners_served(&G.lst, now);
    disc_follow(d, now, n, s_ssdp_loopback.load(), plat_mono_ms());
}

// How long the listener may wait for a socket: until the next scan, discovery's next time or
// the notifications' next; with none of them, until something arrives (-1: a stop, a change of
// the tree and every socket wake it).
static int listener_wait_ms(long long next_scan, long long disc_due, long long gena_due) {
    long long until = -1;
    if (G.lst.follow_lan) until = next_scan;
    if (disc_due >= 0 && (until < 0 || disc_due < until)) until = disc_due;
    if (gena_due >= 0 && (until < 0 || gena_due < until)) until = gena_due;
    if (until < 0) return -1;
    long long left = until - plat_mono_ms();
    return left < 0 ? 0 : (int)left;
}

static void* accept_main(void*) {
    plat_event ev[LISTENERS_MAX + 2];
    plat_ifaddr* scan = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
    long long next_scan = plat_mono_ms() + LAN_RESCAN_MS;
    disc* dsc = &G.dsc;
    long long gena_due = -1;
    while (G.running) {
        int wait_ms = listener_wait_ms(next_scan, disc_next_ms(dsc), gena_due);
        int k = plat_poller_wait(G.accept_poller, ev, LISTENERS_MAX + 2, wait_ms);
        bool changed = false;
        for (int i = 0; i < k && G.running; ++i) {
            if (ev[i].tag == &G.route) {
                plat_route_drain(G.route);
                changed = true;
            } else if (ev[i].tag == dsc) {
                disc_readable(dsc, plat_mono_ms());
            } else if (ev[i].tag == &G.notices) {
                watch_notices_read();
            } else if (gena_event(ev[i].tag, plat_mono_ms())) {
                // a notification went on
            } else {
                accept_from(static_cast<listen_slot*>(ev[i].tag)->s);
            }
        }
        // Without memory for a scan the listeners stay as they are until a later turn has it.
        if (!scan && G.lst.follow_lan)
            scan = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
        if (G.lst.follow_lan && G.running && (changed || plat_mono_ms() >= next_scan)) {
            unsigned gen = G.lst.shown_gen.load();
            if (scan) listeners_rescan(&G.lst, scan, IFADDRS_MAX);
            if (G.set.upnp && gen != G.lst.shown_gen.load()) follow_addresses(dsc);
            next_scan = plat_mono_ms() + LAN_RESCAN_MS;
        }
        if (G.set.upnp) disc_tick(dsc, plat_mono_ms());
        watch_notices_sync();  // the roots added or removed since the last turn
        if (G.set.upnp) gena_due = gena_tick(plat_mono_ms());
    }
    free(scan);
    return nullptr;
}

static void start_abandon(void) {
    lock_scope hold(&G.lock);
    G.starting = 0;
}

// max_connections, lowered so connections and the margin fit in the descriptor limit: each
// connection may hold two, its socket and the file or folder it sends, and each worker's loop
// its table of open files.
static int connection_cap(int workers) {
    int cap = G.set.max_connections;
    long margin = FD_MARGIN + (long)workers * LOOP_FILES;
    long want = (long)FD_PER_CONNECTION * cap + margin;
    long lim = plat_fd_limit(want);
    if (lim > 0 && lim < want) {
        long fit = (lim - margin) / FD_PER_CONNECTION;
        cap = fit > 1 ? (int)fit : 1;
    }
    return cap;
}

// Stops the threads that were started and releases the loops; the listening socket too.
// An answer that came later arrived: every loop asks again for the requests that waited.
static void wake_loops(void*) {
    for (int i = 0; i < G.nworkers; ++i) loop_wake(G.loops[i]);
}

static void take_down(void) {
    node_set_wake(nullptr, nullptr);  // returns once no wake is running: the loops may go
    G.stopping = 1;
    G.running = 0;
    if (G.accept_poller) plat_poller_wake(G.accept_poller);
    for (int i = 0; i < G.nworkers; ++i) loop_wake(G.loops[i]);
    for (int i = 0; i < G.nworkers; ++i) plat_thread_join(G.workers[i]);
    if (G.listener) plat_thread_join(G.listener);
    G.listener = 0;
    for (int i = 0; i < G.nworkers; ++i) loop_free(G.loops[i]);
    G.nworkers = 0;
    media_cache_stop();  // after the loops: none wishes any more
    gena_stop();         // after the listener: nothing drives a notification any more
    set_wake(nullptr);
    if (G.notices >= 0) {
        plat_poller_del(G.accept_poller, G.notices);
        watch_notices_stop();
        G.notices = -1;
    }
    disc_close(&G.dsc);  // byebye on each address, before the listeners close
    listeners_close(&G.lst);
    plat_sock_close(G.route);
    G.route = -1;
    plat_poller_free(G.accept_poller);
    G.accept_poller = nullptr;
    G.lst.poller = nullptr;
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
    if (G.set.upnp && G.set.require_key) {
        // A TV sends no key, and the shares must never be browsable without it.
        start_abandon();
        set_error(TOVLS_EINVAL, "upnp 1 cannot start with require_key 1: a TV cannot send the key");
        return TOVLS_EINVAL;
    }
    plat_net_init();
    roots_open_dirs(roots_get());  // the roots a stop kept, their folders opened again
    G.lst.port.store(0);
    G.lst.set = &G.set;
    int rc = listeners_open(&G.lst);
    if (rc != 0) {
        take_down();
        G.stopping = 0;
        start_abandon();
        return rc;
    }
    G.cap = connection_cap(G.set.threads < WORKERS_MAX ? G.set.threads : WORKERS_MAX);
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
    if (ok) node_set_wake(wake_loops, nullptr);
    // The reader of media files' headers; without it the answers show what the host told.
    if (ok) media_cache_start();
    G.accept_poller = ok ? plat_poller_new() : nullptr;
    G.lst.poller = G.accept_poller;  // a listener lan opens from now on waits there at once
    for (listen_slot& l : G.lst.ls)
        if (ok && l.s >= 0) ok = plat_poller_add(G.accept_poller, l.s, PLAT_EV_READ, &l) == 0;
    if (ok && G.lst.follow_lan) {
        // Without one, the scans every 2 s still follow.
        G.route = s_route_watch.load() ? plat_route_watch() : -1;
        if (G.route >= 0 && plat_poller_add(G.accept_poller, G.route, PLAT_EV_READ, &G.route) != 0) {
            plat_sock_close(G.route);
            G.route = -1;
        }
    }
    if (ok) {  // without notices the host's poll finds the changes, as on Android's storage
        G.notices = watch_notices_start();
        if (G.notices >= 0 &&
            plat_poller_add(G.accept_poller, G.notices, PLAT_EV_READ, &G.notices) != 0) {
            watch_notices_stop();
            G.notices = -1;
        }
        set_wake(G.accept_poller);
        roots_on_change(on_tree_change);
    }
    if (ok) listeners_publish(&G.lst);
    if (ok && G.set.upnp) {
        // Open before the start returns, so a search sent right after it is heard; with upnp 0
        // no discovery socket is ever opened.
        char name[SERVER_NAME_BYTES], uuid[UUID_TEXT_BYTES];
        cfg_device_identity(name, uuid);
        disc_init(&G.dsc, uuid, G.lst.port.load(), G.accept_poller, plat_mono_ms());
        follow_addresses(&G.dsc);
        gena_start(G.accept_poller);
    }
    if (ok && plat_thread_start(&G.listener, accept_main, nullptr) == 0) return 0;
    G.listener = 0;
    take_down();
    G.stopping = 0;
    G.starting = 0;
    set_error(TOVLS_ENOMEM, "thread start failed");
    return TOVLS_ENOMEM;
}

void srv_stop(int keep_roots) {
    srv_init_once();
    {
        lock_scope hold(&G.lock);
        if (!G.running) return;
        G.stopping = 1;
        G.running = 0;
    }
    take_down();
    if (keep_roots) roots_let_go_dirs(roots_get());
    else roots_clear(roots_get());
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
    return G.running.load() ? G.lst.port.load() : 0;
}

int srv_addresses(served_addr* out, int max, int* port) {
    srv_init_once();
    lock_scope hold(&G.lst.shown_lock);
    int n = G.lst.nshown < max ? G.lst.nshown : max;
    memcpy(out, G.lst.shown, sizeof *out * (size_t)n);
    *port = G.lst.shown_port;
    return n;
}

unsigned srv_addresses_gen(void) {
    srv_init_once();
    return G.lst.shown_gen.load();
}

void srv_set_route_watch(int on) { s_route_watch.store(on ? 1 : 0); }

void srv_set_ssdp_loopback(int on) { s_ssdp_loopback.store(on ? 1 : 0); }

int srv_connection_cap(void) {
    srv_init_once();
    return G.running.load() ? G.cap.load() : 0;
}

int srv_loop_counts(int i, int* busy) {
    srv_init_once();
    lock_scope hold(&G.lock);  // the loops stay while a stop waits for it
    if (!G.running.load() || i < 0 || i >= G.nworkers) return -1;
    *busy = loop_busy(G.loops[i]);
    return loop_load(G.loops[i]);
}
