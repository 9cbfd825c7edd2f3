// conn: each worker's event loop. A connection is a small record: its socket, the bytes of a
// head in progress (held only while there are some), the answer being written (only while
// one is), a deadline and a state. The loop's only wait is the poller; every socket call
// returns at once. Leans on plat_net for sockets and the poller, plat for the clock, locks
// and files, http_parse for heads, dispatch and response for the answers.
#include "conn.h"
#include "dispatch.h"
#include "plat.h"
#include <cstdlib>
#include <cstring>

#define SWEEP_MS 100               // how often deadlines are looked at
#define IN_FIRST_BYTES 2048        // a connection's head buffer at first; doubles up to the limit
#define EVENTS_MAX 256
#define FILE_PIECES_PER_TURN 4     // then the other connections of the loop have their turn
#define PIECE_BYTES 65536          // the most of a body made in pieces that is made at once
#define QUEUE_FIRST 64

static std::atomic<int> send_timeout_ms{SEND_TIMEOUT_MS_DEFAULT};
static std::atomic<int> idle_ms{IDLE_MAX_MS};
static std::atomic<int> use_sendfile{1};

enum conn_state {
    C_READ,    // waiting for (the rest of) a head
    C_WRITE,   // an answer is being written
    C_DRAIN,   // sending side shut: unread input is read and dropped until the close
};

struct conn {
    sock_t s;
    conn_state state;
    char* in;            // bytes received and not yet parsed; NULL while there are none
    size_t have;         // bytes held in in
    size_t cap;          // size of in
    answer* ans;         // the answer being written; NULL otherwise
    long long deadline;  // monotonic ms at which the current wait ends the connection
    int reqs;            // requests answered
    int closing;         // 1: the connection ends after the current answer
    int want;            // what the poller watches the socket for
    size_t drained;      // bytes dropped while draining
    int on_ready;        // 1 while on the ready list
    conn* prev;          // the loop's list of connections
    conn* next;
    conn* rnext;         // the ready list: a whole head is buffered and waits its turn
};

struct conn_loop {
    plat_poller* poller;
    const std::atomic<int>* stop;
    std::atomic<int>* open;
    std::atomic<int> load;  // connections owned and queued
    conn* all;
    conn* ready;
    conn* ready_tail;
    char* scratch;          // HEAD_MAX_BYTES + 1: receives for connections that hold nothing
    char* chunk;            // CHUNK_BYTES for files the kernel cannot send; on first need
    plat_mutex q_lock;      // guards q, qn and qcap
    sock_t* q;              // connections handed over by the listener, not yet taken
    int qn;
    int qcap;
};

// ---------------------------------------------------------------------------------------
// Writing an answer

// Advances the answer by k bytes of its file.
static void file_advance(answer* a, long k) {
    a->file_off += k;
    a->file_left -= k;
}

answer_step answer_write(sock_t s, answer* a, char** chunk) {
    size_t mem = a->head_n + (a->body ? a->body_n : 0);
    bool file_follows = (a->file && a->file_left > 0) || a->src.read;
    while (a->sent < mem) {
        const char* p;
        size_t pn;
        const char* q = nullptr;
        size_t qn = 0;
        if (a->sent < a->head_n) {
            p = a->head + a->sent;
            pn = a->head_n - a->sent;
            q = a->body;
            qn = a->body ? a->body_n : 0;
        } else {
            size_t off = a->sent - a->head_n;
            p = a->body + off;
            pn = a->body_n - off;
        }
        long k = plat_send2(s, p, pn, q, qn, file_follows ? 1 : 0);
        if (k == PLAT_IO_AGAIN) return ANSWER_AGAIN;
        if (k <= 0) return ANSWER_FAILED;
        a->sent += (size_t)k;
    }
    for (int piece = 0; a->file && a->file_left > 0; ++piece) {
        if (piece == FILE_PIECES_PER_TURN) return ANSWER_AGAIN;
        size_t want = a->file_left < CHUNK_BYTES ? (size_t)a->file_left : (size_t)CHUNK_BYTES;
        long k;
        if (!a->file_by_copy && use_sendfile.load()) {
            k = plat_sendfile(s, plat_file_fd(a->file), a->file_off, want);
            if (k == PLAT_IO_UNSUPPORTED) {
                a->file_by_copy = 1;
                continue;
            }
            if (k == 0) return ANSWER_FAILED;  // the file shrank: the body ends short
        } else {
            if (!*chunk) *chunk = static_cast<char*>(malloc(CHUNK_BYTES));
            if (!*chunk) return ANSWER_FAILED;
            long long got = plat_fread_at(a->file, a->file_off, *chunk, want);
            if (got <= 0) return ANSWER_FAILED;  // shrank, or a read failed
            k = plat_send2(s, *chunk, (size_t)got, nullptr, 0, 0);
        }
        if (k == PLAT_IO_AGAIN) return ANSWER_AGAIN;
        if (k < 0) return ANSWER_FAILED;
        file_advance(a, k);
    }
    for (int piece = 0; a->src.read && (a->src_left > 0 || a->piece_off < a->piece_n); ++piece) {
        if (piece == FILE_PIECES_PER_TURN) return ANSWER_AGAIN;
        if (a->piece_off == a->piece_n) {  // the next piece, made now
            if (!a->piece) a->piece = static_cast<char*>(malloc(PIECE_BYTES));
            if (!a->piece) return ANSWER_FAILED;
            size_t want = a->src_left < PIECE_BYTES ? (size_t)a->src_left : (size_t)PIECE_BYTES;
            size_t got = a->src.read(a->src.st, a->piece, want);
            if (got == 0 || got > want) return ANSWER_FAILED;  // fewer bytes than announced
            a->piece_n = got;
            a->piece_off = 0;
            a->src_left -= (long long)got;
        }
        long k = plat_send2(s, a->piece + a->piece_off, a->piece_n - a->piece_off, nullptr, 0,
                            a->src_left > 0 ? 1 : 0);
        if (k == PLAT_IO_AGAIN) return ANSWER_AGAIN;
        if (k <= 0) return ANSWER_FAILED;
        a->piece_off += (size_t)k;
    }
    return ANSWER_DONE;
}

// ---------------------------------------------------------------------------------------
// Connections

// A fresh empty answer record, or NULL when memory is short.
static answer* answer_new(void) {
    answer* a = static_cast<answer*>(malloc(sizeof(answer)));
    if (a) answer_init(a);
    return a;
}

// Releases the connection's answer record and what it holds.
static void answer_drop(conn* c) {
    if (!c->ans) return;
    answer_free(c->ans);
    free(c->ans);
    c->ans = nullptr;
}

static void set_want(conn_loop* L, conn* c, int want) {
    if (c->want == want) return;
    if (plat_poller_mod(L->poller, c->s, want, c) == 0) c->want = want;
}

static void conn_close(conn_loop* L, conn* c) {
    plat_poller_del(L->poller, c->s);
    plat_sock_close(c->s);
    free(c->in);
    answer_drop(c);
    if (c->prev) c->prev->next = c->next; else L->all = c->next;
    if (c->next) c->next->prev = c->prev;
    if (c->on_ready) {  // off the ready list too
        conn** pp = &L->ready;
        conn* last = nullptr;
        while (*pp && *pp != c) {
            last = *pp;
            pp = &(*pp)->rnext;
        }
        if (*pp) *pp = c->rnext;
        if (L->ready_tail == c) L->ready_tail = last;
    }
    free(c);
    L->load.fetch_sub(1);
    L->open->fetch_sub(1);
}

static void push_ready(conn_loop* L, conn* c) {
    if (c->on_ready) return;
    c->on_ready = 1;
    c->rnext = nullptr;
    if (L->ready_tail) L->ready_tail->rnext = c; else L->ready = c;
    L->ready_tail = c;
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

// The sending side is shut and unread input is dropped for a while, so the answers already
// sent reach the peer before the close (a close with unread input sends a reset).
static void begin_drain(conn_loop* L, conn* c, long long now) {
    plat_sock_shutdown_write(c->s);
    keep_input(c, nullptr, 0);
    c->state = C_DRAIN;
    c->drained = 0;
    c->deadline = now + DRAIN_MAX_MS;
    set_want(L, c, PLAT_EV_READ);
}

static void write_turn(conn_loop* L, conn* c, long long now);

static void start_answer(conn_loop* L, conn* c, long long now) {
    c->state = C_WRITE;
    c->deadline = now + send_timeout_ms.load();
    write_turn(L, c, now);
}

// Answers a head that could not be parsed or was too large, then closes.
static void answer_bad(conn_loop* L, conn* c, int bad, long long now) {
    if (bad != 431 && bad != 505) bad = 400;
    const char* reason = bad == 431   ? "Request Header Fields Too Large"
                         : bad == 505 ? "HTTP Version Not Supported"
                                      : "Bad Request";
    dispatch_cors(c->ans);
    answer_simple(c->ans, bad, reason, nullptr, nullptr, 0, nullptr, 0, 0);
    c->closing = 1;
    start_answer(L, c, now);
}

// A head refused before it could be parsed (a NUL in it, or past the size limit): what was
// received is dropped and the refusal answered, then the close.
static void refuse_head(conn_loop* L, conn* c, int bad, long long now) {
    keep_input(c, nullptr, 0);
    if (!(c->ans = answer_new())) return conn_close(L, c);
    answer_bad(L, c, bad, now);
}

// One request whose head ends at offset at of the n bytes at base: parsed, the rest kept as
// pending input, answered.
static void serve_head(conn_loop* L, conn* c, char* base, size_t n, size_t at, long long now) {
    if (!(c->ans = answer_new())) return conn_close(L, c);
    base[at] = 0;
    http_req rq;
    int bad = 0;
    int rc = parse_head(base, at, &rq, &bad);
    if (!keep_input(c, base + at + 4, n - at - 4)) {
        req_free(&rq);
        return conn_close(L, c);
    }
    if (rc < 0) {
        req_free(&rq);
        return answer_bad(L, c, bad, now);
    }
    // Bytes a request announces after its head are never read as the next request: the
    // answer closes the connection, and the drain drops them. The last request a connection
    // takes is told so too, so the client opens a new one instead of sending into the close.
    int keep = rq.minor == 1 && !rq.body_announced && c->reqs + 1 < CONN_MAX_REQUESTS ? 1 : 0;
    dispatch(&rq, keep, c->ans);
    req_free(&rq);
    c->closing = !keep || c->ans->close_after;
    start_answer(L, c, now);
}

// After an answer: the next request, if one is buffered, waits its turn on the ready list.
static void await_request(conn_loop* L, conn* c, long long now) {
    c->state = C_READ;
    c->deadline = now + idle_ms.load();
    if (c->have == 0) keep_input(c, nullptr, 0);  // nothing held while the connection idles
    else if (head_find_end(c->in, 0, c->have) >= 0) push_ready(L, c);
    set_want(L, c, PLAT_EV_READ);
}

static void write_turn(conn_loop* L, conn* c, long long now) {
    size_t sent = c->ans->sent;
    long long left = c->ans->file_left;
    long long made = c->ans->src_left;
    size_t piece_off = c->ans->piece_off;
    answer_step st = answer_write(c->s, c->ans, &L->chunk);
    if (c->ans->sent != sent || c->ans->file_left != left || c->ans->src_left != made ||
        c->ans->piece_off != piece_off)
        c->deadline = now + send_timeout_ms.load();  // progress: the time-out starts again
    if (st == ANSWER_AGAIN) return set_want(L, c, PLAT_EV_WRITE);
    answer_drop(c);
    if (st == ANSWER_FAILED) return conn_close(L, c);
    c->reqs += 1;
    if (c->closing) return begin_drain(L, c, now);
    await_request(L, c, now);
}

// One receive for a connection waiting for a head, and what it completes.
static void read_turn(conn_loop* L, conn* c, long long now) {
    char* base = c->in ? c->in : L->scratch;
    size_t before = c->in ? c->have : 0;
    if (c->in && c->have + 1 >= c->cap && c->cap < HEAD_MAX_BYTES + 1) {
        size_t cap = c->cap * 2 > HEAD_MAX_BYTES + 1 ? HEAD_MAX_BYTES + 1 : c->cap * 2;
        char* b = static_cast<char*>(realloc(c->in, cap));
        if (!b) return conn_close(L, c);
        c->in = base = b;
        c->cap = cap;
    }
    size_t room = (c->in ? c->cap - 1 : (size_t)HEAD_MAX_BYTES) - before;
    long k = plat_recv(c->s, base + before, room);
    if (k == PLAT_IO_AGAIN) return;
    if (k <= 0) return conn_close(L, c);
    size_t n = before + (size_t)k;
    if (before == 0) c->deadline = now + idle_ms.load();  // a head from its first byte
    if (memchr(base + before, 0, (size_t)k)) return refuse_head(L, c, 400, now);
    long at = head_find_end(base, before > 3 ? before - 3 : 0, n);
    if (at >= 0) return serve_head(L, c, base, n, (size_t)at, now);
    if (n >= HEAD_MAX_BYTES) return refuse_head(L, c, 431, now);
    if (base == L->scratch && !keep_input(c, base, n)) return conn_close(L, c);
    if (base != L->scratch) c->have = n;
}

static void drain_turn(conn_loop* L, conn* c) {
    long k = plat_recv(c->s, L->scratch, HEAD_MAX_BYTES);
    if (k == PLAT_IO_AGAIN) return;
    if (k <= 0) return conn_close(L, c);
    c->drained += (size_t)k;
    if (c->drained >= DRAIN_MAX_BYTES) conn_close(L, c);
}

static void on_event(conn_loop* L, conn* c, long long now) {
    switch (c->state) {
    case C_READ:
        if (!c->on_ready) read_turn(L, c, now);  // a buffered request is served first
        break;
    case C_WRITE:
        write_turn(L, c, now);
        break;
    case C_DRAIN:
        drain_turn(L, c);
        break;
    }
}

// ---------------------------------------------------------------------------------------
// The loop

static void take_handed(conn_loop* L, long long now) {
    sock_t got[QUEUE_FIRST];
    for (;;) {
        int n = 0;
        {
            lock_scope hold(&L->q_lock);
            while (n < QUEUE_FIRST && L->qn > 0) got[n++] = L->q[--L->qn];
        }
        if (n == 0) return;
        for (int i = 0; i < n; ++i) {
            conn* c = static_cast<conn*>(calloc(1, sizeof(conn)));
            if (!c || plat_poller_add(L->poller, got[i], PLAT_EV_READ, c) != 0) {
                free(c);
                plat_sock_close(got[i]);
                L->load.fetch_sub(1);
                L->open->fetch_sub(1);
                continue;
            }
            plat_sock_nodelay(got[i]);
            c->s = got[i];
            c->state = C_READ;
            c->want = PLAT_EV_READ;
            c->deadline = now + idle_ms.load();
            c->next = L->all;
            if (L->all) L->all->prev = c;
            L->all = c;
        }
    }
}

static void sweep(conn_loop* L, long long now) {
    for (conn* c = L->all; c;) {
        conn* next = c->next;
        if (now >= c->deadline) conn_close(L, c);
        c = next;
    }
}

static void serve_ready(conn_loop* L, long long now) {
    conn* list = L->ready;
    L->ready = L->ready_tail = nullptr;
    while (list) {
        conn* c = list;
        list = c->rnext;
        c->on_ready = 0;
        c->rnext = nullptr;
        long at = head_find_end(c->in, 0, c->have);
        if (c->state == C_READ && at >= 0) serve_head(L, c, c->in, c->have, (size_t)at, now);
    }
}

conn_loop* loop_new(const std::atomic<int>* stop, std::atomic<int>* open) {
    conn_loop* L = static_cast<conn_loop*>(calloc(1, sizeof(conn_loop)));
    if (!L) return nullptr;
    L->stop = stop;
    L->open = open;
    L->load.store(0);
    L->poller = plat_poller_new();
    L->scratch = static_cast<char*>(malloc(HEAD_MAX_BYTES + 1));
    L->qcap = QUEUE_FIRST;
    L->q = static_cast<sock_t*>(malloc(sizeof(sock_t) * (size_t)L->qcap));
    if (!L->poller || !L->scratch || !L->q) {
        plat_poller_free(L->poller);
        free(L->scratch);
        free(L->q);
        free(L);
        return nullptr;
    }
    plat_mutex_init(&L->q_lock);
    return L;
}

void loop_free(conn_loop* L) {
    if (!L) return;
    while (L->all) conn_close(L, L->all);
    for (int i = 0; i < L->qn; ++i) {
        plat_sock_close(L->q[i]);
        L->open->fetch_sub(1);
    }
    plat_poller_free(L->poller);
    free(L->scratch);
    free(L->chunk);
    free(L->q);
    free(L);
}

int loop_hand(conn_loop* L, sock_t s) {
    bool first;  // the queue was empty: the loop may be waiting and must be woken
    {
        lock_scope hold(&L->q_lock);
        first = L->qn == 0;
        if (L->qn == L->qcap) {
            int cap = L->qcap * 2;
            sock_t* q = static_cast<sock_t*>(realloc(L->q, sizeof(sock_t) * (size_t)cap));
            if (!q) return -1;
            L->q = q;
            L->qcap = cap;
        }
        L->q[L->qn++] = s;
        L->load.fetch_add(1);
    }
    // A queue that held some already has its wake pending: the loop takes them all at once.
    if (first) plat_poller_wake(L->poller);
    return 0;
}

int loop_load(const conn_loop* L) { return L->load.load(); }

void loop_wake(conn_loop* L) { plat_poller_wake(L->poller); }

void loop_run(conn_loop* L) {
    plat_event ev[EVENTS_MAX];
    long long next_sweep = plat_mono_ms() + SWEEP_MS;
    while (!L->stop->load()) {
        long long now = plat_mono_ms();
        int timeout = L->ready ? 0 : (int)(next_sweep > now ? next_sweep - now : 0);
        int n = plat_poller_wait(L->poller, ev, EVENTS_MAX, timeout);
        if (n < 0) plat_sleep_ms(10);  // the wait itself failed: try again shortly
        now = plat_mono_ms();
        for (int i = 0; i < n; ++i) on_event(L, static_cast<conn*>(ev[i].tag), now);
        if (L->ready) serve_ready(L, now);
        take_handed(L, now);
        if (now >= next_sweep) {
            sweep(L, now);
            dispatch_tick(now);
            next_sweep = now + SWEEP_MS;
        }
    }
    while (L->all) conn_close(L, L->all);
    dispatch_tick(-1);
}

void conn_set_send_timeout_ms(int ms) {
    send_timeout_ms.store(ms > 0 ? ms : SEND_TIMEOUT_MS_DEFAULT);
}

void conn_set_idle_ms(int ms) { idle_ms.store(ms > 0 ? ms : IDLE_MAX_MS); }

void conn_set_sendfile(int on) { use_sendfile.store(on ? 1 : 0); }
