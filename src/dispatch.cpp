// dispatch: decides each request's answer. Leans on config for the key, roots for the /api/
// list and the page at /, resolve for the path, listing and playlist for folders, response for
// the answer records and http_parse for the request's fields.
#include "dispatch.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "config.h"
#include "dirread.h"
#include "listing.h"
#include "node.h"
#include "playlist.h"
#include "roots.h"
#include "text.h"
#include "upnp_route.h"
#include "zip.h"
#include <cstdio>
#include <cstring>

#define KEY_COOKIE "tovls_key"     // the cookie a right key parameter sets
// The pages this server makes: their own inline style, and nothing else loaded or run.
#define PAGE_CSP "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"

// The page a browser gets without the key: a form that sends it as the key parameter to the
// same address (an empty action), which then sets the cookie. Fixed text: it names nothing of
// the request.
static const char KEY_PAGE[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <meta name=\"color-scheme\" content=\"light dark\">\n"
    "  <title>Key needed</title>\n  <style>\n"
    "    :root { color-scheme: light dark; --fg: #1f1f1f; --bg: #ffffff; }\n"
    "    @media (prefers-color-scheme: dark) { :root { --fg: #e6e6e6; --bg: #121212; } }\n"
    "    body { margin: 0 auto; padding: 16px; max-width: 30em; color: var(--fg);"
    " background: var(--bg); font-family: \"Segoe UI\", system-ui, sans-serif;"
    " font-size: 16px; }\n"
    "    input, button { font: inherit; min-height: 44px; box-sizing: border-box; }\n"
    "    input { width: 100%; margin: 8px 0; }\n"
    "  </style>\n</head>\n<body>\n"
    "  <h1>Key needed</h1>\n"
    "  <form method=\"get\" action=\"\">\n"
    "    <label for=\"key\">This server asks for its key.</label>\n"
    "    <input id=\"key\" name=\"key\" type=\"password\" autocomplete=\"current-password\""
    " autofocus required>\n"
    "    <button type=\"submit\">Open</button>\n"
    "  </form>\n</body>\n</html>\n";

static void not_found(answer* a) { answer_text(a, 404, "not found\n"); }

// Out of descriptors or memory for a file or folder that may well be there, or the listings in
// flight at their budget: a client that saw 404 would drop it, so it is told to come back; the
// close gives a descriptor back at once.
static void busy(answer* a) {
    a->keep = 0;
    answer_simple(a, 503, "text/plain", "busy\n", 5, "Retry-After: 1\r\n");
}

// What a resolution or a folder's opening that failed with rc answers: busy() when it ran out
// of descriptors, 500 when memory for the page ran short, else 404.
static void not_opened(answer* a, int rc) {
    if (rc == TOVLS_EBUSY) return busy(a);
    if (rc == TOVLS_ENOMEM) return answer_500(a);
    not_found(a);
}

// 1 when the folder was asked for without its trailing slash ("/NAME", "/NAME/sub"): a client
// resolves the page's relative links against the folder's parent then. Judged on the target as
// sent, since that is what the client resolves against.
static int addressed_without_slash(const http_req* rq) {
    size_t n = strlen(rq->rawpath);
    return n == 0 || rq->rawpath[n - 1] != '/';
}

// The playlist of a folder's audio and video. At the address without the slash the entries
// lead through the folder's own name: the last segment of the target as sent, decoded (all of
// it for a target whose slashes are all encoded). key (or "") is the key the request gave as
// its parameter: a player keeps no cookie, so every entry carries it. 0, or TOVLS_ENOENT.
static int put_playlist(sbuf* b, const http_req* rq, const node* dir, const char* key,
                        const list_query* lq) {
    const char* slash = strrchr(rq->rawpath, '/');
    const char* last = slash ? slash + 1 : rq->rawpath;
    char folder[sizeof rq->path];
    bool named = addressed_without_slash(rq) &&
                 url_decode(last, folder, sizeof folder, 0, nullptr) == 0;
    return render_m3u(b, dir, named ? folder : nullptr, key, lq);
}

// 1 when the query text holds the parameter key (ASCII case ignored), whatever its value.
static bool has_param(const char* query, const char* key) {
    for (const char* p = query; *p;) {
        const char* end = strchr(p, '&');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        if (str_ieq_n(p, eq ? (size_t)(eq - p) : n, key)) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// The order and filter a listing's query asks for: sort (name, natural, modified, size), order
// (asc, desc) and q (the text names must hold), letter case of the first two ignored. false
// for a value of sort or order not among those, or a q that does not decode (q holds it, qn
// bytes at least QUERY_MAX_BYTES + 1).
static bool listing_query(const http_req* rq, list_query* lq, char* q, size_t qn) {
    static const char* const SORTS[SORT_KINDS] = {"name", "natural", "modified", "size"};
    lq->sort = SORT_NAME;
    lq->desc = 0;
    lq->q = nullptr;
    char v[16];
    if (has_param(rq->query, "sort")) {
        lq->sort = -1;
        if (query_val(rq->query, "sort", v, sizeof v) == 0)
            for (int k = 0; k < SORT_KINDS; ++k)
                if (str_ieq(v, SORTS[k])) lq->sort = k;
        if (lq->sort < 0) return false;
    }
    if (has_param(rq->query, "order")) {
        if (query_val(rq->query, "order", v, sizeof v) != 0) return false;
        if (str_ieq(v, "desc")) lq->desc = 1;
        else if (!str_ieq(v, "asc")) return false;
    }
    if (has_param(rq->query, "q")) {
        size_t n = 0;
        if (query_val_n(rq->query, "q", q, qn, &n) != 0 || n != strlen(q)) return false;
        lq->q = q;
    }
    return true;
}

// The folder as one stored archive named after it, made as the socket takes it: its length
// and tag are known first, so a range of it is made again from the same entries, and an
// If-Range that names another tag gets the whole new archive.
static void serve_zip(answer* a, const http_req* rq, node* dir, const char* rootname,
                      const char* rel) {
    zip_archive* z = nullptr;
    int rc = zip_open(dir, &z);  // the archive takes the folder's handle over
    if (rc == ZIP_OVER_ENTRIES)
        return answer_text(a, 413, "too many entries for one archive: at most 100000\n");
    if (rc == ZIP_OVER_DEPTH)
        return answer_text(a, 413, "folders nested too deep for one archive: at most 64 levels\n");
    if (rc == TOVLS_ENOENT) return not_found(a);
    if (rc != 0) return answer_500(a);
    char tag[ZIP_TAG_BYTES];
    zip_tag(z, tag, sizeof tag);
    const char* range = rq->hdr[H_RANGE];
    if (range && !if_range_holds(rq->hdr[H_IF_RANGE], tag, nullptr)) range = nullptr;
    const char* slash = strrchr(rel, '/');
    sbuf_scope disp;
    zip_disposition(&disp.b, rel[0] ? (slash ? slash + 1 : rel) : rootname);
    body_source src = {zip_read, zip_close, z};
    static_assert(ZIP_MAKE == SPAN_MAKE && ZIP_FILE == SPAN_FILE && ZIP_BUSY == SPAN_BUSY, "");
    static const body_span SPAN = {zip_span, zip_sent};  // CRCs read in steps, data by the kernel
    answer_source(a, range, "application/zip", zip_length(z), tag,
                  disp.b.failed ? nullptr : sb_str(&disp.b), src, zip_start, &SPAN);
}

static void serve_folder(answer* a, const http_req* rq, node* dir, const char* rootname,
                         const char* rel, const char* key) {
    char fmt[16];
    if (query_val(rq->query, "format", fmt, sizeof fmt) != 0) fmt[0] = 0;
    list_query lq;
    char q[QUERY_MAX_BYTES + 1];
    if (!listing_query(rq, &lq, q, sizeof q))
        return answer_text(a, 400, "bad listing query: sort is name, natural, modified or size, "
                                   "order asc or desc, q percent-encoded text\n");
    sbuf_scope body;
    if (str_ieq(fmt, "json")) {  // a page costs what it shows
        int rc = render_json_page(&body.b, dir, query_int(rq->query, "cursor", 0),
                                  query_int(rq->query, "limit", JSON_PAGE_MAX_ITEMS), &lq);
        if (rc != 0) return not_opened(a, rc);
        return answer_page(a, &body.b, "application/json");
    }
    if (str_ieq(fmt, "zip")) return serve_zip(a, rq, dir, rootname, rel);
    if (str_ieq(fmt, "m3u")) {
        int rc = put_playlist(&body.b, rq, dir, key, &lq);
        if (rc != 0) return not_opened(a, rc);
        return answer_page(a, &body.b, "audio/x-mpegurl");
    }
    // The page in pieces as the socket takes them: never held whole, however large.
    answer_add_lines(a, PAGE_CSP, sizeof PAGE_CSP - 1);
    html_stream* h = nullptr;
    long long length = 0;
    int rc = html_stream_open(dir, rootname, rel, addressed_without_slash(rq), &h, &length, &lq,
                              cfg_listing_budget());
    if (rc != 0) return not_opened(a, rc);
    body_source src = {html_stream_read, html_stream_close, h};
    answer_stream(a, "text/html; charset=utf-8", length, src);
}

// v in lower-case hex, no leading zeros, at p; returns the end.
static char* put_hex(char* p, unsigned long long v) {
    char rev[16];
    int n = 0;
    do {
        rev[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) *p++ = rev[--n];
    return p;
}

// The strong entity tag of an open file: its size, modification time in nanoseconds and
// inode, in hex, quoted; "" when the file cannot be examined. out holds at least 53 bytes.
static void file_tag(const plat_file* f, char* out) {
    plat_ident id;
    out[0] = 0;
    if (plat_fident(f, &id) != 0) return;
    unsigned long long ns = (unsigned long long)id.mtime_s * 1000000000ull + (unsigned long long)id.mtime_ns;
    char* p = out;
    *p++ = '"';
    p = put_hex(p, (unsigned long long)id.size);
    *p++ = '-';
    p = put_hex(p, ns);
    *p++ = '-';
    p = put_hex(p, id.ino);
    *p++ = '"';
    *p = 0;
}

// The open file f (taken over) named name, as the request's validators and Range ask.
static void serve_file(answer* a, const http_req* rq, const char* name, long long size,
                       long long mtime, plat_file* f) {
    char tag[80];
    file_tag(f, tag);
    // RFC 9110 section 13.2.2: If-None-Match first; If-Modified-Since only without it, and only
    // for a date it can read.
    const char* inm = rq->hdr[H_IF_NONE_MATCH];
    long long since = 0;
    bool unchanged = inm ? tag[0] && etag_list_has(inm, tag)
                         : parse_http_date(rq->hdr[H_IF_MODIFIED_SINCE], &since) && mtime <= since;
    upnp_route_file_lines(rq, a, name);  // what a TV asks of a file to stream, when asked
    if (unchanged) {
        plat_fclose(f);
        return answer_not_modified(a, size, mtime, tag[0] ? tag : nullptr);
    }
    // A range of a file that changed since the client's copy would splice two versions: then
    // the whole file instead.
    const char* range = rq->hdr[H_RANGE];
    const char* if_range = rq->hdr[H_IF_RANGE];
    if (range && if_range) {  // compared with the Last-Modified text the file is sent with
        char lm[HTTP_DATE_BYTES];
        http_date_of(mtime, lm);
        if (!if_range_holds(if_range, tag, lm)) range = nullptr;
    }
    answer_file(a, range, name, f, size, mtime, tag[0] ? tag : nullptr);
}

static void serve_path(answer* a, const http_req* rq, const char* rootname, const char* rel,
                       const char* key, node_table* files) {
    // The path is resolved once: a file from the loop's open files or opened without leaving
    // the root, a folder open for its listing; refused and missing look the same.
    node_scope n;
    int rc = node_open(files, rootname, rel, &n.n);
    if (rc != 0) return not_opened(a, rc);
    if (n.n.kind == NODE_DIR) return serve_folder(a, rq, &n.n, rootname, rel, key);
    plat_file* f = n.n.file;
    n.n.file = nullptr;  // the answer takes the file over
    serve_file(a, rq, n.n.name, n.n.id.size, n.n.id.mtime_s, f);
}

// "/": a page of links to the roots.
static void serve_roots(answer* a) {
    sbuf_scope b;
    roots_html(&b.b);
    answer_add_lines(a, PAGE_CSP, sizeof PAGE_CSP - 1);
    answer_page(a, &b.b, "text/html; charset=utf-8");
}

static void serve_api(answer* a, const http_req* rq) {
    const char* name = rq->path + 5;  // past "/api/"
    if (str_ieq(name, "ping")) return answer_text(a, 200, "i am ok!");
    if (str_ieq(name, "version")) return answer_text(a, 200, "3.1.0.0");
    if (!str_ieq(name, "folders")) return not_found(a);
    sbuf_scope b;
    roots_names_json(&b.b);
    answer_page(a, &b.b, "application/json");
}

// The digits of a port after a Host name's colon: 1..5 digits, nothing else.
static bool port_text(const char* p) {
    size_t n = strlen(p);
    if (n == 0 || n > 5) return false;
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// A preflight while cors_origin is set: the methods and request headers a page of that origin
// may use.
static void answer_preflight(answer* a) {
    answer_simple(a, 204, nullptr, nullptr, 0,
                  "Access-Control-Allow-Methods: GET, HEAD\r\n"
                  "Access-Control-Allow-Headers: Range, Authorization, If-Range, "
                  "If-None-Match, If-Modified-Since\r\n");
}

int auth_check(const http_req* rq, char* param, size_t paramn) {
    if (param && paramn) param[0] = 0;
    // With no key required no key is compared: the pair need not be copied under its lock.
    if (cfg_key_required() == 0) return 1;
    int required = 0;
    char key[SERVER_KEY_BYTES];
    cfg_key_snapshot(&required, key, sizeof key);
    if (!required) return 1;
    if (!key[0]) return 0;  // an empty key never matches
    size_t kn = strlen(key);
    // Every form present is compared in full: the time tells only what was presented.
    int ok = 0;
    const char* bearer = str_iprefix(rq->hdr[H_AUTHORIZATION], "Bearer ");
    if (bearer) ok |= const_time_eq(bearer, strlen(bearer), key, kn);
    // Basic (RFC 7617), for players and TVs that take http://user:key@host/ addresses: any user
    // name, the key as the password (after the first colon).
    const char* basic = str_iprefix(rq->hdr[H_AUTHORIZATION], "Basic ");
    char pair[2 * SERVER_KEY_BYTES + ROOT_NAME_MAX_BYTES];
    size_t pn = 0;
    if (basic) {
        while (*basic == ' ') ++basic;
        if (base64_decode(basic, strlen(basic), pair, sizeof pair, &pn) == 0) {
            const char* colon = static_cast<const char*>(memchr(pair, ':', pn));
            if (colon) {
                size_t at = (size_t)(colon + 1 - pair);
                ok |= const_time_eq(pair + at, pn - at, key, kn);
            }
        }
    }
    char given[SERVER_KEY_BYTES];
    size_t gn = 0;
    if (query_val_n(rq->query, "key", given, sizeof given, &gn) == 0 &&
        const_time_eq(given, gn, key, kn)) {
        ok = 1;
        if (param && paramn > kn) memcpy(param, key, kn + 1);
    }
    const char* at = rq->hdr[H_COOKIE];
    while (cookie_next(&at, KEY_COOKIE, given, sizeof given, &gn))
        ok |= const_time_eq(given, gn, key, kn);
    return ok;
}

// The cookie that carries a key given as the parameter to a browser's later requests, so the
// links of a listing need none. The server keeps no sessions: the cookie holds the key itself,
// percent-encoded, out of reach of the page's scripts and sent with this site's requests only.
static void set_key_cookie(answer* a, const char* key) {
    sbuf_scope line;
    sb_puts(&line.b, "Set-Cookie: " KEY_COOKIE "=");
    sb_url_encode(&line.b, key);
    // The address that carried the key must not travel on as a Referer.
    sb_puts(&line.b, "; HttpOnly; SameSite=Strict; Path=/\r\nReferrer-Policy: no-referrer\r\n");
    if (!line.b.failed) answer_add_lines(a, sb_str(&line.b), line.b.n);
}

// 1 when the Accept value names text/html: a browser's navigation, which gets a page.
static bool accepts_html(const char* accept) {
    for (const char* p = accept; p && *p;) {
        while (*p == ' ' || *p == ',') ++p;
        size_t n = strcspn(p, ",;");
        size_t t = n;
        while (t > 0 && p[t - 1] == ' ') --t;
        if (str_ieq_n(p, t, "text/html")) return true;
        p += n;
        if (*p == ';') p += strcspn(p, ",");
    }
    return false;
}

// 401 with the challenge of the Basic scheme (the server's name as the realm, as a quoted
// string: '"' and '\\' escaped, control bytes left out), the key form to a browser, the text
// to any other client.
static void answer_unauthorized(answer* a, const http_req* rq) {
    char name[SERVER_NAME_BYTES];
    cfg_server_name(name, sizeof name);
    char line[2 * SERVER_NAME_BYTES + 64];
    size_t n = (size_t)snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"");
    for (const char* p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') line[n++] = '\\';
        line[n++] = (char)c;
    }
    snprintf(line + n, sizeof line - n, "\", charset=\"UTF-8\"\r\n");
    if (accepts_html(rq->hdr[H_ACCEPT]))
        return answer_simple(a, 401, "text/html; charset=utf-8", KEY_PAGE, sizeof KEY_PAGE - 1,
                             line);
    static const char TEXT[] = "unauthorized\n";
    answer_simple(a, 401, "text/plain", TEXT, sizeof TEXT - 1, line);
}

int host_ok(const http_req* rq) {
    const char* h = rq->hdr[H_HOST];
    if (!h) return 1;  // HTTP/1.0 without one: nothing a page could have named
    size_t n = strlen(h);
    if (h[0] == '[') {  // an IPv6 literal, with or without a port
        const char* close = strchr(h, ']');
        if (!close || close == h + 1) return 0;
        for (const char* c = h + 1; c < close; ++c)
            if (!strchr("0123456789abcdefABCDEF:.", *c)) return 0;
        return close[1] == 0 || (close[1] == ':' && port_text(close + 2));
    }
    const char* colon = strchr(h, ':');
    if (colon) {
        if (!port_text(colon + 1)) return 0;
        n = (size_t)(colon - h);
    }
    if (n == 0) return 0;
    if (parse_ipv4(h, n, nullptr) || str_ieq_n(h, n, "localhost")) return 1;
    return cfg_host_allowed(h, n);
}

void dispatch_tick(long long now_ms) { dir_trim_names(now_ms); }

int dispatch_prepare(const http_req* rq, size_t* body) { return upnp_route_prepare(rq, body); }

void dispatch(const http_req* rq, answer* out, node_table* files) {
    // Whether the connection stays open is decided here, once: bytes a request announces after
    // its head are never read as the next request, so such a request's answer closes it (the
    // connection then drops them) unless the connection read them as its body; so does the
    // answer to its last request, HTTP/1.0, and a request whose client asked for the close
    // (RFC 9112 section 9.6).
    int keep = rq->minor == 1 && (!rq->body_announced || rq->body) && !rq->conn_last &&
               !token_list_has(rq->hdr[H_CONNECTION], "close");
    answer_init(out, strcmp(rq->method, "HEAD") == 0, keep);
    // A page whose name an attacker points at this address must not read the roots.
    if (!host_ok(rq)) {
        out->keep = 0;
        return answer_text(out, 403, "forbidden host\n");
    }
    // A browser asks before a page's request with a key or a Range, and sends no key with it.
    char origin[CORS_ORIGIN_BYTES];
    if (strcmp(rq->method, "OPTIONS") == 0 && cfg_cors_origin(origin, sizeof origin))
        return answer_preflight(out);
    char param[SERVER_KEY_BYTES];
    if (!auth_check(rq, param, sizeof param)) return answer_unauthorized(out, rq);
    if (param[0]) set_key_cookie(out, param);
    if (upnp_route(rq, out)) return;
    if (!out->head_only && strcmp(rq->method, "GET") != 0)
        return answer_simple(out, 405, nullptr, nullptr, 0, "Allow: GET, HEAD\r\n");
    if (str_iprefix(rq->path, "/api/")) return serve_api(out, rq);
    const char* p = rq->path;
    if (p[0] == '/' && p[1] == 0) return serve_roots(out);
    if (p[0] != '/') return not_found(out);
    const char* seg = p + 1;
    const char* slash = strchr(seg, '/');
    size_t nlen = slash ? (size_t)(slash - seg) : strlen(seg);
    if (nlen >= ROOTNAME_BYTES) return not_found(out);
    char rootname[ROOTNAME_BYTES];
    memcpy(rootname, seg, nlen);
    rootname[nlen] = 0;
    const char* from = slash ? slash + 1 : "";
    size_t rlen = strlen(from);
    if (rlen >= REL_BYTES) return answer_text(out, 400, "bad request\n");
    char rel[REL_BYTES];
    memcpy(rel, from, rlen + 1);
    if (rlen && rel[rlen - 1] == '/') rel[rlen - 1] = 0;  // one slash only: a// stays a/
    serve_path(out, rq, rootname, rel, param, files);
}
