// server: configuration and the one-time server set-up, the root management exports, and
// (below them) the HTTP side: request reader, response writer, file and listing delivery,
// connection loop and the listener with its worker pool.
#include "internal.h"
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

// ---------------------------------------------------------------------------------------
// Configuration

tovls_cfg cfg = {"127.0.0.1", 3321, 4, "TOVL", 0, ""};

// require_key and server_key are written by the host while workers read them: the pair is
// written and copied under this lock, so a reader sees the old or the new pair, never a mix.
static plat_mutex cfg_key_lock;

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
// on a peer that stopped reading. Set when a worker takes a socket, cleared before it closes.
static sock_t q_active[WORKERS_MAX];

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    plat_mutex_init(&q_lock);
    plat_cond_init(&q_cond);
    plat_mutex_init(&cfg_key_lock);
    for (sock_t& a : q_active) a = -1;
}

void srv_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, srv_init_objects);  // exactly once, also under a race
}

void cfg_key_snapshot(int* require_key, char* key, size_t keyn) {
    srv_init_once();
    lock_scope hold(&cfg_key_lock);
    *require_key = cfg.require_key;
    snprintf(key, keyn, "%s", cfg.server_key);
}

// atol as the C library reads it, then tested as an unsigned quantity so negatives fail.
static unsigned long read_num(const char* v) { return (unsigned long)atol(v); }

static int config_bind_ip(const char* value) {
    if (!value || !*value) {
        snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", "127.0.0.1");
        return 0;
    }
    unsigned q[4];
    char tail;
    int got = sscanf(value, "%u.%u.%u.%u%c", &q[0], &q[1], &q[2], &q[3], &tail);
    bool ok = got == 4 && q[0] <= 255 && q[1] <= 255 && q[2] <= 255 && q[3] <= 255;
    if (ok) {
        bool any = (q[0] | q[1] | q[2] | q[3]) == 0;
        bool bcast = q[0] == 255 && q[1] == 255 && q[2] == 255 && q[3] == 255;
        bool mcast = (q[0] & 0xF0u) == 0xE0u;
        ok = !any && !bcast && !mcast;
    }
    if (!ok) {
        set_error(-1, "bind_ip must be an IPv4 literal of one interface "
                      "(not 0.0.0.0/multicast/broadcast)");
        return -1;
    }
    snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", value);
    return 0;
}

static int config_port(const char* value) {
    if (!value || !*value) { cfg.port = 3321; return 0; }
    unsigned long p = read_num(value);
    if (p >= 65536) { set_error(-1, "port 0..65535"); return -1; }
    cfg.port = (int)p;
    return 0;
}

static int config_threads(const char* value) {
    if (!value || !*value) { cfg.threads = 4; return 0; }
    unsigned long t = read_num(value);
    if (t < 1 || t > WORKERS_MAX) { set_error(-1, "threads 1..16"); return -1; }
    cfg.threads = (int)t;
    return 0;
}

static int config_require_key(const char* value) {
    int v = 0;
    if (value && *value) {
        unsigned long r = read_num(value);
        if (r > 1) { set_error(-1, "require_key 0|1"); return -1; }
        v = (int)r;
    }
    lock_scope hold(&cfg_key_lock);
    __atomic_store_n(&cfg.require_key, v, __ATOMIC_RELEASE);  // also read without the lock
    return 0;
}

static int config_server_key(const char* value) {
    if (!value || strlen(value) >= sizeof cfg.server_key) {
        set_error(-1, "server_key 1..127 chars");
        return -1;
    }
    lock_scope hold(&cfg_key_lock);
    snprintf(cfg.server_key, sizeof cfg.server_key, "%s", value);
    return 0;
}

extern "C" TOVLS_API int tovls_config(const char* key, const char* value) {
    set_ok();
    srv_init_once();
    if (!key || !*key) { set_error(-1, "key required"); return -1; }
    if (strcmp(key, "bind_ip") == 0) return config_bind_ip(value);
    if (strcmp(key, "port") == 0) return config_port(value);
    if (strcmp(key, "threads") == 0) return config_threads(value);
    if (strcmp(key, "server_name") == 0) {
        snprintf(cfg.server_name, sizeof cfg.server_name, "%s", (value && *value) ? value : "TOVL");
        return 0;
    }
    if (strcmp(key, "require_key") == 0) return config_require_key(value);
    if (strcmp(key, "server_key") == 0) return config_server_key(value);
    set_error(-1, "unknown key");
    return -1;
}

extern "C" TOVLS_API const char* tovls_version(void) {
    set_ok();
    return "1.0.0";
}

// ---------------------------------------------------------------------------------------
// Root management exports

#define ROOTS_JSON_BYTES 393216
#define ROOTS_JSON_SOFT_LIMIT 393120  // no further root starts past this length
static char s_out[ROOTS_JSON_BYTES];

extern "C" TOVLS_API int tovls_add_root(const char* name, const char* path) {
    set_ok();
    struct roots* R = roots_get();
    srv_init_once();
    int rc = roots_add(R, name, path);
    if (rc != 0) return rc;
    poll_changes_once();
    set_ok();  // the add succeeded whatever the watcher's pass met on its way
    return 0;
}

extern "C" TOVLS_API int tovls_remove_root(const char* name) {
    set_ok();
    struct roots* R = roots_get();
    srv_init_once();
    return roots_remove(R, name);
}

extern "C" TOVLS_API int tovls_root_count(void) {
    set_ok();
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    return R->n;
}

extern "C" TOVLS_API const char* tovls_roots_json(void) {
    set_ok();
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    size_t len = 0;
    s_out[len++] = '[';
    sbuf one;
    sb_init(&one);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        if (i > 0 && len >= ROOTS_JSON_SOFT_LIMIT) break;
        one.n = 0;
        one.failed = 0;
        sb_printf(&one, "%s{\"name\":\"%s\",\"path\":\"", i ? "," : "", R->root[i].name);
        sb_json_str(&one, R->root[i].path);
        sb_printf(&one, "\",\"kind\":\"%s\"}", R->root[i].is_file ? "file" : "folder");
        // A root whose object would not fit whole is left out with every root after it.
        if (one.failed || len + one.n + 2 > ROOTS_JSON_BYTES) break;
        memcpy(s_out + len, one.s, one.n);
        len += one.n;
    }
    sb_free(&one);
    s_out[len++] = ']';
    s_out[len] = 0;
    return s_out;
}

// ---------------------------------------------------------------------------------------
// HTTP side

#define ROOTNAME_BYTES 160         // the first path segment: at most 159 bytes
#define REL_BYTES 1900             // the rest of the path: at most 1899 bytes

// Send time-out of every accepted connection, in milliseconds.
static std::atomic<int> send_timeout_ms{SEND_TIMEOUT_MS_DEFAULT};

struct sbuf_scope {  // releases the builder when the block ends
    sbuf b;
    sbuf_scope() { sb_init(&b); }
    ~sbuf_scope() { sb_free(&b); }
    sbuf_scope(const sbuf_scope&) = delete;
    sbuf_scope& operator=(const sbuf_scope&) = delete;
};

// ---------------------------------------------------------------------------------------
// Request reader

// Offset of the first CR LF CR LF that starts in b[from, n), or -1.
static long find_blank_line(const char* b, size_t from, size_t n) {
    size_t i = from;
    while (i + 4 <= n) {
        const char* p = static_cast<const char*>(memchr(b + i, '\r', n - 3 - i));
        if (!p) return -1;
        i = (size_t)(p - b);
        if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return (long)i;
        ++i;
    }
    return -1;
}

// End of the line that starts at p: its CR LF, or end when the text has none.
static char* line_end(char* p, char* end) {
    for (char* q = p; q + 1 < end; ++q) {
        q = static_cast<char*>(memchr(q, '\r', (size_t)(end - q - 1)));
        if (!q) break;
        if (q[1] == '\n') return q;
    }
    return end;
}

static int head_bad(int* bad, int code) {
    *bad = code;
    return -1;
}

int parse_head(char* buf, size_t len, http_req* r, int* bad) {
    memset(r, 0, sizeof *r);
    char* end = buf + len;
    char* eol = line_end(buf, end);
    char* sp1 = static_cast<char*>(memchr(buf, ' ', (size_t)(eol - buf)));
    if (!sp1) return head_bad(bad, 400);
    char* sp2 = static_cast<char*>(memchr(sp1 + 1, ' ', (size_t)(eol - sp1 - 1)));
    if (!sp2) return head_bad(bad, 400);
    size_t mlen = (size_t)(sp1 - buf);
    size_t tlen = (size_t)(sp2 - sp1 - 1);
    if (mlen > METHOD_MAX_BYTES) return head_bad(bad, 400);
    if (tlen > TARGET_MAX_BYTES) return head_bad(bad, 400);
    const char* ver = sp2 + 1;
    if (eol - ver != 8 || memcmp(ver, "HTTP/1.", 7) != 0 || (ver[7] != '1' && ver[7] != '0'))
        return head_bad(bad, 505);
    r->minor = ver[7] - '0';
    memcpy(r->method, buf, mlen);

    // Header lines: only Range and Authorization are kept, the last of each name winning.
    char* p = (eol < end) ? eol + 2 : end;
    while (p < end) {
        char* e = line_end(p, end);
        char* colon = static_cast<char*>(memchr(p, ':', (size_t)(e - p)));
        if (colon) {
            *colon = 0;
            char* v = colon + 1;
            while (v < e && (*v == ' ' || *v == '\t')) ++v;
            char* ve = e;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
            *ve = 0;  // over the CR, the cut's NUL, or trailing blanks
            char** keep = str_ieq(p, "Range") ? &r->range
                          : str_ieq(p, "Authorization") ? &r->auth : nullptr;
            if (keep) {
                free(*keep);
                *keep = x_strdup(v);  // NULL when memory is short: the value is then absent
            }
        }
        p = (e < end) ? e + 2 : end;
    }

    const char* tgt = sp1 + 1;
    const char* q = static_cast<const char*>(memchr(tgt, '?', tlen));
    size_t plen = q ? (size_t)(q - tgt) : tlen;
    if (q) {
        size_t qlen = tlen - plen - 1;
        if (qlen > QUERY_MAX_BYTES) return head_bad(bad, 400);
        memcpy(r->query, q + 1, qlen);
    }
    memcpy(r->rawpath, tgt, plen);
    size_t dlen = 0;
    if (url_decode(r->rawpath, r->path, sizeof r->path, 0, &dlen) != 0) return head_bad(bad, 400);
    if (dlen != strlen(r->path)) return head_bad(bad, 400);  // %00 in the target
    return 1;
}

int read_request(sock_t s, conn_in* in, http_req* r, int* bad) {
    memset(r, 0, sizeof *r);
    int idle_ms = 0;
    size_t searched = 0;  // bytes already known to hold no blank line
    for (;;) {
        // Bytes left over from the previous head count first: a pipelined request.
        long at = find_blank_line(in->buf, searched > 3 ? searched - 3 : 0, in->have);
        if (at >= 0) {
            size_t used = (size_t)at + 4;
            in->buf[at] = 0;
            int rc = parse_head(in->buf, (size_t)at, r, bad);
            size_t rest = in->have - used;
            if (rest) memmove(in->buf, in->buf + used, rest);
            in->have = rest;
            return rc;
        }
        searched = in->have;
        if (in->have >= HEAD_MAX_BYTES) return head_bad(bad, 431);
        bool silent = false;
        ssize_t k = -1;
        if (in->recv_waits) {
            // The socket's receive time-out is one wait slice: the receive is the wait, so a
            // request that is on its way costs one call instead of a poll and a receive.
            k = recv(s, in->buf + in->have, HEAD_MAX_BYTES - in->have, 0);
            silent = k < 0 && (plat_sock_errno() == EAGAIN || plat_sock_errno() == EWOULDBLOCK);
        } else {
            int w = plat_poll1(s, 1, WAIT_SLICE_MS);
            if (w < 0) return 0;
            silent = w == 0;
            if (!silent) k = recv(s, in->buf + in->have, HEAD_MAX_BYTES - in->have, 0);
        }
        if (silent) {
            // Silent slices add up over the whole head, whether or not bytes came between.
            idle_ms += WAIT_SLICE_MS;
            if (idle_ms >= IDLE_MAX_MS || srv_stopping()) return 0;
            continue;
        }
        if (k <= 0) return 0;
        if (memchr(in->buf + in->have, 0, (size_t)k)) return head_bad(bad, 400);
        in->have += (size_t)k;
    }
}

const char* req_hdr(const http_req* r, const char* name) {
    if (!r || !name) return nullptr;
    if (str_ieq(name, "Range")) return r->range;
    if (str_ieq(name, "Authorization")) return r->auth;
    return nullptr;
}

void req_free(http_req* r) {
    free(r->range);
    free(r->auth);
    r->range = nullptr;
    r->auth = nullptr;
}

// ---------------------------------------------------------------------------------------
// Response writer and byte ranges

static const char* const DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int send_all(sock_t s, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;  // also a send time-out: the peer stopped reading
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

// send_all of a then b, in one call when the socket takes both: a head and its body leave
// together without being copied into one buffer first.
static int send_two(sock_t s, const char* a, size_t an, const char* b, size_t bn) {
    while (an > 0) {
        struct iovec v[2];
        v[0].iov_base = const_cast<char*>(a);
        v[0].iov_len = an;
        v[1].iov_base = const_cast<char*>(b);
        v[1].iov_len = bn;
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = v;
        m.msg_iovlen = bn > 0 ? 2 : 1;
        ssize_t k = sendmsg(s, &m, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        if ((size_t)k < an) {
            a += k;
            an -= (size_t)k;
            continue;
        }
        size_t past = (size_t)k - an;  // bytes of b that went with the rest of a
        an = 0;
        b += past;
        bn -= past;
    }
    return send_all(s, b, bn);
}

// Decimal digits of v appended to b.
static void sb_put_dec(sbuf* b, long long v) {
    char d[24];
    size_t i = sizeof d;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        d[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) d[--i] = '-';
    sb_putn(b, d + i, sizeof d - i);
}

// The first lines every head starts with: status line, server token, date.
static void sb_head_start(sbuf* b, int code, const char* reason) {
    sb_putn(b, "HTTP/1.1 ", 9);
    sb_put_dec(b, code);
    sb_putc(b, ' ');
    sb_puts(b, reason);
    sb_puts(b, "\r\nSERVER: " SERVER_TOKEN "\r\nDATE: ");
    sb_puts(b, date_now());
    sb_putn(b, "\r\n", 2);
}

// The answer when a head or page could not be built whole: made of fixed pieces only, and
// the connection closes after it. Always -1.
static int respond_500(sock_t s, int head_only) {
    const char* date = date_now();
    char h[512];
    int k = snprintf(h, sizeof h,
                     "HTTP/1.1 500 Internal Server Error\r\nSERVER: %s\r\nDATE: %s\r\n"
                     "Content-Length: 6\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\n"
                     "Connection: close\r\n\r\n%s",
                     SERVER_TOKEN, date, head_only ? "" : "error\n");
    if (k > 0 && (size_t)k < sizeof h) send_all(s, h, (size_t)k);
    return -1;
}

int respond(sock_t s, int code, const char* reason, const char* ctype, const char* body,
            size_t bn, const char* extra, int head_only, int keep) {
    sbuf_scope h;
    sb_head_start(&h.b, code, reason);
    sb_putn(&h.b, "Content-Length: ", 16);
    sb_put_dec(&h.b, (long long)bn);
    sb_putn(&h.b, "\r\n", 2);
    if (ctype) {
        sb_putn(&h.b, "Content-Type: ", 14);
        sb_puts(&h.b, ctype);
        sb_putn(&h.b, "\r\n", 2);
    }
    sb_puts(&h.b, "Accept-Ranges: bytes\r\n");
    sb_puts(&h.b, extra);
    sb_puts(&h.b, keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    if (h.b.failed) return respond_500(s, head_only);
    // Head and body leave in one call, the body sent from where it lies.
    bool with_body = !head_only && bn > 0 && body;
    return send_two(s, h.b.s, h.b.n, with_body ? body : nullptr, with_body ? bn : 0);
}

int respond_json(sbuf* body, sock_t s, int head, int keep) {
    if (body->failed) return respond_500(s, head);
    return respond(s, 200, "OK", "application/json", sb_str(body), body->n, nullptr, head, keep);
}

// The date text changes once a second: each thread formats it when the second has moved on.
struct date_text {
    long long sec;  // the second the text shows; -1 before the first use
    char text[64];
};
static thread_local date_text t_date = {-1, {0}};

const char* date_now(void) {
    long long now = plat_wall_s();
    if (now != t_date.sec) {
        http_date(t_date.text, sizeof t_date.text);
        t_date.sec = now;
    }
    return t_date.text;
}

void http_date(char* out, size_t outn) {
    struct tm tm;
    plat_gmtime(plat_wall_s(), &tm);
    // Fixed English names: the C library's would follow the host's locale.
    snprintf(out, outn, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[(unsigned)tm.tm_wday % 7],
             tm.tm_mday, MONTH_NAMES[(unsigned)tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
}

// One range (the text after "bytes=") against size bytes; *a and *b are written only where the
// result says so.
static int parse_one_range(const char* set, long long size, long long* a, long long* b) {
    if (size <= 0) {
        *a = -1;
        return 416;
    }
    char* end = nullptr;
    if (set[0] == '-') {  // suffix: the last N bytes
        if (!set[1]) return -1;
        long long n = strtoll(set + 1, &end, 10);
        if (*end) return -1;
        if (n <= 0) return 416;
        *a = n <= size ? size - n : 0;
        *b = size - 1;
        return 0;
    }
    long long f = strtoll(set, &end, 10);
    if (end == set || *end != '-') return -1;
    const char* lp = end + 1;
    long long l = -1;  // open
    if (*lp) {
        l = strtoll(lp, &end, 10);
        if (*end) return -1;
    }
    if (f < 0 || l < -1) return -1;
    if (f >= size) {
        *a = -1;
        return 416;
    }
    if (l == -1 || l >= size) l = size - 1;
    if (l < f) return 416;
    *a = f;
    *b = l;
    return 0;
}

extern "C" TOVLS_API int tovls_parse_range(const char* hdr, long long size, long long* a,
                                           long long* b, int* partial) {
    set_ok();
    long long first = 0, last = 0;
    if (partial) *partial = 0;
    if (a) *a = 0;
    if (b) *b = 0;
    if (!hdr || !*hdr) return 1;
    const char* set = str_iprefix(hdr, "bytes=");
    if (!set) return -1;
    int rc;
    const char* comma = strchr(set, ',');
    if (comma) {  // only the first range of a list is served
        char one[64];
        size_t k = (size_t)(comma - set);
        if (k > sizeof one - 1) k = sizeof one - 1;
        memcpy(one, set, k);
        one[k] = 0;
        rc = parse_one_range(one, size, &first, &last);
        if (rc == 0 && partial) *partial = 1;
    } else {
        rc = parse_one_range(set, size, &first, &last);
    }
    if (a) *a = first;
    if (b) *b = last;
    return rc;
}

// ---------------------------------------------------------------------------------------
// Listing and file delivery

static int respond_text(sock_t s, int code, const char* reason, const char* body, int head,
                        int keep) {
    return respond(s, code, reason, "text/plain", body, strlen(body), nullptr, head, keep);
}

static int not_found(sock_t s, int head, int keep) {
    return respond_text(s, 404, "Not Found", "not found\n", head, keep);
}

static bool key_eq(const char* k, size_t kn, const char* key) {
    for (size_t i = 0; i < kn; ++i) {
        char x = k[i], y = key[i];
        if (!y) return false;
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return key[kn] == 0;
}

// Decodes the value text v[0, n) as url_decode does a whole text.
static int decode_value(const char* v, size_t n, char* out, size_t outn) {
    if ((n + 2) / 3 >= outn) return -1;  // even all-escapes would not fit
    char tmp[1536];
    if (n < sizeof tmp) {
        memcpy(tmp, v, n);
        tmp[n] = 0;
        return url_decode(tmp, out, outn, 1, nullptr);
    }
    char* big = static_cast<char*>(malloc(n + 1));
    if (!big) return -1;
    memcpy(big, v, n);
    big[n] = 0;
    int rc = url_decode(big, out, outn, 1, nullptr);
    free(big);
    return rc;
}

int query_val(const char* query, const char* key, char* out, size_t outn) {
    if (!query || !*query || !key || !out || outn == 0) return -1;
    const char* p = query;
    for (;;) {
        const char* amp = strchr(p, '&');
        const char* eq = strchr(p, '=');
        if (eq && (!amp || eq < amp) && key_eq(p, (size_t)(eq - p), key)) {
            const char* v = eq + 1;
            size_t vn = amp ? (size_t)(amp - v) : strlen(v);
            return decode_value(v, vn, out, outn);
        }
        if (!amp || !amp[1]) return -1;
        p = amp + 1;
    }
}

// A decimal query value as an int, or dflt when the key is absent or its value too long.
static int query_int(const char* query, const char* key, int dflt) {
    char v[24];
    if (query_val(query, key, v, sizeof v) != 0) return dflt;
    long long x = strtoll(v, nullptr, 10);
    if (x > INT_MAX) return INT_MAX;
    if (x < INT_MIN) return INT_MIN;
    return (int)x;
}

static int serve_folder(sock_t s, const http_req* rq, const char* fs, const char* rootname,
                        const char* rel, int head, int keep) {
    char fmt[16];
    bool want_json = query_val(rq->query, "format", fmt, sizeof fmt) == 0 && str_ieq(fmt, "json");
    tovls_dent* e = nullptr;
    int n = 0, trunc = 0;
    if (list_dir(fs, &e, &n, &trunc) != 0) return not_found(s, head, keep);
    sbuf_scope body;
    if (want_json)
        render_json(&body.b, e, n, query_int(rq->query, "cursor", 0),
                    query_int(rq->query, "limit", JSON_PAGE_MAX_ITEMS));
    else
        render_html(&body.b, rootname, rel, e, n, trunc);
    free_dents(e, n);
    if (want_json) return respond_json(&body.b, s, head, keep);
    if (body.b.failed) return respond_500(s, head);
    return respond(s, 200, "OK", "text/html; charset=utf-8", sb_str(&body.b), body.b.n, nullptr,
                   head, keep);
}

// Sends the head h, then `left` bytes of f from pos. The head shares its send with the first
// bytes of the file. 0, or -1 when the connection must close: a failed send, a stop, or a
// file that gave fewer bytes than the head announced.
static int stream_file(sock_t s, const sbuf* h, plat_file* f, long long pos, long long left,
                       char* chunk) {
    size_t held = 0;
    if (left > 0 && h->n <= CHUNK_BYTES / 2) {
        memcpy(chunk, h->s, h->n);
        held = h->n;
    } else if (send_all(s, h->s, h->n) != 0) {
        return -1;
    }
    while (left > 0) {
        if (srv_stopping()) return -1;
        size_t room = CHUNK_BYTES - held;
        size_t want = (long long)room < left ? room : (size_t)left;
        long long got = plat_fread_at(f, pos, chunk + held, want);
        if (got <= 0) {  // the file shrank or a read failed: end the body short
            if (held) send_all(s, chunk, held);
            return -1;
        }
        if (send_all(s, chunk, held + (size_t)got) != 0) return -1;
        held = 0;
        pos += got;
        left -= got;
    }
    return 0;
}

static int serve_file(sock_t s, const http_req* rq, const char* fs, long long size,
                      long long mtime, int head, int keep, char* chunk, plat_file* held) {
    const char* slash = strrchr(fs, '/');
    const char* name = slash ? slash + 1 : fs;
    char mime[128];
    mime_lookup(name, mime, sizeof mime);
    // What was resolved, not a link swapped in since: the file resolution held, or the one at
    // the canonical path reached through no link.
    file_scope f(held ? plat_fopen_held(held) : plat_fopen_canonical(fs));
    if (!f.f) return not_found(s, head, keep);
    long long a = 0, b = 0;
    int partial = 0;
    int rr = tovls_parse_range(req_hdr(rq, "Range"), size, &a, &b, &partial);
    if (rr == 416 || rr < 0) {
        char cr[96];
        snprintf(cr, sizeof cr, "Content-Range: bytes */%lld\r\n", size);
        return respond(s, 416, "Range Not Satisfiable", "text/plain", nullptr, 0, cr, head, keep);
    }
    int code = rr == 0 ? 206 : 200;
    if (rr != 0) {
        a = 0;
        b = size - 1;
    }
    if (size <= 0) {
        a = 0;
        b = -1;
    }
    long long len = b - a + 1;
    sbuf_scope h;
    sb_head_start(&h.b, code, code == 206 ? "Partial Content" : "OK");
    sb_putn(&h.b, "Content-Type: ", 14);
    sb_puts(&h.b, mime);
    sb_putn(&h.b, "\r\nContent-Length: ", 18);
    sb_put_dec(&h.b, len);
    sb_puts(&h.b, "\r\nAccept-Ranges: bytes\r\n");
    if (code == 206) {
        sb_puts(&h.b, "Content-Range: bytes ");
        sb_put_dec(&h.b, a);
        sb_putc(&h.b, '-');
        sb_put_dec(&h.b, b);
        sb_putc(&h.b, '/');
        sb_put_dec(&h.b, size);
        sb_putn(&h.b, "\r\n", 2);
    }
    sb_puts(&h.b, "Last-Modified: ");
    sb_put_dec(&h.b, mtime);
    sb_putn(&h.b, "\r\n", 2);
    sb_puts(&h.b, keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    if (h.b.failed) return respond_500(s, head);
    return stream_file(s, &h.b, f.f, a, head ? 0 : len, chunk);
}

int serve_listing(sock_t s, const http_req* rq, const char* rootname, const char* rel, int head,
                  int keep, char* chunk) {
    char fs[FS_PATH_BYTES];
    int is_dir = 0;
    long long size = 0, mtime = 0;
    plat_file* held = nullptr;
    int rc = resolve_request_held(rootname, rel, fs, sizeof fs, &is_dir, &size, &mtime, &held);
    if (rc < 0) return respond_text(s, 500, "Internal Server Error", "error\n", head, keep);
    if (rc != 0) return not_found(s, head, keep);  // 400 and 404 look the same to the client
    if (is_dir) return serve_folder(s, rq, fs, rootname, rel, head, keep);
    return serve_file(s, rq, fs, size, mtime, head, keep, chunk, held);
}

// ---------------------------------------------------------------------------------------
// Connection loop, dispatch and API

int auth_ok(const http_req* rq) {
    // With no key required no key is compared: the pair need not be copied under its lock.
    if (__atomic_load_n(&cfg.require_key, __ATOMIC_ACQUIRE) == 0) return 1;
    int required = 0;
    char key[sizeof cfg.server_key];
    cfg_key_snapshot(&required, key, sizeof key);
    if (!required) return 1;
    const char* given = str_iprefix(req_hdr(rq, "Authorization"), "Bearer ");
    if (!given || !key[0]) return 0;  // an empty key never matches
    return const_time_eq(given, strlen(given), key, strlen(key));
}

int serve_api(sock_t s, const http_req* rq, int head, int keep) {
    const char* name = rq->path + 5;  // past "/api/"
    if (str_ieq(name, "ping")) return respond_text(s, 200, "OK", "i am ok!", head, keep);
    if (str_ieq(name, "version")) return respond_text(s, 200, "OK", "3.1.0.0", head, keep);
    if (!str_ieq(name, "folders")) return not_found(s, head, keep);
    sbuf_scope b;
    sb_putc(&b.b, '{');
    {
        struct roots* R = roots_get();
        lock_scope hold(&R->lock);
        for (int i = 0; i < R->n; ++i) {
            if (i) sb_putc(&b.b, ',');
            sb_printf(&b.b, "\"%s\":\"\"", R->root[i].name);  // root names need no escaping
        }
    }
    sb_putc(&b.b, '}');
    return respond_json(&b.b, s, head, keep);
}

int handle(sock_t s, http_req* rq, int keep, char* chunk) {
    int head = strcmp(rq->method, "HEAD") == 0;
    if (!auth_ok(rq))
        return respond_text(s, 401, "Unauthorized", "unauthorized\n", head, keep);
    if (!head && strcmp(rq->method, "GET") != 0)
        return respond(s, 405, "Method Not Allowed", nullptr, nullptr, 0, "Allow: GET, HEAD\r\n",
                       0, keep);
    if (str_iprefix(rq->path, "/api/")) return serve_api(s, rq, head, keep);
    const char* p = rq->path;
    if (p[0] != '/' || p[1] == 0) return not_found(s, head, keep);
    const char* seg = p + 1;
    const char* slash = strchr(seg, '/');
    size_t nlen = slash ? (size_t)(slash - seg) : strlen(seg);
    if (nlen >= ROOTNAME_BYTES) return not_found(s, head, keep);
    char rootname[ROOTNAME_BYTES];
    memcpy(rootname, seg, nlen);
    rootname[nlen] = 0;
    const char* from = slash ? slash + 1 : "";
    size_t rlen = strlen(from);
    if (rlen >= REL_BYTES) return respond_text(s, 400, "Bad Request", "bad request\n", head, keep);
    char rel[REL_BYTES];
    memcpy(rel, from, rlen + 1);
    if (rlen && rel[rlen - 1] == '/') rel[rlen - 1] = 0;  // one slash only: a// stays a/
    return serve_listing(s, rq, rootname, rel, head, keep, chunk);
}

// Clears the socket's worker slot, then closes it: a stop never touches a closed number.
static void conn_close(sock_t s) {
    srv_init_once();
    {
        lock_scope hold(&q_lock);
        for (sock_t& a : q_active) {
            if (a == s) {
                a = -1;
                break;
            }
        }
    }
    plat_sock_close(s);
}

void serve_conn(sock_t s, conn_in* in, char* chunk) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int ms = send_timeout_ms.load();
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct timeval slice;
    slice.tv_sec = WAIT_SLICE_MS / 1000;
    slice.tv_usec = (WAIT_SLICE_MS % 1000) * 1000;
    in->recv_waits = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 ? 1 : 0;
    in->have = 0;
    http_req rq;
    for (int reqs = 0; reqs < CONN_MAX_REQUESTS;) {
        int bad = 0;
        int rc = read_request(s, in, &rq, &bad);
        if (rc == 0) break;
        if (rc < 0) {
            if (bad != 431 && bad != 505) bad = 400;
            const char* reason = bad == 431   ? "Request Header Fields Too Large"
                                 : bad == 505 ? "HTTP Version Not Supported"
                                              : "Bad Request";
            respond(s, bad, reason, nullptr, nullptr, 0, nullptr, 0, 0);
            req_free(&rq);
            break;
        }
        int keep = rq.minor == 1 ? 1 : 0;
        int hr = handle(s, &rq, keep, chunk);
        req_free(&rq);
        if (!keep || hr != 0) break;
        ++reqs;
    }
    conn_close(s);
}

int srv_stopping(void) { return G.stopping.load() ? 1 : 0; }

void srv_set_send_timeout_ms(int ms) { send_timeout_ms.store(ms > 0 ? ms : SEND_TIMEOUT_MS_DEFAULT); }

// ---------------------------------------------------------------------------------------
// Listener, worker pool and lifecycle

static void* worker_main(void*) {
    // Each worker owns its head buffer and streaming buffer for its lifetime.
    conn_in in;
    in.buf = static_cast<char*>(malloc(HEAD_MAX_BYTES + 1));
    in.have = 0;
    in.recv_waits = 0;
    char* chunk = static_cast<char*>(malloc(CHUNK_BYTES));
    bool ready = in.buf && chunk;
    for (;;) {
        sock_t s = -1;
        {
            lock_scope hold(&q_lock);
            while (q_len == 0 && G.running) plat_cond_wait_ms(&q_cond, &q_lock, 200);
            if (!G.running) break;  // queued connections are left for the stop to close
            s = q_items[q_head];
            q_head = (q_head + 1) % QUEUE_MAX;
            --q_len;
            for (sock_t& a : q_active) {
                if (a < 0) {
                    a = s;
                    break;
                }
            }
        }
        if (ready)
            serve_conn(s, &in, chunk);
        else
            conn_close(s);  // no buffers: nothing can be served
    }
    free(chunk);
    free(in.buf);
    return nullptr;
}

static void* accept_main(void*) {
    while (G.running) {
        if (plat_poll1(G.listen_sock, 1, 100) <= 0) continue;
        sock_t c = accept(G.listen_sock, nullptr, nullptr);
        if (c < 0) {
            plat_poll1(-1, 1, 10);  // a short pause, so a persistent failure does not spin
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
        if (!queued) {
            respond(c, 503, "Service Unavailable", "text/plain", "busy\n", 5, nullptr, 0, 0);
            plat_sock_close(c);
        }
    }
    return nullptr;
}

static void start_abandon(void) {
    lock_scope hold(&G.lock);
    G.starting = 0;
}

static int start_fail_socket(int code) {
    plat_sock_close(G.listen_sock);
    G.listen_sock = -1;
    start_abandon();
    return code;
}

extern "C" TOVLS_API int tovls_start(void) {
    set_ok();
    srv_init_once();
    {
        lock_scope hold(&G.lock);
        if (G.running || G.starting) {
            set_error(-2, "already running");
            return -2;
        }
        G.starting = 1;
    }
    plat_net_init();
    G.listen_sock = socket(AF_INET, SOCK_STREAM, 0);
    if (G.listen_sock < 0) {
        int err = plat_sock_errno();
        G.listen_sock = -1;
        start_abandon();
        set_error(-3, "socket() failed (errno %d)", err);
        return -3;
    }
    int one = 1;
    setsockopt(G.listen_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    unsigned q[4];
    if (sscanf(cfg.bind_ip, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]) < 4) {
        set_error(-1, "bad bind_ip");
        return start_fail_socket(-1);
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)(cfg.port & 0xFFFF));
    addr.sin_addr.s_addr =
        htonl(((q[0] & 255u) << 24) | ((q[1] & 255u) << 16) | ((q[2] & 255u) << 8) | (q[3] & 255u));
    if (bind(G.listen_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(G.listen_sock, QUEUE_MAX) != 0) {
        int err = plat_sock_errno();
        set_error(-3, "bind/listen %s:%d failed (errno %d)", cfg.bind_ip, cfg.port, err);
        return start_fail_socket(-3);
    }
    G.port = cfg.port;
    sockaddr_in bound;
    socklen_t blen = sizeof bound;
    if (getsockname(G.listen_sock, reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
        G.port = ntohs(bound.sin_port);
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
            if (plat_thread_start(&G.workers[G.nworkers], worker_main, nullptr) == 0) ++G.nworkers;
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
    set_error(-5, "thread start failed");
    return -5;
}

extern "C" TOVLS_API void tovls_stop(void) {
    set_ok();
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
        for (sock_t a : q_active)
            if (a >= 0) shutdown(a, SHUT_RDWR);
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

extern "C" TOVLS_API int tovls_is_running(void) {
    set_ok();
    srv_init_once();
    return G.running.load();
}

extern "C" TOVLS_API int tovls_port(void) {
    set_ok();
    srv_init_once();
    return G.running.load() ? G.port : 0;
}
