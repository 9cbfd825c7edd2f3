// fuzz_head: the request head parser, and the connection loop fed the way a client feeds it.
// parse_head runs on the raw input and is checked against a small model of the request line and
// the two kept headers. Then the input is cut into receives, written into a socket pair whose
// other end is handed to a running connection loop, and every answer is read back: pipelined
// heads, heads split across receives, the size limit and the closing rules all run, and each
// answer's status and framing are checked against the model of the head it answers.
#include "fuzz_util.h"
#include "loop.h"
#include "http_parse.h"
#include "text.h"
#include "tovls.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static int s_passfd = -1;  // rides along with every receive so the kernel keeps them apart

static void fail(const char* what) {
    fprintf(stderr, "fuzz_head: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

// One receive's bytes as its own segment: a stream socket glues queued segments together on
// receive, except that it stops after a segment that carries descriptors.
static bool send_segment(int s, const char* p, size_t n) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    struct iovec io = {const_cast<char*>(p), n};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    alignas(struct cmsghdr) char cb[CMSG_SPACE(sizeof(int))];
    memset(cb, 0, sizeof cb);
    if (s_passfd >= 0) {
        m.msg_control = cb;
        m.msg_controllen = sizeof cb;
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &s_passfd, sizeof s_passfd);
    }
    return sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n;
}

// ---------------------------------------------------------------------------------------
// The model: what a head of these bytes (no NUL, blank line cut off) must parse to.

struct model_req {
    int rc, bad;
    std::string method, rawpath, query, path;
    int minor;
    bool has_range, has_auth;
    std::string range, auth;
    bool body;  // a Content-Length other than zeros, or any Transfer-Encoding
    bool close; // a Connection line holds the token close
};

// A line break other than CR LF in s: an LF without a CR before it, or a CR without an LF after
// it (a CR that ends s included when whole, since a head's text ends before its CR LF CR LF).
static bool bare_break(const std::string& s, bool whole) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
        if (s[i] == '\r' && (i + 1 < s.size() ? s[i + 1] != '\n' : whole)) return true;
    }
    return false;
}

static model_req model_head(const std::string& h) {
    model_req m;
    m.rc = -1;
    m.bad = 0;
    m.minor = -1;
    m.has_range = m.has_auth = false;
    m.body = false;
    m.close = false;
    if (bare_break(h, true)) { m.bad = 400; return m; }  // lines end in CR LF alone
    size_t eol = h.find("\r\n");
    std::string line = h.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) { m.bad = 400; return m; }
    m.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string ver = line.substr(sp2 + 1);
    if (m.method.size() > METHOD_MAX_BYTES || target.size() > TARGET_MAX_BYTES) {
        m.bad = 400;
        return m;
    }
    if (ver == "HTTP/1.1") m.minor = 1;
    else if (ver == "HTTP/1.0") m.minor = 0;
    else { m.bad = 505; return m; }
    size_t p = eol == std::string::npos ? h.size() : eol + 2;
    int hosts = 0, lengths = 0, codings = 0;
    while (p < h.size()) {
        size_t e = h.find("\r\n", p);
        if (e == std::string::npos) e = h.size();
        std::string l = h.substr(p, e - p);
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) { m.bad = 400; return m; }  // folded
        size_t colon = l.find(':');
        if (colon == std::string::npos) { m.bad = 400; return m; }  // a line is a field
        {
            std::string name = l.substr(0, colon);
            if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                m.bad = 400;
                return m;
            }
            if ((ieq(name, "Host") && hosts++) || (ieq(name, "Content-Length") && lengths++) ||
                (ieq(name, "Transfer-Encoding") && codings++)) {
                m.bad = 400;
                return m;
            }
            size_t vb = colon + 1, ve = l.size();
            while (vb < ve && (l[vb] == ' ' || l[vb] == '\t')) ++vb;
            while (ve > vb && (l[ve - 1] == ' ' || l[ve - 1] == '\t')) --ve;
            std::string v = l.substr(vb, ve - vb);
            if (ieq(name, "Transfer-Encoding")) m.body = true;
            if (ieq(name, "Content-Length") && (v.empty() || v.find_first_not_of('0') != std::string::npos))
                m.body = true;
            if (ieq(name, "Connection")) {
                for (size_t t = 0; t <= v.size();) {
                    size_t c = v.find(',', t);
                    if (c == std::string::npos) c = v.size();
                    size_t tb = t, te = c;
                    while (tb < te && (v[tb] == ' ' || v[tb] == '\t')) ++tb;
                    while (te > tb && (v[te - 1] == ' ' || v[te - 1] == '\t')) --te;
                    if (ieq(v.substr(tb, te - tb), "close")) m.close = true;
                    t = c + 1;
                }
            }
            if (ieq(name, "Range")) { m.has_range = true; m.range = v; }
            else if (ieq(name, "Authorization")) { m.has_auth = true; m.auth = v; }
        }
        p = e + 2;
    }
    if (m.minor == 1 && !hosts) { m.bad = 400; return m; }
    size_t q = target.find('?');
    m.rawpath = target.substr(0, q);
    if (q != std::string::npos) {
        m.query = target.substr(q + 1);
        if (m.query.size() > QUERY_MAX_BYTES) { m.bad = 400; return m; }
    }
    for (size_t i = 0; i < m.rawpath.size();) {
        char c = m.rawpath[i];
        size_t step = 1;
        if (c == '%' && i + 2 < m.rawpath.size()) {
            int hi = hexv(m.rawpath[i + 1]), lo = hexv(m.rawpath[i + 2]);
            if (hi < 0 || lo < 0) { m.bad = 400; return m; }
            c = (char)(hi * 16 + lo);
            step = 3;
        }
        if (c == 0 || m.path.size() + 1 >= sizeof(http_req::path)) { m.bad = 400; return m; }
        m.path.push_back(c);
        i += step;
    }
    m.rc = 1;
    return m;
}

// ---------------------------------------------------------------------------------------
// Checks on one result

static void check_fields(const http_req& r) {
    CHECK(memchr(r.method, 0, sizeof r.method));
    CHECK(strlen(r.method) <= METHOD_MAX_BYTES);
    CHECK(memchr(r.rawpath, 0, sizeof r.rawpath));
    CHECK(memchr(r.query, 0, sizeof r.query));
    CHECK(memchr(r.path, 0, sizeof r.path));
    CHECK(strlen(r.query) <= QUERY_MAX_BYTES);
    CHECK(strlen(r.rawpath) + strlen(r.query) <= TARGET_MAX_BYTES);
    CHECK(strlen(r.path) < sizeof r.path);
    CHECK(!strchr(r.rawpath, '?'));
    CHECK(!strchr(r.method, ' ') && !strchr(r.rawpath, ' ') && !strchr(r.query, ' '));
    CHECK(r.minor == 0 || r.minor == 1);
    for (int f = 0; f < H_FIELDS; ++f) CHECK(!r.joined[f] || r.hdr[f] == r.joined[f]);
    // The path is the rawpath decoded, and nothing the decoder refused.
    char again[sizeof r.path];
    size_t dl = 0;
    CHECK(url_decode(r.rawpath, again, sizeof again, 0, &dl) == 0);
    CHECK(dl == strlen(again) && strcmp(again, r.path) == 0);
    for (const char* v : r.hdr) {
        if (!v || !*v) continue;
        size_t n = strlen(v);
        CHECK(v[0] != ' ' && v[0] != '\t' && v[n - 1] != ' ' && v[n - 1] != '\t');
        CHECK(!strstr(v, "\r\n"));
    }
}

static void check_model(const model_req& m, int rc, int bad, const http_req& r) {
    CHECK(rc == m.rc);
    if (rc < 0) { CHECK(bad == m.bad); return; }
    CHECK(m.method == r.method && m.rawpath == r.rawpath && m.query == r.query);
    CHECK(m.path == r.path && m.minor == r.minor);
    const char* range = r.hdr[H_RANGE];
    const char* auth = r.hdr[H_AUTHORIZATION];
    CHECK(m.has_range == (range != nullptr) && m.has_auth == (auth != nullptr));
    CHECK(!range || m.range == range);
    CHECK(!auth || m.auth == auth);
}

// parse_head on its own: the bytes the reader would hand it, blank line and NUL cut off.
static void run_parse_head(const std::string& all) {
    std::string h = all.substr(0, all.find('\0'));
    h = h.substr(0, h.find("\r\n\r\n"));
    char* buf = static_cast<char*>(malloc(h.size() + 1));
    if (!buf) return;
    memcpy(buf, h.data(), h.size());
    buf[h.size()] = 0;
    http_req r;
    int bad = 0;
    int rc = parse_head(buf, h.size(), &r, &bad);
    CHECK(rc == 1 || rc == -1);
    if (rc == 1) check_fields(r);
    else CHECK(bad == 400 || bad == 505);
    check_model(model_head(h), rc, bad, r);
    req_free(&r);
    free(buf);
}

// ---------------------------------------------------------------------------------------
// The connection loop on a socket pair

static std::atomic<int> s_stop{0};
static std::atomic<int> s_open{0};
static conn_loop* s_loop = nullptr;

static void* loop_main(void*) {
    loop_run(s_loop);
    return nullptr;
}

// One answer read off the client's end: its status, whether it says the connection closes, and
// its body skipped by its Content-Length (none for a HEAD request). False when the bytes from
// pos on are not a whole, well-formed answer.
static bool next_answer(const std::string& out, size_t* pos, bool head_only, int* status,
                        bool* closes) {
    size_t end = out.find("\r\n\r\n", *pos);
    if (end == std::string::npos) return false;
    std::string h = out.substr(*pos, end + 4 - *pos);
    CHECK(h.compare(0, 9, "HTTP/1.1 ") == 0 && h.size() > 12);
    *status = atoi(h.c_str() + 9);
    CHECK(*status >= 200 && *status <= 599);
    size_t cl = h.find("\r\nContent-Length: ");
    CHECK(cl != std::string::npos);
    long long len = atoll(h.c_str() + cl + 18);
    CHECK(len >= 0);
    *closes = h.find("\r\nConnection: close\r\n") != std::string::npos;
    CHECK(*closes || h.find("\r\nConnection: keep-alive\r\n") != std::string::npos);
    size_t body = head_only ? 0 : (size_t)len;
    if (out.size() - (end + 4) < body) return false;
    *pos = end + 4 + body;
    return true;
}

// Everything the loop sends until it closes; *clean is false when the end was a reset.
static std::string read_all(int fd, bool* clean) {
    std::string out;
    char buf[65536];
    *clean = false;
    for (int i = 0; i < 100000; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        int w = poll(&p, 1, 20000);
        if (w < 0 && errno == EINTR) continue;  // the fuzzer's own timer
        CHECK(w == 1);  // a loop that neither answers nor closes is a fault
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) { *clean = true; break; }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) break;
        out.append(buf, (size_t)k);
    }
    return out;
}

static void run_loop_input(const uint8_t* d, size_t n) {
    // d[0] low three bits: how many receive lengths follow; each length byte b gives b bytes
    // below 200 and (b - 200) * 700 bytes from 200 on, so small cuts and big ones both occur.
    size_t cuts = n ? (d[0] & 7) : 0;
    size_t ctl = n ? 1 + cuts : 0;
    if (ctl > n || !s_loop) return;
    std::string stream(reinterpret_cast<const char*>(d + ctl), n - ctl);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    size_t off = 0;
    bool whole = true;
    for (size_t i = 0; i < cuts && off < stream.size(); ++i) {
        size_t b = d[1 + i];
        size_t len = b < 200 ? b : (b - 200) * 700;
        if (len == 0) continue;
        if (len > stream.size() - off) len = stream.size() - off;
        whole = whole && send_segment(sv[0], stream.data() + off, len);
        off += len;
    }
    if (off < stream.size()) whole = whole && send_segment(sv[0], stream.data() + off, stream.size() - off);
    shutdown(sv[0], SHUT_WR);  // the loop meets the end of the stream, never a silent wait

    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL, 0) | O_NONBLOCK);
    s_open.fetch_add(1);
    if (loop_hand(s_loop, sv[1]) != 0) {
        s_open.fetch_sub(1);
        close(sv[0]);
        close(sv[1]);
        return;
    }
    bool clean = false;
    std::string out = read_all(sv[0], &clean);
    close(sv[0]);
    for (int i = 0; i < 20000 && s_open.load() != 0; ++i) usleep(100);  // the loop let go
    CHECK(s_open.load() == 0);

    if (!whole) {  // the loop saw an unknown prefix: only the first answer's start is known
        CHECK(out.empty() || out.compare(0, 9, "HTTP/1.1 ") == 0);
        return;
    }
    // The answers are fixed: heads follow one another, blank line to blank line, each answered
    // in turn until one closes the connection; a rest without a blank line ends quietly or, at
    // the size limit, with 431. A head that holds a NUL, or the start of one, is refused with
    // 400 and the close, so with a NUL in the stream that answer may come in place of any of
    // these.
    // A bare CR or LF is refused the same way, at once, wherever it comes.
    const bool nul = stream.find('\0') != std::string::npos || bare_break(stream, false);
    size_t pos = 0, at = 0;
    int answered = 0;
    for (;;) {
        if (at == out.size()) {
            size_t blank = stream.find("\r\n\r\n", pos);
            bool head_due = blank != std::string::npos && blank + 4 - pos <= HEAD_MAX_BYTES;
            // A clean end with no answer missing; with a NUL the 400 was due.
            if (clean) CHECK(!nul && !head_due && stream.size() - pos < HEAD_MAX_BYTES);
            break;
        }
        size_t blank = stream.find("\r\n\r\n", pos);
        bool head = blank != std::string::npos && blank + 4 - pos <= HEAD_MAX_BYTES;
        model_req m;
        if (head) m = model_head(stream.substr(pos, blank - pos));
        int status = 0;
        bool closes = false;
        bool head_only = head && m.rc == 1 && m.method == "HEAD";
        size_t from = at;
        if (!next_answer(out, &at, head_only, &status, &closes)) {
            // A reset may cut the last answer short; with a NUL, a 400 sent in place of a HEAD
            // answer has a body.
            at = from;
            if (nul && next_answer(out, &at, false, &status, &closes) && status == 400 && closes)
                break;
            CHECK(!clean);
            break;
        }
        ++answered;
        if (nul && status == 400 && closes) {
            CHECK(at == out.size());
            break;
        }
        if (head) {
            pos = blank + 4;
            if (m.rc < 0) {
                CHECK(status == m.bad && closes);
            } else {
                CHECK(stream.substr(0, pos).find('\0') == std::string::npos);
                CHECK(status != 431 && status != 505);
                // 403 is the Host check's answer, which closes; an announced body closes too.
                CHECK(closes == (m.minor == 0 || m.body || m.close || answered == CONN_MAX_REQUESTS ||
                                 status == 500 || status == 403));
            }
        } else {
            CHECK(stream.size() - pos >= HEAD_MAX_BYTES);
            CHECK(status == 431 && closes);
        }
        if (closes) {
            CHECK(at == out.size());  // nothing after the answer that closes
            break;
        }
    }
    CHECK(answered <= CONN_MAX_REQUESTS);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    s_passfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // One loop for the whole run, as a worker runs it; it ends with the process.
    s_loop = loop_new(&s_stop, &s_open);
    pthread_t t;
    if (s_loop && pthread_create(&t, nullptr, loop_main, nullptr) == 0) pthread_detach(t);
    else s_loop = nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    run_parse_head(std::string(reinterpret_cast<const char*>(d), n));
    run_loop_input(d, n);
    return 0;
}
