// server: the listener thread waits on every listening socket at once (one per address served,
// one port for all), accepts, applies the connection cap (503 "busy" past it) and hands each
// connection to the loop with the fewest; each worker thread runs one loop. With lan it also
// reads the interface list again every 2 s, and at once when the kernel's route socket reports
// a change, opening a listener for an address that appears and closing that of one that goes.
// With upnp 1 its loop also runs discovery over the addresses it serves. Start and stop bring
// them up and down. Leans on loop, discover, config, roots, lan, plat_net and plat.
#include "server.h"
#include "bounds.h"
#include "config.h"
#include "loop.h"
#include "discover.h"
#include "error.h"
#include "lan.h"
#include "plat.h"
#include "plat_net.h"
#include "roots.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define ACCEPT_WAIT_MS 1000  // a stop wakes the listener at once; this only bounds a lost wake
#define ACCEPT_BATCH 64
#define REFUSALS_MAX 64      // connections past the cap the loops hold at once (refusals on
                             // their way out, room being made); past them accepting waits
#define REFUSALS_WAIT_MS 5   // how long, before the listener looks again
#define LAN_RESCAN_MS 2000   // the interface list is read again at least this often under lan
#define IFADDRS_MAX 128      // interface addresses one scan looks at

// One listening socket and the address it serves.
struct listen_slot {
    sock_t s;          // -1 for a free slot
    served_addr at;
    int lan;           // 1 when lan opened it: a scan closes it once its address is gone
    int seen;          // set by the scan that finds its address still there
};

// The server state. `running` is the flag the listener watches and `stopping` the one the
// loops watch; `starting` is set from the moment a start takes the server until it failed or,
// after success, until the stop has finished.
struct tovls_srv {
    plat_mutex lock;                   // start and stop decisions
    cfg_start set;                     // the settings of this run, copied at its start
    listen_slot ls[LISTENERS_MAX];     // written by the start, then by the listener thread alone
    int follow_lan;                    // 1 when bind_ip holds lan
    sock_t route;                      // the route socket under lan, or -1
    plat_poller* accept_poller;        // the listening sockets and the route socket
    plat_mutex shown_lock;             // guards shown and nshown
    served_addr shown[LISTENERS_MAX];  // the addresses served, as tovls_urls reports them
    int nshown;
    int shown_port;
    std::atomic<unsigned> shown_gen;   // counts the changes of shown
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
    disc dsc;                          // discovery with upnp 1: opened by the start, then the
                                       // listener thread's alone until take_down closes it
};
static tovls_srv G;
static std::atomic<int> s_route_watch{1};  // 0: the test hook left the route socket out
static std::atomic<int> s_ssdp_loopback{0};  // 1: the test hook announces loopback too

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    plat_mutex_init(&G.shown_lock);
    for (listen_slot& l : G.ls) l.s = -1;
    G.route = -1;
    G.dsc.s = -1;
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

// The loop whose connection has been idle longest, to make room at the cap; with none idle, the
// loop with the fewest, which refuses it.
static conn_loop* idlest(void) {
    conn_loop* best = nullptr;
    long long since = 0;
    for (int i = 0; i < G.nworkers; ++i) {
        long long t = loop_idle_since(G.loops[i]);
        if (!best || t < since) {
            best = G.loops[i];
            since = t;
        }
    }
    return since == LLONG_MAX ? least_loaded() : best;
}

// Accepts what waits on one listening socket, at most a batch of it. Past the cap the new
// connection goes to the loop that can make room for it, which else refuses it itself.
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
        int rc = open >= G.cap ? loop_hand_at_cap(idlest(), c) : loop_hand(least_loaded(), c);
        if (rc != 0) {
            G.open.fetch_sub(1);
            plat_sock_close(c);
        }
    }
}

// Copies the listeners' addresses to what tovls_urls reads, and counts it when they changed.
static void publish(void) {
    served_addr now[LISTENERS_MAX];
    int n = 0;
    for (const listen_slot& l : G.ls)
        if (l.s >= 0) now[n++] = l.at;
    lock_scope hold(&G.shown_lock);
    if (n == G.nshown && memcmp(now, G.shown, sizeof now[0] * (size_t)n) == 0) return;
    memcpy(G.shown, now, sizeof now[0] * (size_t)n);
    G.nshown = n;
    G.shown_port = n ? G.port.load() : 0;
    G.shown_gen.fetch_add(1);
}

static listen_slot* find_listener(const plat_addr* a) {
    for (listen_slot& l : G.ls)
        if (l.s >= 0 && plat_addr_same(&l.at.a, a)) return &l;
    return nullptr;
}

// Opens a listener for at on the server's port (the first one fixes it when port is 0) and
// puts it in the poller when the listener thread runs: the slot, or NULL with *err (0 when no
// slot is free) and *step.
static listen_slot* open_listener(const served_addr* at, int lan, int* err, const char** step) {
    listen_slot* l = nullptr;
    for (listen_slot& x : G.ls)
        if (x.s < 0) {
            l = &x;
            break;
        }
    *err = 0;
    *step = "bind/listen";
    if (!l) return nullptr;
    int bound = 0;
    int port = G.port.load() ? G.port.load() : G.set.port;
    sock_t s = plat_listen(&at->a, port, LISTEN_BACKLOG, &bound, err, step);
    if (s < 0) return nullptr;
    if (G.accept_poller && plat_poller_add(G.accept_poller, s, PLAT_EV_READ, l) != 0) {
        plat_sock_close(s);
        return nullptr;
    }
    if (!G.port.load()) G.port.store(bound);  // read by other threads without the lock
    l->s = s;
    l->at = *at;
    l->lan = lan;
    return l;
}

static void close_listener(listen_slot* l) {
    if (G.accept_poller) plat_poller_del(G.accept_poller, l->s);
    plat_sock_close(l->s);  // connections it accepted stay with their loops
    l->s = -1;
}

// The interface that holds a, from a scan; "" when none does.
static void name_from_scan(const plat_addr* a, const plat_ifaddr* f, int n, char* out) {
    out[0] = 0;
    for (int i = 0; i < n; ++i)
        if (plat_addr_same(&f[i].a, a)) {
            memcpy(out, f[i].name, PLAT_IF_NAME_BYTES);
            return;
        }
}

// Under lan: opens a listener for every address of the home network that an interface that
// is up holds and none serves yet, and closes those lan opened whose address is gone. A scan
// that cannot read the list changes nothing; an address that cannot be bound now (an IPv6
// address still being checked for duplicates, say) is tried again at the next scan.
static void rescan(plat_ifaddr* f, int max) {
    int n = plat_if_scan(f, max);
    if (n < 0) return;
    bool changed = false;
    for (listen_slot& l : G.ls) l.seen = 0;
    for (int i = 0; i < n; ++i) {
        if (!f[i].up || !lan_wants(&f[i].a)) continue;
        listen_slot* l = find_listener(&f[i].a);
        if (!l) {
            served_addr at;
            at.a = f[i].a;
            memcpy(at.ifname, f[i].name, sizeof at.ifname);
            int err = 0;
            const char* step = "";
            l = open_listener(&at, 1, &err, &step);
            changed = changed || l;
        }
        if (l) l->seen = 1;
    }
    for (listen_slot& l : G.ls)
        if (l.s >= 0 && l.lan && !l.seen) {
            close_listener(&l);
            changed = true;
        }
    if (changed) publish();
}

// Discovery announces what the listeners serve now.
static void follow_addresses(disc* d) {
    served_addr now[LISTENERS_MAX];
    int n = 0;
    for (const listen_slot& l : G.ls)
        if (l.s >= 0) now[n++] = l.at;
    disc_follow(d, now, n, s_ssdp_loopback.load(), plat_mono_ms());
}

// How long the listener may wait for a socket: until the next scan or discovery's next time.
static int listener_wait_ms(long long next_scan, long long disc_due) {
    long long until = plat_mono_ms() + ACCEPT_WAIT_MS;
    if (G.follow_lan && next_scan < until) until = next_scan;
    if (disc_due >= 0 && disc_due < until) until = disc_due;
    long long left = until - plat_mono_ms();
    return left < 0 ? 0 : (int)left;
}

static void* accept_main(void*) {
    plat_event ev[LISTENERS_MAX + 2];
    plat_ifaddr* scan = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
    long long next_scan = plat_mono_ms() + LAN_RESCAN_MS;
    disc* dsc = &G.dsc;
    while (G.running) {
        int wait_ms = listener_wait_ms(next_scan, disc_next_ms(dsc));
        int k = plat_poller_wait(G.accept_poller, ev, LISTENERS_MAX + 2, wait_ms);
        bool changed = false;
        for (int i = 0; i < k && G.running; ++i) {
            if (ev[i].tag == &G.route) {
                plat_route_drain(G.route);
                changed = true;
            } else if (ev[i].tag == dsc) {
                disc_readable(dsc, plat_mono_ms());
            } else {
                accept_from(static_cast<listen_slot*>(ev[i].tag)->s);
            }
        }
        // Without memory for a scan the listeners stay as they are until a later turn has it.
        if (!scan && G.follow_lan)
            scan = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
        if (G.follow_lan && G.running && (changed || plat_mono_ms() >= next_scan)) {
            unsigned gen = G.shown_gen.load();
            if (scan) rescan(scan, IFADDRS_MAX);
            if (G.set.upnp && gen != G.shown_gen.load()) follow_addresses(dsc);
            next_scan = plat_mono_ms() + LAN_RESCAN_MS;
        }
        if (G.set.upnp) disc_tick(dsc, plat_mono_ms());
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
    disc_close(&G.dsc);  // byebye on each address, before the listeners close
    for (listen_slot& l : G.ls)
        if (l.s >= 0) close_listener(&l);
    plat_sock_close(G.route);
    G.route = -1;
    plat_poller_free(G.accept_poller);
    G.accept_poller = nullptr;
    G.port.store(0);
    publish();
}

// The address of one literal entry of bind_ip into *at (its interface's name from the scan);
// 0, or -1 with the failure recorded when its zone names no interface.
static int entry_addr(const bind_entry* e, const plat_ifaddr* f, int nf, served_addr* at) {
    memset(at, 0, sizeof *at);
    at->a.family = e->kind == BIND_V6 ? 6 : 4;
    memcpy(at->a.b, e->addr, 16);
    if (e->zone[0]) {
        at->a.scope = plat_if_index(e->zone);
        if (!at->a.scope) {
            set_error(TOVLS_ESOCKET, "bind_ip %s: no interface %s", G.set.bind_ip, e->zone);
            return -1;
        }
        snprintf(at->ifname, sizeof at->ifname, "%s", e->zone);
        return 0;
    }
    name_from_scan(&at->a, f, nf, at->ifname);
    return 0;
}

// Records a failed listen on at: the system's words for it, with the address and the port
// it tried.
static void listen_failed(const served_addr* at, int err, const char* step) {
    if (strcmp(step, "socket") == 0) {
        set_error(TOVLS_ESOCKET, "socket() failed (errno %d)", err);
        return;
    }
    if (!err) {
        set_error(TOVLS_ESOCKET, "bind_ip serves at most %d addresses at once", LISTENERS_MAX);
        return;
    }
    sbuf_scope where;
    sb_host_port(&where.b, at, G.port.load() ? G.port.load() : G.set.port);
    set_error(TOVLS_ESOCKET, "bind/listen %s failed (errno %d)", sb_str(&where.b), err);
}

// Opens a listener for every entry of bind_ip, the addresses lan finds included: 0, or
// TOVLS_ESOCKET (or TOVLS_ENOMEM) with the failure recorded; what was opened stays for
// take_down. A literal address must be bound; of lan's, one the kernel does not take yet
// (EADDRNOTAVAIL) is left to a later scan.
static int open_listeners(void) {
    plat_ifaddr* f = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
    if (!f) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return TOVLS_ENOMEM;
    }
    int nf = plat_if_scan(f, IFADDRS_MAX);
    int scan_err = nf < 0 ? errno : 0;
    int rc = 0;
    G.follow_lan = 0;
    for (int i = 0; i < G.set.nbind && rc == 0; ++i) {
        const bind_entry* e = &G.set.bind[i];
        int err = 0;
        const char* step = "";
        if (e->kind != BIND_LAN) {
            served_addr at;
            listen_slot* had = nullptr;
            if (entry_addr(e, f, nf, &at) != 0) {
                rc = TOVLS_ESOCKET;
            } else if ((had = find_listener(&at.a)) != nullptr) {
                had->lan = 0;  // named as well as found by lan: it stays while the server runs
            } else if (!open_listener(&at, 0, &err, &step)) {
                listen_failed(&at, err, step);
                rc = TOVLS_ESOCKET;
            }
            continue;
        }
        G.follow_lan = 1;
        if (nf < 0) {
            set_error(TOVLS_ESOCKET, "the interface list cannot be read (errno %d)", scan_err);
            rc = TOVLS_ESOCKET;
        }
        for (int j = 0; j < nf && rc == 0; ++j) {
            if (!f[j].up || !lan_wants(&f[j].a) || find_listener(&f[j].a)) continue;
            served_addr at;
            at.a = f[j].a;
            memcpy(at.ifname, f[j].name, sizeof at.ifname);
            if (!open_listener(&at, 1, &err, &step) && !(err == EADDRNOTAVAIL && step[0] == 'b')) {
                listen_failed(&at, err, step);
                rc = TOVLS_ESOCKET;
            }
        }
    }
    free(f);
    bool any = false;
    for (const listen_slot& l : G.ls) any = any || l.s >= 0;
    if (rc == 0 && !any) {
        set_error(TOVLS_ESOCKET, "bind_ip %s: no interface that is up holds an address of the "
                      "home network", G.set.bind_ip);
        rc = TOVLS_ESOCKET;
    }
    return rc;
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
    G.port.store(0);
    int rc = open_listeners();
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
    G.accept_poller = ok ? plat_poller_new() : nullptr;
    for (listen_slot& l : G.ls)
        if (ok && l.s >= 0) ok = plat_poller_add(G.accept_poller, l.s, PLAT_EV_READ, &l) == 0;
    if (ok && G.follow_lan) {
        // Without one, the scans every 2 s still follow.
        G.route = s_route_watch.load() ? plat_route_watch() : -1;
        if (G.route >= 0 && plat_poller_add(G.accept_poller, G.route, PLAT_EV_READ, &G.route) != 0) {
            plat_sock_close(G.route);
            G.route = -1;
        }
    }
    if (ok) publish();
    if (ok && G.set.upnp) {
        // Open before the start returns, so a search sent right after it is heard; with upnp 0
        // no discovery socket is ever opened.
        char name[SERVER_NAME_BYTES], uuid[UUID_TEXT_BYTES];
        cfg_device_identity(name, uuid);
        disc_init(&G.dsc, uuid, G.port.load(), G.accept_poller, plat_mono_ms());
        follow_addresses(&G.dsc);
    }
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

int srv_addresses(served_addr* out, int max, int* port) {
    srv_init_once();
    lock_scope hold(&G.shown_lock);
    int n = G.nshown < max ? G.nshown : max;
    memcpy(out, G.shown, sizeof *out * (size_t)n);
    *port = G.shown_port;
    return n;
}

unsigned srv_addresses_gen(void) {
    srv_init_once();
    return G.shown_gen.load();
}

void srv_set_route_watch(int on) { s_route_watch.store(on ? 1 : 0); }

void srv_set_ssdp_loopback(int on) { s_ssdp_loopback.store(on ? 1 : 0); }

int srv_connection_cap(void) {
    srv_init_once();
    return G.running.load() ? G.cap.load() : 0;
}
