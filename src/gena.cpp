// gena: the subscriptions' table under one lock, written by the workers that answer SUBSCRIBE
// and UNSUBSCRIBE and read by the one thread that sends the notifications. Leans on upnp for
// the property sets, roots for the SystemUpdateID, addr_text for the
// callback's address, uuid for the SIDs, plat_net and plat_poll for the outgoing connections.
#include "gena.h"
#include "addr_text.h"
#include "bounds.h"
#include "plat.h"
#include "roots.h"
#include "text.h"
#include "uuid.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum send_phase { P_IDLE, P_CONNECT, P_SEND, P_READ };

struct gena_sub {
    int used;
    int ended;                         // unsubscribed: dropped once nothing is on its way
    upnp_service service;
    char sid[GENA_SID_BYTES];
    plat_addr to;                      // the subscriber's address, which sent the SUBSCRIBE
    int port;
    char host[LOCAL_AUTHORITY_BYTES];  // the HOST line: the callback's address and port
    char path[GENA_CALLBACK_BYTES];
    long long expires_ms;              // monotonic
    unsigned seq;                      // the next notification's SEQ
    int first;                         // 1 until the first notification is begun
    unsigned sent_id;                  // the SystemUpdateID the last one carried
    long long next_ms;                 // no notification begins before (monotonic)
    // The notification on its way, while phase is not P_IDLE.
    send_phase phase;
    sock_t s;
    sbuf msg;
    size_t msg_at;                     // bytes of msg sent
    size_t got;                        // bytes of the answer read
    long long deadline_ms;
};

struct gena_table {
    plat_mutex lock;  // guards everything below
    plat_poller* poller;
    gena_sub sub[GENA_SUBS_MAX];
    unsigned made;    // SIDs made, for the next one's name
};
static gena_table T;

static void table_init_objects(void) {
    plat_mutex_init(&T.lock);
    for (gena_sub& x : T.sub) x.s = -1;
}

static void table_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, table_init_objects);
}

// ---------------------------------------------------------------------------------------
// Reading a request

// The address text (a link-local IPv6 one with "%zone") into *a: 1, or 0 when it is none.
static int read_addr(const char* t, size_t n, plat_addr* a) {
    memset(a, 0, sizeof *a);
    const char* pct = static_cast<const char*>(memchr(t, '%', n));
    size_t an = pct ? (size_t)(pct - t) : n;
    unsigned v4 = 0;
    if (!pct && parse_ipv4(t, an, &v4)) {
        a->family = 4;
        a->b[0] = (unsigned char)(v4 >> 24);
        a->b[1] = (unsigned char)(v4 >> 16);
        a->b[2] = (unsigned char)(v4 >> 8);
        a->b[3] = (unsigned char)v4;
        return 1;
    }
    if (!parse_ipv6(t, an, a->b)) return 0;
    a->family = 6;
    if (pct) {
        char zone[PLAT_IF_NAME_BYTES];
        size_t zn = n - an - 1;
        if (zn == 0 || zn >= sizeof zone) return 0;
        memcpy(zone, pct + 1, zn);
        zone[zn] = 0;
        a->scope = plat_if_index(zone);
    }
    return 1;
}

static bool same_address(const plat_addr& a, const plat_addr& b) {
    return a.family == b.family && memcmp(a.b, b.b, a.family == 4 ? 4 : 16) == 0;
}

// The first URL of a CALLBACK value, "<http://ADDRESS[:PORT][/PATH]>", into x, the address
// the one the request came from (*from): 1, or 0 for anything else (a name for its host too:
// only the subscriber's own address may be called back).
static int read_callback(const char* v, const plat_addr& from, gena_sub* x) {
    if (!v || *v != '<') return 0;
    const char* p = str_iprefix(v + 1, "http://");
    if (!p) return 0;
    const char* end = strchr(p, '>');
    if (!end) return 0;
    for (const char* c = p; c < end; ++c)
        if ((unsigned char)*c <= 0x20 || *c == 0x7f) return 0;  // nothing that breaks a line
    const char* host = p;
    const char* host_end;
    const char* q;
    if (*p == '[') {  // an IPv6 literal, maybe with its zone as "%25name" (RFC 6874)
        host = p + 1;
        host_end = static_cast<const char*>(memchr(host, ']', (size_t)(end - host)));
        if (!host_end) return 0;
        q = host_end + 1;
    } else {
        host_end = host;
        while (host_end < end && *host_end != ':' && *host_end != '/') ++host_end;
        q = host_end;
    }
    const char* pct = static_cast<const char*>(memchr(host, '%', (size_t)(host_end - host)));
    if (pct && *p != '[') return 0;  // a zone only inside an IPv6 literal's brackets
    size_t hn = (size_t)((pct ? pct : host_end) - host);
    plat_addr a;
    if (hn == 0 || !read_addr(host, hn, &a) || !same_address(a, from)) return 0;
    unsigned long long port = 80;
    if (*q == ':') {
        const char* d = ++q;
        while (q < end && *q >= '0' && *q <= '9') ++q;
        if (dec_read(d, (size_t)(q - d), 65535, &port) != 0 || port == 0) return 0;
    }
    if (q < end && *q != '/') return 0;
    size_t pn = (size_t)(end - q);
    if (pn + 2 > sizeof x->path) return 0;
    if (pn == 0) {
        x->path[0] = '/';
        x->path[1] = 0;
    } else {
        memcpy(x->path, q, pn);
        x->path[pn] = 0;
    }
    x->to = from;
    x->port = (int)port;
    char t[IPV6_TEXT_BYTES];
    if (a.family == 4)
        snprintf(x->host, sizeof x->host, "%u.%u.%u.%u:%d", a.b[0], a.b[1], a.b[2], a.b[3],
                 x->port);
    else {
        format_ipv6(a.b, t);
        snprintf(x->host, sizeof x->host, "[%s]:%d", t, x->port);
    }
    return 1;
}

// The seconds a TIMEOUT value asks for: "Second-N" (1..GENA_TIMEOUT_MAX_S, more taken as the
// most), anything else, "infinite" and none GENA_TIMEOUT_MAX_S.
static int read_timeout(const char* v) {
    const char* n = v ? str_iprefix(v, "Second-") : nullptr;
    unsigned long long s = 0;
    if (!n || dec_read(n, strlen(n), GENA_TIMEOUT_MAX_S, &s) < 0 || s == 0)
        return GENA_TIMEOUT_MAX_S;
    return (int)s;
}

// ---------------------------------------------------------------------------------------
// The table; T.lock is held

static gena_sub* find_sid(upnp_service service, const char* sid) {
    for (gena_sub& x : T.sub)
        if (x.used && !x.ended && x.service == service && strcmp(x.sid, sid) == 0) return &x;
    return nullptr;
}

static void make_sid(char* out) {
    char name[128];
    int n = snprintf(name, sizeof name, "gena %u %lld %lld %p", ++T.made, plat_mono_ms(),
                     plat_wall_s(), static_cast<void*>(name));
    char u[UUID_TEXT_BYTES];
    uuid_from_name(name, (size_t)n, u);
    snprintf(out, GENA_SID_BYTES, "uuid:%s", u);
}

// Lets go of the notification on its way, if any.
static void send_end(gena_sub* x) {
    if (x->phase != P_IDLE) {
        if (T.poller) plat_poller_del(T.poller, x->s);
        plat_sock_close(x->s);
    }
    x->s = -1;
    x->phase = P_IDLE;
    sb_free(&x->msg);
}

static void sub_free(gena_sub* x) {
    send_end(x);
    memset(x, 0, sizeof *x);
    x->s = -1;
}

static void wake_locked(void) {
    if (T.poller) plat_poller_wake(T.poller);
}


// ---------------------------------------------------------------------------------------
// A notification on its way; T.lock is held

// The notification of x's service's state now, SEQ x->seq, made and its connection begun.
static void send_begin(gena_sub* x, unsigned update_id, long long now) {
    unsigned seq = x->seq;
    x->seq = seq == 0xffffffffu ? 1 : seq + 1;  // SEQ wraps to 1: 0 is the first's alone
    x->first = 0;
    x->sent_id = update_id;
    x->next_ms = now + GENA_MODERATION_MS;
    sbuf body;
    sb_init(&body);
    upnp_event_props(&body, x->service, update_id);
    sb_init(&x->msg);
    sb_printf(&x->msg,
              "NOTIFY %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
              "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\n"
              "CONTENT-LENGTH: %zu\r\nCONNECTION: close\r\n\r\n",
              x->path, x->host, x->sid, seq, body.n);
    sb_putn(&x->msg, body.s, body.n);
    sb_free(&body);
    if (x->msg.failed || x->msg.n > GENA_MESSAGE_MAX_BYTES) return sb_free(&x->msg);
    x->s = plat_connect_nb(&x->to, x->port);
    if (x->s < 0) return sb_free(&x->msg);  // this notification is lost; the next may go
    if (!T.poller || plat_poller_add(T.poller, x->s, PLAT_EV_WRITE, x) != 0) {
        plat_sock_close(x->s);
        x->s = -1;
        return sb_free(&x->msg);
    }
    x->phase = P_CONNECT;
    x->msg_at = 0;
    x->got = 0;
    x->deadline_ms = now + GENA_SEND_MAX_MS;
}

// One step of x's notification, its socket being ready.
static void send_step(gena_sub* x) {
    if (x->phase == P_CONNECT) {
        if (!plat_sock_connected(x->s)) return send_end(x);
        x->phase = P_SEND;
    }
    if (x->phase == P_SEND) {
        long k = plat_send2(x->s, x->msg.s + x->msg_at, x->msg.n - x->msg_at, nullptr, 0, 0);
        if (k == PLAT_IO_AGAIN) return;
        if (k < 0) return send_end(x);
        x->msg_at += (size_t)k;
        if (x->msg_at < x->msg.n) return;
        x->phase = P_READ;
        if (plat_poller_mod(T.poller, x->s, PLAT_EV_READ, x) != 0) return send_end(x);
        return;
    }
    // The answer's status line ends the exchange: what it says changes nothing here.
    char buf[256];
    long k = plat_recv(x->s, buf, sizeof buf);
    if (k == PLAT_IO_AGAIN) return;
    if (k < 0) return send_end(x);
    x->got += (size_t)k;
    if (memchr(buf, '\n', (size_t)k) || x->got >= GENA_ANSWER_MAX_BYTES) send_end(x);
}

// ---------------------------------------------------------------------------------------
// What gena.h declares

void gena_answer_at(upnp_service service, const gena_request* rq, long long now_ms,
                    gena_answer* out) {
    table_init_once();
    memset(out, 0, sizeof *out);
    bool sub = strcmp(rq->method, "SUBSCRIBE") == 0;
    lock_scope hold(&T.lock);
    if (rq->sid && (rq->nt || rq->callback)) {
        out->code = 400;
        return;
    }
    if (rq->sid || !sub) {  // a renewal or an end
        gena_sub* x = rq->sid ? find_sid(service, rq->sid) : nullptr;
        if (!x || now_ms >= x->expires_ms) {
            out->code = 412;
            return;
        }
        out->code = 200;
        if (!sub) {
            x->ended = 1;
            wake_locked();  // its notification on its way, if any, ends in the loop
            return;
        }
        out->timeout_s = read_timeout(rq->timeout);
        x->expires_ms = now_ms + out->timeout_s * 1000LL;
        memcpy(out->sid, x->sid, sizeof out->sid);
        wake_locked();  // its expiry moved: the loop's next time may be later
        return;
    }
    plat_addr from;
    gena_sub probe;
    memset(&probe, 0, sizeof probe);
    if (!rq->nt || strcmp(rq->nt, "upnp:event") != 0 || !rq->peer ||
        !read_addr(rq->peer, strlen(rq->peer), &from) ||
        !read_callback(rq->callback, from, &probe)) {
        out->code = 412;
        return;
    }
    gena_sub* x = nullptr;
    int live = 0;
    for (gena_sub& y : T.sub) {
        if (y.used && !y.ended && now_ms < y.expires_ms) ++live;
        else if (!x && (!y.used || y.phase == P_IDLE)) x = &y;  // free, or free to take
    }
    if (live >= GENA_SUBS_MAX || !x) {
        out->code = 503;
        return;
    }
    if (x->used) sub_free(x);
    *x = probe;
    x->used = 1;
    x->service = service;
    x->s = -1;
    x->first = 1;
    x->phase = P_IDLE;
    sb_init(&x->msg);
    out->timeout_s = read_timeout(rq->timeout);
    x->expires_ms = now_ms + out->timeout_s * 1000LL;
    x->next_ms = now_ms + GENA_FIRST_DELAY_MS;
    make_sid(x->sid);
    memcpy(out->sid, x->sid, sizeof out->sid);
    out->code = 200;
    wake_locked();
}

void gena_answer_now(upnp_service service, const gena_request* rq, gena_answer* out) {
    gena_answer_at(service, rq, plat_mono_ms(), out);
}

void gena_start(plat_poller* p) {
    table_init_once();
    lock_scope hold(&T.lock);
    T.poller = p;
}

void gena_stop(void) {
    table_init_once();
    lock_scope hold(&T.lock);
    for (gena_sub& x : T.sub)
        if (x.used) sub_free(&x);
    T.poller = nullptr;
}

int gena_event(void* tag, long long now_ms) {
    (void)now_ms;
    gena_sub* x = static_cast<gena_sub*>(tag);
    if (x < T.sub || x >= T.sub + GENA_SUBS_MAX) return 0;
    lock_scope hold(&T.lock);
    if (x->used && x->phase != P_IDLE) send_step(x);
    return 1;
}

long long gena_tick(long long now_ms) {
    table_init_once();
    unsigned id = roots_update_id();
    long long next = -1;
    lock_scope hold(&T.lock);
    for (gena_sub& x : T.sub) {
        if (!x.used) continue;
        if (x.phase != P_IDLE && now_ms >= x.deadline_ms) send_end(&x);  // past its bound
        if (x.phase == P_IDLE && (x.ended || now_ms >= x.expires_ms)) {
            sub_free(&x);
            continue;
        }
        bool due = x.first || (x.service == UPNP_CDS && x.sent_id != id);
        if (x.phase == P_IDLE && due && now_ms >= x.next_ms) {
            send_begin(&x, id, now_ms);
            due = false;
        }
        long long at = x.expires_ms;
        if (x.phase != P_IDLE && x.deadline_ms < at) at = x.deadline_ms;
        if (x.phase == P_IDLE && due && x.next_ms < at) at = x.next_ms;
        if (next < 0 || at < next) next = at;
    }
    return next;
}

int gena_count(void) {
    table_init_once();
    lock_scope hold(&T.lock);
    int n = 0;
    for (const gena_sub& x : T.sub) n += x.used && !x.ended;
    return n;
}

int gena_peek(const char* sid, unsigned* seq, int* sending) {
    table_init_once();
    lock_scope hold(&T.lock);
    for (const gena_sub& x : T.sub) {
        if (!x.used || x.ended || strcmp(x.sid, sid) != 0) continue;
        *seq = x.seq;
        *sending = x.phase != P_IDLE;
        return 0;
    }
    return -1;
}
