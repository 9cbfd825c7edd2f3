// discover: the discovery socket of the media server and its timers: one UDP socket on port
// 1900, joined to the group on the interface of each announced address; notices and answers
// sent from that address, so each LOCATION names an address the reader can reach. The
// messages themselves come from ssdp; leans on lan for the served addresses and the home
// network's ranges, plat_udp for the socket, plat_net for the poller, and text for the
// builder and the date.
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

// Joins the group for one address and sends its alive notices. A join that fails (an
// interface without multicast) still leaves unicast searches and the notices it sends.
static void announce(disc* d, const plat_addr* at) {
    plat_udp_join(d->s, &SSDP_GROUP, at);
    notify_all(d, at, 1);
}

// Opens the socket and announces every address; one that cannot be had now (the port held by
// a service that shares it with nobody, no descriptor left) is tried again DISC_RETRY_MS later.
static void open_socket(disc* d, long long now_ms) {
    int err = 0;
    d->s = plat_udp_open(SSDP_PORT, &err);
    if (d->s >= 0 && plat_poller_add(d->poller, d->s, PLAT_EV_READ, d) != 0) {
        plat_sock_close(d->s);
        d->s = -1;
    }
    if (d->s < 0) {
        d->retry_ms = now_ms + DISC_RETRY_MS;
        return;
    }
    for (int i = 0; i < d->n; ++i) announce(d, &d->at[i]);
    d->next_alive_ms = now_ms + DISC_REPEAT_MS;
}

static void close_socket(disc* d) {
    if (d->s < 0) return;
    plat_poller_del(d->poller, d->s);
    plat_sock_close(d->s);
    d->s = -1;
    d->q.n = 0;
}

// Stops announcing at[i] with its byebye, when it can still leave from there. The group stays
// joined on its interface until the socket closes: a search that comes in there finds no
// address of ours and is dropped, and an answer still waiting to name it fails to leave.
static void drop_addr(disc* d, int i) {
    if (d->s >= 0) notify_all(d, &d->at[i], 0);
    d->at[i] = d->at[--d->n];
}

void disc_init(disc* d, const char* uuid, int port, plat_poller* poller, long long now_ms) {
    memset(d, 0, sizeof *d);
    d->s = -1;
    d->poller = poller;
    memcpy(d->uuid, uuid, UUID_TEXT_BYTES - 1);  // the terminator is the memset's
    d->port = port;
    d->next_alive_ms = -1;
    ssdp_bucket_init(&d->bucket, now_ms);
    d->rnd = ((unsigned)now_ms ^ (unsigned)port << 16) | 1u;  // never 0
}

void disc_follow(disc* d, const served_addr* a, int n, int loopback, long long now_ms) {
    // The addresses to announce: IPv4 only (the group is an IPv4 one), loopback when asked.
    const plat_addr* want[LISTENERS_MAX];
    int nw = 0;
    for (int i = 0; i < n && nw < LISTENERS_MAX; ++i)
        if (a[i].a.family == 4 && (a[i].a.b[0] != 127 || loopback)) want[nw++] = &a[i].a;
    for (int i = d->n - 1; i >= 0; --i) {
        bool kept = false;
        for (int k = 0; k < nw && !kept; ++k) kept = plat_addr_same(want[k], &d->at[i]);
        if (!kept) drop_addr(d, i);
    }
    bool added = false;
    for (int k = 0; k < nw; ++k) {
        if (find_addr(d, want[k]) >= 0) continue;
        d->at[d->n++] = *want[k];
        if (d->s >= 0) announce(d, want[k]);
        added = true;
    }
    if (d->n == 0) {
        close_socket(d);
        d->next_alive_ms = -1;
    } else if (d->s < 0) {
        open_socket(d, now_ms);
    } else if (added && (d->next_alive_ms < 0 || now_ms + DISC_REPEAT_MS < d->next_alive_ms)) {
        d->next_alive_ms = now_ms + DISC_REPEAT_MS;
    }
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

void disc_readable(disc* d, long long now_ms) {
    char buf[SSDP_DATAGRAM_MAX_BYTES + 1];
    for (int r = 0; r < DISC_READS_PER_TURN && d->s >= 0; ++r) {
        plat_dgram_info in;
        long k = plat_udp_recv(d->s, buf, sizeof buf, &in);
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
        int at = arrival_addr(d, &in);
        if (!targets || at < 0 || d->q.n >= SSDP_PENDING_MAX) continue;
        if (!ssdp_bucket_take(&d->bucket, now_ms, bit_count(targets))) continue;
        ssdp_pending p;
        p.due_ms = now_ms + ssdp_delay_ms(q.mx, next_rnd(d));
        p.to_addr = in.from;
        p.to_port = in.from_port;
        p.targets = targets;
        p.at_addr = d->at[at];
        ssdp_queue_add(&d->q, &p);
    }
}

void disc_tick(disc* d, long long now_ms) {
    if (d->s < 0 && d->n > 0 && now_ms >= d->retry_ms) open_socket(d, now_ms);
    if (d->s < 0) return;
    ssdp_pending p;
    char date[HTTP_DATE_BYTES] = "";
    if (d->q.n) http_date(date, sizeof date);
    while (ssdp_queue_take_due(&d->q, now_ms, &p)) {
        ssdp_ident id = {d->uuid, p.at_addr, d->port};
        for (int t = 0; t < SSDP_TARGETS; ++t) {
            if (!(p.targets & (1u << t))) continue;
            sbuf_scope m;
            if (ssdp_answer(&m.b, &id, (ssdp_target)t, date) != 0) break;
            plat_udp_send(d->s, &p.at_addr, &p.to_addr, p.to_port, m.b.s, m.b.n);
        }
    }
    if (d->next_alive_ms >= 0 && now_ms >= d->next_alive_ms) {
        for (int i = 0; i < d->n; ++i) notify_all(d, &d->at[i], 1);
        d->next_alive_ms = ssdp_next_alive_ms(now_ms, next_rnd(d));
    }
}

long long disc_next_ms(const disc* d) {
    if (d->s < 0) return d->n > 0 ? d->retry_ms : -1;
    long long q = ssdp_queue_next_ms(&d->q);
    if (q < 0) return d->next_alive_ms;
    return d->next_alive_ms < 0 || q < d->next_alive_ms ? q : d->next_alive_ms;
}

void disc_close(disc* d) {
    while (d->n > 0) drop_addr(d, d->n - 1);
    close_socket(d);
    d->next_alive_ms = -1;
}
