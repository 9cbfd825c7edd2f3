// conn: the connections of one worker's loop. A connection is a small record: its socket, its
// state, the bytes of a head in progress (held only while there are some), the answer being
// written (only while one is) and the deadline of the state it is in; every socket call
// returns at once. Leans on plat_net for sockets and the poller, http_parse for heads,
// dispatch for the answers and writer to send them, node for the loop's open files, lan
// for the address a request came in on as a URL names it.
#include "conn.h"
#include "bounds.h"
#include "dispatch.h"
#include "node.h"
#include "http_parse.h"
#include "lan.h"
#include "response.h"
#include "writer.h"
#include <climits>
#include <cstdlib>
#include <cstring>

#define DRAIN_READS_PER_TURN 8     // receives of dropped input per turn; then the others' turn
#define NONE_IDLE LLONG_MAX        // idle_oldest while no connection is idle

static std::atomic<int> send_timeout_ms{SEND_TIMEOUT_MS_DEFAULT};
static std::atomic<int> idle_ms{IDLE_MAX_MS};

// Every case a connection can be in. A state is entered only through enter(), which sets its
// deadline and what the poller watches with it; a connection just taken has none until its
// first enter() (C_HEAD, or the write of its refusal at the cap).
enum conn_state {
    C_HEAD,     // waiting for (the rest of) a head; idle between requests too
    C_READY,    // a whole head is buffered and waits its turn on the ready list
    C_BODY,     // a whole head is parsed and waits for the body it announced (a control
                // request's): until the head's own deadline, as if the body were its last lines
    C_WRITE,    // an answer waits for the socket to take more; the connection stays open after
    C_CLOSING,  // the same for the connection's last answer; the drain follows
    C_DRAIN,    // sending side shut: unread input is read and dropped until the close
    C_PENDING,  // a whole head is buffered and its answer comes later (a kind of root that
                // waits for its host): asked again, as from C_READY, once an answer arrived
};

struct conn {
    sock_t s;
    conn_state state;
    char* in;            // bytes received and not yet parsed; NULL while there are none
    size_t have;         // bytes held in in
    size_t cap;          // size of in
    size_t need;         // in C_BODY: the bytes of head and body in is to hold; 0 otherwise
    http_req* req;       // in C_BODY: the head, parsed once, its values pointing into in
    size_t head_at;      // in C_BODY: where in the head ends (its CR LF CR LF)
    answer* ans;         // the answer being written; NULL otherwise
    long long deadline;  // monotonic ms at which the current state ends the connection
    int reqs;            // requests answered
    unsigned waited;     // in C_PENDING: node_answer_gen when its request was asked
    unsigned ticket;     // a request asked again for work of the loop's: its place (dispatch's)
    int want;            // what the poller watches the socket for
    bool idle;           // on the idle list: in C_HEAD with no byte of a request held
    long long idle_since;  // monotonic ms at which it went idle
    conn* prev;          // the loop's list of connections
    conn* next;
    conn* rprev;         // the ready list, while in C_READY
    conn* rnext;
    conn* iprev;         // the idle list, longest idle first
    conn* inext;
};

// ---------------------------------------------------------------------------------------
// States

static void set_want(conn_set* L, conn* c, int want) {
    if (c->want == want) return;
    if (plat_poller_mod(L->poller, c->s, want, c) == 0) c->want = want;
}

static void ready_unlink(conn_set* L, conn* c) {
    if (c->rprev) c->rprev->rnext = c->rnext; else L->ready = c->rnext;
    if (c->rnext) c->rnext->rprev = c->rprev; else L->ready_tail = c->rprev;
    c->rprev = c->rnext = nullptr;
    L->nready -= 1;
}

static void ready_link(conn_set* L, conn* c) {
    c->rnext = nullptr;
    c->rprev = L->ready_tail;
    if (L->ready_tail) L->ready_tail->rnext = c; else L->ready = c;
    L->ready_tail = c;
    L->nready += 1;
}

static void publish_idle(conn_set* L) {
    L->idle_oldest.store(L->idle_first ? L->idle_first->idle_since : NONE_IDLE);
}

static void idle_unlink(conn_set* L, conn* c) {
    if (!c->idle) return;
    bool first = L->idle_first == c;
    if (c->iprev) c->iprev->inext = c->inext; else L->idle_first = c->inext;
    if (c->inext) c->inext->iprev = c->iprev; else L->idle_last = c->iprev;
    c->iprev = c->inext = nullptr;
    c->idle = false;
    L->nidle.store(L->nidle.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (first) publish_idle(L);
}

// At the end of the idle list, idle from now; one idle already keeps its place and its time.
static void idle_link(conn_set* L, conn* c, long long now) {
    if (c->idle) return;
    c->idle = true;
    c->idle_since = now;
    c->inext = nullptr;
    c->iprev = L->idle_last;
    if (L->idle_last) L->idle_last->inext = c; else L->idle_first = c;
    L->idle_last = c;
    L->nidle.store(L->nidle.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (L->idle_first == c) publish_idle(L);
}

// Puts c in state st: on or off the ready list and the idle list, its deadline counted from
// now, and the poller watching for what that state waits for. Entering the state c is in
// starts its deadline again.
static void enter(conn_set* L, conn* c, conn_state st, long long now) {
    if (st == C_HEAD && c->have == 0) idle_link(L, c, now);
    else idle_unlink(L, c);
    if (c->state == C_READY && st != C_READY) ready_unlink(L, c);
    if (st == C_READY && c->state != C_READY) ready_link(L, c);
    if (c->state == C_PENDING && st != C_PENDING) L->npending -= 1;
    if (st == C_PENDING && c->state != C_PENDING) L->npending += 1;
    c->state = st;
    switch (st) {
    case C_HEAD:
    case C_READY:
        c->deadline = now + idle_ms.load();
        return set_want(L, c, PLAT_EV_READ);
    case C_BODY:  // the head's deadline goes on
        return set_want(L, c, PLAT_EV_READ);
    case C_WRITE:
    case C_CLOSING:
        c->deadline = now + send_timeout_ms.load();
        return set_want(L, c, PLAT_EV_WRITE);
    case C_DRAIN:
        c->deadline = now + DRAIN_MAX_MS;
        return set_want(L, c, PLAT_EV_READ);
    case C_PENDING:  // nothing to read or write until the answer comes, as long as a send may wait
        c->deadline = now + send_timeout_ms.load();
        return set_want(L, c, 0);
    }
}

// ---------------------------------------------------------------------------------------
// Connections

// Releases the connection's answer record and what it holds.
static void answer_drop(conn* c) {
    if (!c->ans) return;
    answer_free(c->ans);
    free(c->ans);
    c->ans = nullptr;
}

static void conn_close(conn_set* L, conn* c) {
    L->closes += 1;
    idle_unlink(L, c);
    plat_poller_del(L->poller, c->s);
    plat_sock_close(c->s);
    free(c->in);
    answer_drop(c);
    if (c->req) req_free(c->req);
    free(c->req);
    if (c->prev) c->prev->next = c->next; else L->all = c->next;
    if (c->next) c->next->prev = c->prev;
    if (c->state == C_READY) ready_unlink(L, c);
    if (c->state == C_PENDING) L->npending -= 1;
    free(c);
    L->load.fetch_sub(1);
    L->open->fetch_sub(1);
}

// Keeps the bytes [p, p + n) as the connection's pending input; false when memory is short.
static bool keep_input(conn* c, const char* p, size_t n) {
    if (n == 0) {
        free(c->in);
        c->in = nullptr;
        c->have = 0;
        c->cap = 0;
        return true;
    }
    if (c->in && p >= c->in && p < c->in + c->cap) {
        memmove(c->in, p, n);
        c->have = n;
        return true;
    }
    size_t cap = IN_FIRST_BYTES;
    while (cap < n + 1) cap *= 2;
    if (cap > HEAD_MAX_BYTES + 1) cap = HEAD_MAX_BYTES + 1;
    char* b = static_cast<char*>(malloc(cap));
    if (!b) return false;
    memcpy(b, p, n);
    free(c->in);
    c->in = b;
    c->have = n;
    c->cap = cap;
    return true;
}

static void refuse_head(conn_set* L, conn* c, int bad, long long now);

// After an answer: the next request, if one is buffered, waits its turn on the ready list.
static void await_request(conn_set* L, conn* c, long long now) {
    if (c->have == 0) keep_input(c, nullptr, 0);  // nothing held while the connection idles
    bool whole = c->have && head_find_end(c->in, 0, c->have) >= 0;
    // The start of the next head came with the last one: refused now, as it would be had it
    // come alone.
    if (!whole && c->have && (memchr(c->in, 0, c->have) || head_bare_break(c->in, 0, c->have) >= 0))
        return refuse_head(L, c, 400, now);
    enter(L, c, whole ? C_READY : C_HEAD, now);
}

// The sending side is shut and unread input is dropped for a while, so the answers already
// sent reach the peer before the close (a close with unread input sends a reset).
static void begin_drain(conn_set* L, conn* c, long long now) {
    plat_sock_shutdown_write(c->s);
    keep_input(c, nullptr, 0);
    enter(L, c, C_DRAIN, now);
}

// What follows a write of the connection's answer that ended with st.
static void after_write(conn_set* L, conn* c, answer_step st, long long moved, long long now) {
    if (st == ANSWER_AGAIN) {
        conn_state w = c->ans->keep ? C_WRITE : C_CLOSING;
        if (moved || c->state != w) enter(L, c, w, now);  // progress: the time-out starts again
        return;
    }
    bool keep = c->ans->keep;
    answer_drop(c);
    if (st == ANSWER_FAILED) return conn_close(L, c);
    c->reqs += 1;
    if (!keep) return begin_drain(L, c, now);
    await_request(L, c, now);
}

// A turn of writing: what the socket takes now of the connection's answer. The first turn
// comes right after the answer is decided, since most answers go out in one send; only an
// answer the socket does not take whole enters a write state.
static void write_turn(conn_set* L, conn* c, long long now) {
    long long moved = 0;
    answer_step st = answer_write(c->s, c->ans, &L->copy, &moved);
    after_write(L, c, st, moved, now);
}

// Answers a head that could not be parsed or was too large, then closes.
static void answer_bad(conn_set* L, conn* c, int bad, long long now) {
    if (bad != 431 && bad != 505) bad = 400;
    answer_simple(c->ans, bad, nullptr, nullptr, 0, nullptr);
    write_turn(L, c, now);
}

// A fresh answer record for the connection's next answer; false when memory is short.
static bool answer_new(conn* c, int head_only, int keep) {
    c->ans = static_cast<answer*>(malloc(sizeof(answer)));
    if (c->ans) answer_init(c->ans, head_only, keep);
    return c->ans != nullptr;
}

// A head refused before it could be parsed (a NUL in it, or past the size limit): what was
// received is dropped and the refusal answered, then the close.
static void refuse_head(conn_set* L, conn* c, int bad, long long now) {
    keep_input(c, nullptr, 0);
    if (!answer_new(c, 0, 0)) return conn_close(L, c);
    answer_bad(L, c, bad, now);
}

// Holds the n bytes at base (a whole head, parsed into *rq, and part of its body) in the
// connection's input with room for need, keeps the request, and waits in C_BODY for the rest.
__attribute__((cold)) static void await_body(conn_set* L, conn* c, http_req* rq, char* base,
                                             size_t n, size_t at, size_t need, long long now) {
    http_req* kept = static_cast<http_req*>(malloc(sizeof(http_req)));
    if (kept && (c->in != base || c->cap < need + 1)) {
        char* b = static_cast<char*>(malloc(need + 1));
        if (b) {
            memcpy(b, base, n);
            req_rebase(rq, base, n, b);
            free(c->in);
            c->in = b;
            c->cap = need + 1;
        } else {
            free(kept);
            kept = nullptr;
        }
    }
    if (!kept) {
        req_free(rq);
        return conn_close(L, c);
    }
    *kept = *rq;  // the joined values go with it
    c->req = kept;
    c->head_at = at;
    c->have = n;
    c->need = need;
    enter(L, c, C_BODY, now);
}

// The request whose head ends at offset at of the n bytes at base has no answer yet: every byte
// (the head as it came, its body, what follows) is kept as the connection's input, and it waits
// in C_PENDING until an answer arrived since asked, or, when its answer waits for the loop's
// own work (again), on the ready list for the next turn; then it is asked again from its head.
__attribute__((cold)) static void await_answer(conn_set* L, conn* c, char* base, size_t n,
                                               size_t at, unsigned asked, bool again,
                                               long long now) {
    c->ticket = again ? c->ans->ticket : 0;
    answer_drop(c);
    // The head as it came: the parser wrote a NUL over each field line's CR, or over the
    // first of its value's trailing blanks, and serve_head over the head's last CR.
    for (size_t i = 0; i <= at; ++i)
        if (base[i] == 0) base[i] = i + 1 < n && base[i + 1] == '\n' ? '\r' : ' ';
    if (!keep_input(c, base, n)) return conn_close(L, c);
    c->waited = asked;
    // The loop's next turn comes at once while a connection is ready, and the others' events
    // are served before it: the work goes on a slice a turn, and nothing waits on a timer.
    enter(L, c, again ? C_READY : C_PENDING, now);
}

// The address the connection came in on, as a URL's host and port join it, into out, and the
// address it came from as text into peer, a link-local one with the zone of the interface it
// came in on (an event subscription's callback must name that address).
__attribute__((cold)) static void local_authority(const conn* c, char* out, char* peer) {
    served_addr sa;
    int port = 0;
    out[0] = 0;
    peer[0] = 0;
    if (plat_sock_local(c->s, &sa.a, &port, sa.ifname) != 0) return;
    sbuf_scope b;
    sb_host_port(&b.b, &sa, port);
    if (!b.b.failed && b.b.n < LOCAL_AUTHORITY_BYTES) memcpy(out, sb_str(&b.b), b.b.n + 1);
    if (plat_sock_peer(c->s, &sa.a, &port) != 0) return;
    char text[ADDR_TEXT_BYTES];
    addr_text(&sa, text);
    size_t n = strlen(text);
    if (n < LOCAL_AUTHORITY_BYTES) memcpy(peer, text, n + 1);
}

// The interim answer a client that sent "Expect: 100-continue" may wait for before its body
// (RFC 9110 section 10.1.1), for a body the connection is to read while it is not all here,
// over HTTP/1.1 alone. One send: on a socket with no answer in flight its 25 bytes are taken
// whole; none taken leaves the client to send after its own wait, as it does without one;
// false when some but not all were taken (nothing could finish them), so the connection closes.
__attribute__((cold)) static bool send_continue(const conn* c, const http_req* rq) {
    if (rq->minor != 1 || !token_list_has(rq->hdr[H_EXPECT], "100-continue")) return true;
    static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    long k = plat_send2(c->s, CONTINUE, sizeof CONTINUE - 1, nullptr, 0, 0);
    return k == PLAT_IO_AGAIN || k == (long)(sizeof CONTINUE - 1);
}

// Answers the request *rq (parse_head's rc and *bad) whose head ends at offset at of the n
// bytes at base and whose body, body bytes, follows it; the bytes after both are kept as
// pending input.
static void answer_request(conn_set* L, conn* c, http_req* rq, int rc, int bad, char* base,
                           size_t n, size_t at, size_t body, long long now) {
    if (body) {
        rq->body = base + at + 4;
        rq->body_n = body;
    }
    // The last request a connection takes is told so, so the client opens a new one instead
    // of sending into the close.
    rq->conn_last = c->reqs + 1 >= CONN_MAX_REQUESTS;
    bool made = answer_new(c, 0, 0);
    unsigned asked = node_answer_gen();  // an answer arriving from now on is not missed
    if (made && rc > 0) dispatch(rq, c->ans, L->files, c->ticket);
    req_free(rq);
    if (made && (c->ans->pending || c->ans->again))
        return await_answer(L, c, base, n, at, asked, c->ans->again != 0, now);
    c->ticket = 0;
    size_t used = at + 4 + body;
    if (!made || !keep_input(c, base + used, n - used)) return conn_close(L, c);
    if (rc < 0) return answer_bad(L, c, bad, now);
    write_turn(L, c, now);
}

// One request whose head ends at offset at of the n bytes at base: parsed once, then answered,
// or kept while the body it announced is on its way.
static void serve_head(conn_set* L, conn* c, char* base, size_t n, size_t at, long long now) {
    // Only the head's own bytes: a NUL in a body or a later request is not this request's.
    if (memchr(base, 0, at)) return refuse_head(L, c, 400, now);
    base[at] = 0;
    http_req rq;
    int bad = 0;
    int rc = parse_head(base, at, &rq, &bad);
    size_t body = 0;
    // The media server's answers, and a file's that names its subtitle, carry URLs at the
    // address the request came in on.
    if (rc > 0 && (dispatch_prepare(&rq, &body) || rq.hdr[H_SEC_GET_CAPTION]))
        local_authority(c, rq.local, rq.peer);
    if (body > n - at - 4) {
        if (!send_continue(c, &rq)) {
            req_free(&rq);
            return conn_close(L, c);
        }
        return await_body(L, c, &rq, base, n, at, at + 4 + body, now);
    }
    answer_request(L, c, &rq, rc, bad, base, n, at, body, now);
}

// One receive for a connection waiting for a body, no more than the body's rest: a request
// pipelined after it stays in the socket until its turn.
__attribute__((cold)) static void body_turn(conn_set* L, conn* c, long long now) {
    long k = plat_recv(c->s, c->in + c->have, c->need - c->have);
    if (k == PLAT_IO_AGAIN) return;
    if (k <= 0) return conn_close(L, c);
    c->have += (size_t)k;
    if (c->have < c->need) return;
    http_req* rq = c->req;  // the connection's no more: answer_request releases what it holds
    size_t at = c->head_at;
    c->req = nullptr;
    c->need = 0;
    answer_request(L, c, rq, 1, 0, c->in, c->have, at, c->have - at - 4, now);
    free(rq);
}

// One receive for a connection waiting for a head, and what it completes.
static void read_turn(conn_set* L, conn* c, long long now) {
    char* base = c->in ? c->in : L->scratch;
    size_t before = c->in ? c->have : 0;
    if (c->in && c->have + 1 >= c->cap && c->cap < HEAD_MAX_BYTES + 1) {
        size_t cap = c->cap * 2 > HEAD_MAX_BYTES + 1 ? HEAD_MAX_BYTES + 1 : c->cap * 2;
        char* b = static_cast<char*>(realloc(c->in, cap));
        if (!b) return conn_close(L, c);
        c->in = base = b;
        c->cap = cap;
    }
    // An input block kept from a request with a body may be larger: a head still gets no more.
    size_t held = c->in && c->cap - 1 < HEAD_MAX_BYTES ? c->cap - 1 : (size_t)HEAD_MAX_BYTES;
    size_t room = held - before;
    long k = plat_recv(c->s, base + before, room);
    if (k == PLAT_IO_AGAIN) return;
    if (k <= 0) return conn_close(L, c);
    size_t n = before + (size_t)k;
    if (before == 0) enter(L, c, C_HEAD, now);  // a head's time counts from its first byte
    idle_unlink(L, c);                           // a request is in progress
    long at = head_find_end(base, before > 3 ? before - 3 : 0, n);
    if (at >= 0) return serve_head(L, c, base, n, (size_t)at, now);
    // No end yet: every byte held belongs to the head. A bare LF or CR is refused at once: the
    // head it is in would be refused whole, and one whose lines end in LF alone never ends.
    if (memchr(base + before, 0, (size_t)k)) return refuse_head(L, c, 400, now);
    if (head_bare_break(base, before ? before - 1 : 0, n) >= 0) return refuse_head(L, c, 400, now);
    if (n >= HEAD_MAX_BYTES) return refuse_head(L, c, 431, now);
    if (base == L->scratch && !keep_input(c, base, n)) return conn_close(L, c);
    if (base != L->scratch) c->have = n;
}

// Drops what the peer sent, then closes once the peer has acknowledged every byte sent to it:
// no answer is lost to a reset, and a peer that keeps sending holds no place for long.
static void drain_turn(conn_set* L, conn* c) {
    for (int i = 0;; ++i) {
        if (i == DRAIN_READS_PER_TURN) return;  // more may be waiting: the next turn
        long k = plat_recv(c->s, L->scratch, HEAD_MAX_BYTES);
        if (k == PLAT_IO_AGAIN) break;
        if (k <= 0) return conn_close(L, c);
    }
    if (plat_sock_unsent(c->s) == 0) conn_close(L, c);
}

static void on_event(conn_set* L, conn* c, long long now) {
    switch (c->state) {
    case C_HEAD:
        return read_turn(L, c, now);
    case C_READY:
        return;  // the buffered request is served first, later in this turn of the loop
    case C_BODY:
        return body_turn(L, c, now);
    case C_WRITE:
    case C_CLOSING:
        return write_turn(L, c, now);
    case C_DRAIN:
        return drain_turn(L, c);
    case C_PENDING:
        return;  // nothing is watched; the answer, the deadline or the stop ends the wait
    }
}

// ---------------------------------------------------------------------------------------
// The set

// A connection accepted with every place taken and none idle: told the server is busy, then
// closed once that has left, its request read and dropped meanwhile (a close with it unread
// would send a reset in place of the answer).
static void refuse_busy(conn_set* L, conn* c, long long now) {
    if (!answer_new(c, 0, 0)) return conn_close(L, c);
    answer_text(c->ans, 503, "busy\n");
    write_turn(L, c, now);
}

// Makes room at the cap: the connection idle longest is closed, unless its request has just
// come (unread, it would be lost to a reset): that one is served instead and the next longest
// idle tried. False when none could give way.
static bool make_room(conn_set* L, long long now) {
    for (int tries = 0; tries < 8 && L->idle_first; ++tries) {
        conn* v = L->idle_first;
        long long closes = L->closes;
        read_turn(L, v, now);
        if (L->closes != closes) return true;  // it had ended: its place is free
        if (v->idle) {
            conn_close(L, v);
            return true;
        }
    }
    return false;
}

int conns_init(conn_set* L, std::atomic<int>* open) {
    L->open = open;
    L->load.store(0);
    L->nidle.store(0);
    L->poller = plat_poller_new();
    L->scratch = static_cast<char*>(malloc(HEAD_MAX_BYTES + 1));
    L->idle_oldest.store(NONE_IDLE);
    L->files = node_table_new();  // without it every file is opened anew, which serves as well
    if (!L->poller || !L->scratch) {
        node_table_free(L->files);
        plat_poller_free(L->poller);
        free(L->scratch);
        return -1;
    }
    return 0;
}

void conns_free(conn_set* L) {
    while (L->all) conn_close(L, L->all);
    node_table_free(L->files);
    plat_poller_free(L->poller);
    free(L->scratch);
    free(L->copy);
}

void conn_take(conn_set* L, sock_t s, int at_cap, long long now) {
    conn* c = static_cast<conn*>(calloc(1, sizeof(conn)));
    if (!c || plat_poller_add(L->poller, s, PLAT_EV_READ, c) != 0) {
        free(c);
        plat_sock_close(s);
        L->load.fetch_sub(1);
        L->open->fetch_sub(1);
        return;
    }
    plat_sock_nodelay(s);
    c->s = s;
    c->want = PLAT_EV_READ;  // as the poller was given it
    c->next = L->all;
    if (L->all) L->all->prev = c;
    L->all = c;
    // Every place taken: the connection idle longest makes room, or this one is refused (its
    // first state is then the one the refusal's write enters).
    if (at_cap && !make_room(L, now)) return refuse_busy(L, c, now);
    enter(L, c, C_HEAD, now);  // connected, no byte yet: idle from now
}

void conns_turn(conn_set* L, long long now) {
    node_table_turn(L->files);  // what the files' paths name is looked at afresh
    node_table_sweep(L->files);  // a removed root's files let go at once
    dispatch_turn();
    if (L->npending == 0) return;
    unsigned arrived = node_answer_gen();
    if (arrived == L->answers_seen) return;
    L->answers_seen = arrived;
    for (conn* c = L->all; c; c = c->next)  // answers came: the requests that waited ask again
        if (c->state == C_PENDING && c->waited != arrived) enter(L, c, C_READY, now);
}

void conns_event(conn_set* L, void* tag, long long now) {
    on_event(L, static_cast<conn*>(tag), now);
}

// Serves the connections that were on the ready list when the turn began, oldest first; one
// that is ready again after its answer waits for the next turn.
void conns_serve_ready(conn_set* L, long long now) {
    for (int n = L->nready; n > 0 && L->ready; --n) {
        conn* c = L->ready;
        enter(L, c, C_HEAD, now);  // off the list
        long at = head_find_end(c->in, 0, c->have);
        if (at >= 0) serve_head(L, c, c->in, c->have, (size_t)at, now);
    }
}

// Connections past their deadline end; draining ones close as soon as the peer has all.
int conns_sweep(conn_set* L, long long now) {
    for (conn* c = L->all; c;) {
        conn* next = c->next;
        if (now >= c->deadline) conn_close(L, c);
        else if (c->state == C_DRAIN) drain_turn(L, c);
        c = next;
    }
    const int kept = dispatch_tick(now);  // the roots are looked at every turn (conns_turn)
    return kept || L->all != nullptr;
}

void conns_end(conn_set* L) {
    while (L->all) conn_close(L, L->all);
    node_table_free(L->files);  // the loop's files are let go as it ends
    L->files = nullptr;
    dispatch_tick(-1);
}

void conn_set_send_timeout_ms(int ms) {
    send_timeout_ms.store(ms > 0 ? ms : SEND_TIMEOUT_MS_DEFAULT);
}

void conn_set_idle_ms(int ms) { idle_ms.store(ms > 0 ? ms : IDLE_MAX_MS); }
