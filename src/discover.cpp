// discover: the discovery sockets of the media server and their timers: one UDP socket per
// family on port 1900, the IPv4 one joined to 239.255.255.250 on the interface of each announced
// address, the IPv6 one to ff02::c on each announced interface; notices and answers sent from
// (or out of) those, so each LOCATION names an address the reader can reach, never with a zone.
// The messages themselves come from ssdp; leans on lan for the served addresses, the home
// network's ranges and the IPv6 LOCATION's choice, plat_udp for the sockets, plat_net for the
// poller and interface indexes, and text for the builder and the date.
#include "discover.h"
#include "dates.h"
#include "lan.h"
#include "plat_net.h"
#include "plat_udp.h"
#include "ssdp.h"
#include "text.h"
#include <cstring>

static unsigned next_rnd(disc* d) {  // xorshift32: jitter, not secrecy
    unsigned x = d->rnd;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d->rnd = x;
    return x;
}

static int find_addr(const disc* d, const plat_addr* a) {
    for (int i = 0; i < d->n; ++i)
        if (plat_addr_same(&d->at[i], a)) return i;
    return -1;
}

// Every target's notice on one address: alive or byebye. A send that fails (the address just
// went, the buffer is full) loses that notice only; the next round repeats it.
static void notify_all(disc* d, const plat_addr* at, int alive) {
    ssdp_ident id = {d->uuid, *at, d->port};
    for (int t = 0; t < SSDP_TARGETS; ++t) {
        sbuf_scope m;
        if (ssdp_notify(&m.b, &id, (ssdp_target)t, alive) != 0) return;
        plat_udp_send(d->s, at, &SSDP_GROUP, SSDP_PORT, m.b.s, m.b.n);
    }
}

// Every target's notice on one IPv6 interface, to the group there. The kernel picks the source,
// the interface's link-local address as the group is of link scope; the LOCATION names the
// address lan_location_pick chose.
static void notify6_all(disc* d, const disc_if6* at, int alive) {
    ssdp_ident id = {d->uuid, at->loc, d->port};
    plat_addr group = SSDP_GROUP6;
    group.scope = at->ifindex;
    for (int t = 0; t < SSDP_TARGETS; ++t) {
        sbuf_scope m;
        if (ssdp_notify(&m.b, &id, (ssdp_target)t, alive) != 0) return;
        plat_udp_send(d->s6, &at->loc, &group, SSDP_PORT, m.b.s, m.b.n);
    }
}

// Joins the group for one address and sends its alive notices. A join that fails (an
// interface without multicast) still leaves unicast searches and the notices it sends.
static void announce(disc* d, const plat_addr* at) {
    plat_udp_join(d->s, &SSDP_GROUP, at);
    notify_all(d, at, 1);
}

static void announce6(disc* d, const disc_if6* at) {
    plat_udp6_join(d->s6, &SSDP_GROUP6, at->ifindex);
    notify6_all(d, at, 1);
}

// One family's socket, opened and put in the poller: the socket, or -1.
static sock_t open_one(disc* d, int family) {
    int err = 0;
    sock_t s = family == 6 ? plat_udp6_open(SSDP_PORT, &err) : plat_udp_open(SSDP_PORT, &err);
    if (s >= 0 && plat_poller_add(d->poller, s, PLAT_EV_READ, d) != 0) {
        plat_sock_close(s);
        s = -1;
    }
    return s;
}

// Opens each socket that has addresses to announce and is not open, and announces them; one
// that cannot be had now (the port held by a service that shares it with nobody, no descriptor
// left, no IPv6 in the kernel) is tried again DISC_RETRY_MS later.
static void open_sockets(disc* d, long long now_ms) {
    bool opened = false;
    if (d->n > 0 && d->s < 0 && (d->s = open_one(d, 4)) >= 0) {
        for (int i = 0; i < d->n; ++i) announce(d, &d->at[i]);
        opened = true;
    }
    if (d->n6 > 0 && d->s6 < 0 && (d->s6 = open_one(d, 6)) >= 0) {
        for (int i = 0; i < d->n6; ++i) announce6(d, &d->at6[i]);
        opened = true;
    }
    if ((d->n > 0 && d->s < 0) || (d->n6 > 0 && d->s6 < 0)) d->retry_ms = now_ms + DISC_RETRY_MS;
    if (opened && (d->next_alive_ms < 0 || now_ms + DISC_REPEAT_MS < d->next_alive_ms))
        d->next_alive_ms = now_ms + DISC_REPEAT_MS;
}

// Closes one family's socket (its slot *s), and drops the answers waiting to leave by it.
static void close_socket(disc* d, sock_t* s, int family) {
    if (*s < 0) return;
    plat_poller_del(d->poller, *s);
    plat_sock_close(*s);
    *s = -1;
    for (int i = d->q.n - 1; i >= 0; --i)
        if (d->q.p[i].to_addr.family == family) d->q.p[i] = d->q.p[--d->q.n];
}

// Stops announcing at[i] with its byebye, when it can still leave from there. The group stays
// joined on its interface until the socket closes: a search that comes in there finds no
// address of ours and is dropped, and an answer still waiting to name it fails to leave.
static void drop_addr(disc* d, int i) {
    if (d->s >= 0) notify_all(d, &d->at[i], 0);
    d->at[i] = d->at[--d->n];
}

// Stops announcing on the IPv6 interface at6[i] with its byebye; the group stays joined there
// until the socket closes, as for IPv4.
static void drop_if6(disc* d, int i) {
    if (d->s6 >= 0) notify6_all(d, &d->at6[i], 0);
    d->at6[i] = d->at6[--d->n6];
}

static int find_if6(const disc* d, unsigned ifindex) {
    for (int i = 0; i < d->n6; ++i)
        if (d->at6[i].ifindex == ifindex) return i;
    return -1;
}

// The IPv6 interfaces to announce among a[0, n) into want: one per interface that holds an
// address lan_location_pick names, with that address. Their count.
static int wanted6(const served_addr* a, int n, disc_if6* want) {
    int nw = 0;
    for (int i = 0; i < n && nw < LISTENERS_MAX; ++i) {
        if (a[i].a.family != 6 || !a[i].ifname[0]) continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = strcmp(a[j].ifname, a[i].ifname) == 0;
        int pick = seen ? -1 : lan_location_pick(a, n, a[i].ifname);
        unsigned ifindex = pick < 0 ? 0 : plat_if_index(a[i].ifname);
        if (!ifindex) continue;
        want[nw].ifindex = ifindex;
        want[nw].loc = a[pick].a;
        ++nw;
    }
    return nw;
}

void disc_init(disc* d, const char* uuid, int port, plat_poller* poller, long long now_ms) {
    memset(d, 0, sizeof *d);
    d->s = -1;
    d->s6 = -1;
    d->poller = poller;
    memcpy(d->uuid, uuid, UUID_TEXT_BYTES - 1);  // the terminator is the memset's
    d->port = port;
    d->next_alive_ms = -1;
    ssdp_bucket_init(&d->bucket, now_ms);
    d->rnd = ((unsigned)now_ms ^ (unsigned)port << 16) | 1u;  // never 0
}

void disc_follow(disc* d, const served_addr* a, int n, int loopback, long long now_ms) {
    // The IPv4 addresses to announce (the group is an IPv4 one), loopback when asked.
    const plat_addr* want[LISTENERS_MAX];
    int nw = 0;
    for (int i = 0; i < n && nw < LISTENERS_MAX; ++i)
        if (a[i].a.family == 4 && (a[i].a.b[0] != 127 || loopback)) want[nw++] = &a[i].a;
    disc_if6 want6[LISTENERS_MAX];
    int nw6 = wanted6(a, n, want6);
    for (int i = d->n - 1; i >= 0; --i) {
        bool kept = false;
        for (int k = 0; k < nw && !kept; ++k) kept = plat_addr_same(want[k], &d->at[i]);
        if (!kept) drop_addr(d, i);
    }
    for (int i = d->n6 - 1; i >= 0; --i) {
        bool kept = false;
        for (int k = 0; k < nw6 && !kept; ++k)
            kept = want6[k].ifindex == d->at6[i].ifindex && plat_addr_same(&want6[k].loc, &d->at6[i].loc);
        if (!kept) drop_if6(d, i);
    }
    bool added = false;
    for (int k = 0; k < nw; ++k) {
        if (find_addr(d, want[k]) >= 0) continue;
        d->at[d->n++] = *want[k];
        if (d->s >= 0) announce(d, want[k]);
        added = true;
    }
    for (int k = 0; k < nw6; ++k) {
        if (find_if6(d, want6[k].ifindex) >= 0) continue;
        d->at6[d->n6++] = want6[k];
        if (d->s6 >= 0) announce6(d, &want6[k]);
        added = true;
    }
    if (d->n == 0) close_socket(d, &d->s, 4);
    if (d->n6 == 0) close_socket(d, &d->s6, 6);
    if (d->n == 0 && d->n6 == 0) {
        d->next_alive_ms = -1;
        return;
    }
    if ((d->n > 0 && d->s < 0) || (d->n6 > 0 && d->s6 < 0)) open_sockets(d, now_ms);
    if (added && (d->next_alive_ms < 0 || now_ms + DISC_REPEAT_MS < d->next_alive_ms))
        d->next_alive_ms = now_ms + DISC_REPEAT_MS;
}

// The announced address a search came in on: the one it was sent to, else the one the kernel
// would answer from on its interface; -1 when neither is ours. Without the arrival details
// (no IP_PKTINFO) the first announced address.
static int arrival_addr(const disc* d, const plat_dgram_info* in) {
    int i = find_addr(d, &in->to);
    if (i < 0) i = find_addr(d, &in->local);
    if (i < 0 && !in->to.family && d->n > 0) i = 0;
    return i;
}

static int bit_count(unsigned x) {
    int c = 0;
    for (; x; x &= x - 1) ++c;
    return c;
}

// The announced IPv6 interface a search came in by: the one the arrival names, else (no
// IPV6_RECVPKTINFO) the one a link-local sender's scope names; -1 when it is none of ours.
static int arrival_if6(const disc* d, const plat_dgram_info* in) {
    unsigned ifindex = in->ifindex ? in->ifindex : in->from.scope;
    return ifindex ? find_if6(d, ifindex) : -1;
}

// Reads what waits on one socket and queues the answers its searches get.
static void read_searches(disc* d, sock_t s, long long now_ms) {
    char buf[SSDP_DATAGRAM_MAX_BYTES + 1];
    for (int r = 0; r < DISC_READS_PER_TURN; ++r) {
        plat_dgram_info in;
        long k = plat_udp_recv(s, buf, sizeof buf, &in);
        if (k == PLAT_IO_AGAIN) return;
        if (k < 0) continue;  // an error queued for the socket, consumed by this receive
        // Only a searcher of the home network (lan_wants) is answered: an answer is five times
        // the size of a search, so one from anywhere else (a forged source, a port the router
        // forwards) would turn the device into an amplifier aimed at that address.
        if (in.truncated || k > SSDP_DATAGRAM_MAX_BYTES || !in.from_port || !lan_wants(&in.from))
            continue;
        ssdp_search q;
        if (ssdp_parse_search(buf, (size_t)k, &q) != 0) continue;
        unsigned targets = ssdp_match(q.st, d->uuid);
        ssdp_pending p;
        memset(&p, 0, sizeof p);
        if (in.from.family == 6) {
            int at = arrival_if6(d, &in);
            if (at < 0) continue;
            // Sent to one of our addresses, it is answered from there; sent to the group, from
            // the address the kernel picks for the searcher on that interface.
            p.loc_addr = d->at6[at].loc;
            p.at_addr = (in.to.family == 6 && in.to.b[0] != 0xFF) ? in.to : p.loc_addr;
        } else {
            int at = arrival_addr(d, &in);
            if (at < 0) continue;
            p.at_addr = p.loc_addr = d->at[at];
        }
        if (!targets || d->q.n >= SSDP_PENDING_MAX) continue;
        if (!ssdp_bucket_take(&d->bucket, now_ms, bit_count(targets))) continue;
        p.due_ms = now_ms + ssdp_delay_ms(q.mx, next_rnd(d));
        p.to_addr = in.from;
        p.to_port = in.from_port;
        p.targets = targets;
        ssdp_queue_add(&d->q, &p);
    }
}

void disc_readable(disc* d, long long now_ms) {
    if (d->s >= 0) read_searches(d, d->s, now_ms);
    if (d->s6 >= 0) read_searches(d, d->s6, now_ms);
}

void disc_tick(disc* d, long long now_ms) {
    if (((d->s < 0 && d->n > 0) || (d->s6 < 0 && d->n6 > 0)) && now_ms >= d->retry_ms)
        open_sockets(d, now_ms);
    ssdp_pending p;
    char date[HTTP_DATE_BYTES] = "";
    if (d->q.n) http_date(date, sizeof date);
    while (ssdp_queue_take_due(&d->q, now_ms, &p)) {
        sock_t s = p.to_addr.family == 6 ? d->s6 : d->s;
        ssdp_ident id = {d->uuid, p.loc_addr, d->port};
        for (int t = 0; t < SSDP_TARGETS && s >= 0; ++t) {
            if (!(p.targets & (1u << t))) continue;
            sbuf_scope m;
            if (ssdp_answer(&m.b, &id, (ssdp_target)t, date) != 0) break;
            plat_udp_send(s, &p.at_addr, &p.to_addr, p.to_port, m.b.s, m.b.n);
        }
    }
    if (d->next_alive_ms >= 0 && now_ms >= d->next_alive_ms) {
        if (d->s >= 0)
            for (int i = 0; i < d->n; ++i) notify_all(d, &d->at[i], 1);
        if (d->s6 >= 0)
            for (int i = 0; i < d->n6; ++i) notify6_all(d, &d->at6[i], 1);
        d->next_alive_ms = ssdp_next_alive_ms(now_ms, next_rnd(d));
    }
}

long long disc_next_ms(const disc* d) {
    if (d->n == 0 && d->n6 == 0) return -1;  // nothing announced: no socket, no time
    long long next = d->next_alive_ms;
    if ((d->s < 0 && d->n > 0) || (d->s6 < 0 && d->n6 > 0))
        next = next < 0 || d->retry_ms < next ? d->retry_ms : next;
    long long q = ssdp_queue_next_ms(&d->q);
    if (q >= 0 && (next < 0 || q < next)) next = q;
    return next;
}

void disc_close(disc* d) {
    // The IPv6 socket is open only while an interface is announced: a record the run never
    // started (upnp 0) holds no socket there, whatever its slot reads.
    bool had6 = d->n6 > 0;
    while (d->n > 0) drop_addr(d, d->n - 1);
    while (d->n6 > 0) drop_if6(d, d->n6 - 1);
    close_socket(d, &d->s, 4);
    if (had6) close_socket(d, &d->s6, 6);
    d->next_alive_ms = -1;
}
