// listeners: the listening sockets of a run and the addresses they serve. Leans on lan for the
// home network's ranges and an address's text, config for bind_ip, plat_net for the sockets
// and the interface list, plat for the lock, error for a failure's words.
#include "listeners.h"
#include "error.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void listeners_init(listen_set* L) {
    plat_mutex_init(&L->shown_lock);
    for (listen_slot& l : L->ls) l.s = -1;
}

// Copies the listeners' addresses to what tovls_urls reads, and counts it when they changed.
void listeners_publish(listen_set* L) {
    served_addr now[LISTENERS_MAX];
    int n = 0;
    for (const listen_slot& l : L->ls)
        if (l.s >= 0) now[n++] = l.at;
    lock_scope hold(&L->shown_lock);
    if (n == L->nshown && memcmp(now, L->shown, sizeof now[0] * (size_t)n) == 0) return;
    memcpy(L->shown, now, sizeof now[0] * (size_t)n);
    L->nshown = n;
    L->shown_port = n ? L->port.load() : 0;
    L->shown_gen.fetch_add(1);
}

static listen_slot* find_listener(listen_set* L, const plat_addr* a) {
    for (listen_slot& l : L->ls)
        if (l.s >= 0 && plat_addr_same(&l.at.a, a)) return &l;
    return nullptr;
}

// Opens a listener for at on the server's port (the first one fixes it when port is 0) and
// puts it in the poller when the listener thread runs: the slot, or NULL with *err (0 when no
// slot is free) and *step.
static listen_slot* open_listener(listen_set* L, const served_addr* at, int lan, int* err,
                                  const char** step) {
    listen_slot* l = nullptr;
    for (listen_slot& x : L->ls)
        if (x.s < 0) {
            l = &x;
            break;
        }
    *err = 0;
    *step = "bind/listen";
    if (!l) return nullptr;
    int bound = 0;
    int port = L->port.load() ? L->port.load() : L->set->port;
    sock_t s = plat_listen(&at->a, port, LISTEN_BACKLOG, &bound, err, step);
    if (s < 0) return nullptr;
    if (L->poller && plat_poller_add(L->poller, s, PLAT_EV_READ, l) != 0) {
        plat_sock_close(s);
        return nullptr;
    }
    if (!L->port.load()) L->port.store(bound);  // read by other threads without the lock
    l->s = s;
    l->at = *at;
    l->lan = lan;
    return l;
}

static void close_listener(listen_set* L, listen_slot* l) {
    if (L->poller) plat_poller_del(L->poller, l->s);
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

// An address that cannot be bound now is an IPv6 address still being checked for duplicates,
// say.
void listeners_rescan(listen_set* L, plat_ifaddr* f, int max) {
    int n = plat_if_scan(f, max);
    if (n < 0) return;
    bool changed = false;
    for (listen_slot& l : L->ls) l.seen = 0;
    for (int i = 0; i < n; ++i) {
        if (!f[i].up || !lan_wants(&f[i].a)) continue;
        listen_slot* l = find_listener(L, &f[i].a);
        if (!l) {
            served_addr at;
            at.a = f[i].a;
            memcpy(at.ifname, f[i].name, sizeof at.ifname);
            int err = 0;
            const char* step = "";
            l = open_listener(L, &at, 1, &err, &step);
            changed = changed || l;
        }
        if (l) l->seen = 1;
    }
    for (listen_slot& l : L->ls)
        if (l.s >= 0 && l.lan && !l.seen) {
            close_listener(L, &l);
            changed = true;
        }
    if (changed) listeners_publish(L);
}

// The address of one literal entry of bind_ip into *at (its interface's name from the scan);
// 0, or -1 with the failure recorded when its zone names no interface.
static int entry_addr(const listen_set* L, const bind_entry* e, const plat_ifaddr* f, int nf,
                      served_addr* at) {
    memset(at, 0, sizeof *at);
    at->a.family = e->kind == BIND_V6 ? 6 : 4;
    memcpy(at->a.b, e->addr, 16);
    if (e->zone[0]) {
        at->a.scope = plat_if_index(e->zone);
        if (!at->a.scope) {
            set_error(TOVLS_ESOCKET, "bind_ip %s: no interface %s", L->set->bind_ip, e->zone);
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
static void listen_failed(const listen_set* L, const served_addr* at, int err, const char* step) {
    if (strcmp(step, "socket") == 0) {
        set_error(TOVLS_ESOCKET, "socket() failed (errno %d)", err);
        return;
    }
    if (!err) {
        set_error(TOVLS_ESOCKET, "bind_ip serves at most %d addresses at once", LISTENERS_MAX);
        return;
    }
    sbuf_scope where;
    sb_host_port_zoned(&where.b, at, L->port.load() ? L->port.load() : L->set->port);
    set_error(TOVLS_ESOCKET, "bind/listen %s failed (errno %d)", sb_str(&where.b), err);
}

int listeners_open(listen_set* L) {
    plat_ifaddr* f = static_cast<plat_ifaddr*>(malloc(sizeof(plat_ifaddr) * IFADDRS_MAX));
    if (!f) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return TOVLS_ENOMEM;
    }
    int nf = plat_if_scan(f, IFADDRS_MAX);
    int scan_err = nf < 0 ? errno : 0;
    int rc = 0;
    L->follow_lan = 0;
    for (int i = 0; i < L->set->nbind && rc == 0; ++i) {
        const bind_entry* e = &L->set->bind[i];
        int err = 0;
        const char* step = "";
        if (e->kind != BIND_LAN) {
            served_addr at;
            listen_slot* had = nullptr;
            if (entry_addr(L, e, f, nf, &at) != 0) {
                rc = TOVLS_ESOCKET;
            } else if ((had = find_listener(L, &at.a)) != nullptr) {
                had->lan = 0;  // named as well as found by lan: it stays while the server runs
            } else if (!open_listener(L, &at, 0, &err, &step)) {
                listen_failed(L, &at, err, step);
                rc = TOVLS_ESOCKET;
            }
            continue;
        }
        L->follow_lan = 1;
        if (nf < 0) {
            set_error(TOVLS_ESOCKET, "the interface list cannot be read (errno %d)", scan_err);
            rc = TOVLS_ESOCKET;
        }
        for (int j = 0; j < nf && rc == 0; ++j) {
            if (!f[j].up || !lan_wants(&f[j].a) || find_listener(L, &f[j].a)) continue;
            served_addr at;
            at.a = f[j].a;
            memcpy(at.ifname, f[j].name, sizeof at.ifname);
            if (!open_listener(L, &at, 1, &err, &step) &&
                !(err == EADDRNOTAVAIL && step[0] == 'b')) {
                listen_failed(L, &at, err, step);
                rc = TOVLS_ESOCKET;
            }
        }
    }
    free(f);
    bool any = false;
    for (const listen_slot& l : L->ls) any = any || l.s >= 0;
    if (rc == 0 && !any) {
        set_error(TOVLS_ESOCKET, "bind_ip %s: no interface that is up holds an address of the "
                      "home network", L->set->bind_ip);
        rc = TOVLS_ESOCKET;
    }
    return rc;
}


int listeners_served(const listen_set* L, served_addr* out) {
    int n = 0;
    for (const listen_slot& l : L->ls)
        if (l.s >= 0) out[n++] = l.at;
    return n;
}

void listeners_close(listen_set* L) {
    for (listen_slot& l : L->ls)
        if (l.s >= 0) close_listener(L, &l);
    L->port.store(0);
    listeners_publish(L);
}
