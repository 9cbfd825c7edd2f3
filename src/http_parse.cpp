// http_parse: the request head parser (request line, then the few headers the server acts
// on), head framing, and the cookie lookup. Touches no socket; leans on text for
// percent-decoding and case-blind names.
#include "http_parse.h"
#include "text.h"
#include <cstdlib>
#include <cstdint>
#include <cstring>

long head_find_end(const char* b, size_t from, size_t n) {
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

long head_bare_break(const char* b, size_t from, size_t n) {
    // By the library's byte search (every request's head is scanned): the first LF without a CR
    // before it, then the first CR before that one with another byte than LF after it.
    const char* end = b + n;
    const char* lf = end;
    for (const char* p = b + from; p < end; ++p) {
        p = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
        if (!p) break;
        if (p == b || p[-1] != '\r') {
            lf = p;
            break;
        }
    }
    for (const char* p = b + from; p < lf; ++p) {
        p = static_cast<const char*>(memchr(p, '\r', (size_t)(lf - p)));
        if (!p) break;
        if (p + 1 < end && p[1] != '\n') return (long)(p - b);
    }
    return lf < end ? (long)(lf - b) : -1;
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

struct field_name {
    const char* name;
    size_t n;
    char join;  // 0: the last line wins; else every line, joined by this and a space
};

#define FIELD(name, join) {name, sizeof(name) - 1, join}
static const field_name FIELDS[H_FIELDS] = {
    FIELD("Host", 0),
    FIELD("Range", 0),
    FIELD("If-Range", 0),
    FIELD("If-None-Match", ','),
    FIELD("If-Modified-Since", 0),
    FIELD("Authorization", 0),
    FIELD("Cookie", ';'),
    FIELD("Accept", ','),
    FIELD("Origin", 0),
    FIELD("Connection", ','),
    FIELD("Content-Length", 0),
    FIELD("Transfer-Encoding", ','),
    FIELD("Expect", ','),
    FIELD("Access-Control-Request-Method", 0),
    FIELD("Access-Control-Request-Headers", ','),
    FIELD("SOAPACTION", 0),
    FIELD("getCaptionInfo.sec", 0),
    FIELD("getcontentFeatures.dlna.org", 0),
    FIELD("transferMode.dlna.org", 0),
    FIELD("CALLBACK", 0),
    FIELD("NT", 0),
    FIELD("SID", 0),
    FIELD("TIMEOUT", 0),
};
#undef FIELD

// The field a header name names (ASCII case ignored), or H_FIELDS for one the server ignores.
static int field_of(const char* name, size_t n) {
    for (int f = 0; f < H_FIELDS; ++f)
        if (FIELDS[f].n == n && str_ieq_n(name, n, FIELDS[f].name)) return f;
    return H_FIELDS;
}

// A field that frames the message or names its target: a second line of it is refused (RFC
// 9112 section 6.3, RFC 9110 section 7.2), since two readers could each believe another one.
static bool single_line(int f) {
    return f == H_HOST || f == H_CONTENT_LENGTH || f == H_TRANSFER_ENCODING;
}

// One header line, name and value cut and trimmed; v lives as long as the parsed buffer.
// False for a second line of a field that must come once.
static bool keep_header(http_req* r, const char* name, size_t n, const char* v, int* lines) {
    int f = field_of(name, n);
    if (f == H_FIELDS) return true;
    if (single_line(f) && lines[f]++ > 0) return false;
    if (f == H_TRANSFER_ENCODING) r->body_announced = 1;
    if (f == H_CONTENT_LENGTH) {
        // Anything but a plain 0 may announce bytes that follow the head.
        const char* d = v;
        while (*d == '0') ++d;
        if (*d || d == v) r->body_announced = 1;
    }
    const char* had = r->hdr[f];
    if (!FIELDS[f].join || !had || !*had) {
        r->hdr[f] = v;
        return true;
    }
    if (!*v) return true;  // an empty line adds no item to the list
    size_t a = strlen(had), b = strlen(v);
    char* both = static_cast<char*>(malloc(a + 2 + b + 1));
    if (both) {
        memcpy(both, had, a);
        both[a] = FIELDS[f].join;
        both[a + 1] = ' ';
        memcpy(both + a + 2, v, b + 1);
    }
    free(r->joined[f]);
    r->joined[f] = both;
    r->hdr[f] = both;  // NULL when memory is short: the list is then absent
    return true;
}

int parse_head(char* buf, size_t len, http_req* r, int* bad) {
    memset(r, 0, sizeof *r);
    char* end = buf + len;
    // Lines end in CR LF and nowhere else: a bare CR or LF is a line end to some readers and
    // part of a value to others (RFC 9112 section 2.2), so the head is refused.
    if (head_bare_break(buf, 0, len) >= 0 || (len && buf[len - 1] == '\r')) return head_bad(bad, 400);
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

    // Header lines: only those the server acts on are kept, the last of each name winning
    // (If-None-Match lines are one list, Cookie lines too); a body is only noted, never read.
    // What would let another reader of the same bytes see a different request is refused
    // (RFC 9112 sections 5.1 and 5.2): a line without a colon, a blank before a colon, a folded
    // line, a second Host, Content-Length or Transfer-Encoding.
    int lines[H_FIELDS] = {};
    char* p = (eol < end) ? eol + 2 : end;
    while (p < end) {
        char* e = line_end(p, end);
        if (*p == ' ' || *p == '\t') return head_bad(bad, 400);
        char* colon = static_cast<char*>(memchr(p, ':', (size_t)(e - p)));
        if (!colon) return head_bad(bad, 400);  // a field line is a name, a colon and a value
        {
            size_t name_n = (size_t)(colon - p);
            if (name_n && (colon[-1] == ' ' || colon[-1] == '\t')) return head_bad(bad, 400);
            char* v = colon + 1;
            while (v < e && (*v == ' ' || *v == '\t')) ++v;
            char* ve = e;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
            *ve = 0;  // over the CR, the cut's NUL, or trailing blanks
            if (!keep_header(r, p, name_n, v, lines)) return head_bad(bad, 400);
        }
        p = (e < end) ? e + 2 : end;
    }
    // HTTP/1.1 names its server in every request (RFC 9112 section 3.2); HTTP/1.0 need not.
    if (r->minor == 1 && !r->hdr[H_HOST]) return head_bad(bad, 400);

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

int accept_names_html(const char* accept) {
    for (const char* p = accept; p && *p;) {
        while (*p == ' ' || *p == ',') ++p;
        size_t n = strcspn(p, ",;");
        size_t t = n;
        while (t > 0 && p[t - 1] == ' ') --t;
        if (str_ieq_n(p, t, "text/html")) return 1;
        p += n;
        if (*p == ';') p += strcspn(p, ",");
    }
    return 0;
}

int token_list_has(const char* list, const char* token) {
    if (!list) return 0;
    for (const char* p = list; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* q = p;
        while (*q && *q != ',') ++q;
        const char* t = q;
        while (t > p && (t[-1] == ' ' || t[-1] == '\t')) --t;
        if (t > p && str_ieq_n(p, (size_t)(t - p), token)) return 1;
        p = q;
    }
    return 0;
}

void req_free(http_req* r) {
    for (int f = 0; f < H_FIELDS; ++f) {
        free(r->joined[f]);
        r->joined[f] = nullptr;
        r->hdr[f] = nullptr;
    }
}

void req_rebase(http_req* r, const char* from, size_t n, const char* to) {
    uintptr_t lo = (uintptr_t)from;  // a joined value lies in a block of its own: not moved
    for (int f = 0; f < H_FIELDS; ++f) {
        uintptr_t v = (uintptr_t)r->hdr[f];
        if (r->hdr[f] && v >= lo && v - lo < n) r->hdr[f] = to + (v - lo);
    }
}

// The opaque part of an entity tag (quotes included), without a W/ prefix; n its length.
static const char* opaque_tag(const char* t, size_t* n) {
    if (*n >= 2 && t[0] == 'W' && t[1] == '/') {
        t += 2;
        *n -= 2;
    }
    return t;
}

int etag_list_has(const char* list, const char* tag) {
    if (!list || !tag) return 0;
    size_t tn = strlen(tag);
    const char* want = opaque_tag(tag, &tn);
    for (const char* p = list; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* q = p;
        // A tag may hold commas inside its quotes: the item ends at the closing quote.
        if (q[0] == 'W' && q[1] == '/') q += 2;
        if (*q == '"') {
            const char* close = strchr(q + 1, '"');
            q = close ? close + 1 : q + strlen(q);
        } else {
            while (*q && *q != ',') ++q;
        }
        size_t n = (size_t)(q - p);
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
        if (n == 1 && p[0] == '*') return 1;
        const char* got = opaque_tag(p, &n);
        if (n == tn && n >= 2 && memcmp(got, want, n) == 0) return 1;
        p = q;
        while (*p && *p != ',') ++p;
    }
    return 0;
}

int if_range_holds(const char* v, const char* tag, const char* last_modified) {
    if (!v) return 1;
    if (v[0] == 'W' && v[1] == '/') return 0;  // a weak tag never validates a range
    if (v[0] == '"') return tag && *tag && strcmp(v, tag) == 0;
    return last_modified && *last_modified && strcmp(v, last_modified) == 0;
}

// Decodes the value text v[0, n) as url_decode does a whole text.
static int decode_value(const char* v, size_t n, char* out, size_t outn, int plus_space,
                        size_t* out_len) {
    if ((n + 2) / 3 >= outn) return -1;  // even all-escapes would not fit
    char tmp[1536];
    if (n < sizeof tmp) {
        memcpy(tmp, v, n);
        tmp[n] = 0;
        return url_decode(tmp, out, outn, plus_space, out_len);
    }
    char* big = static_cast<char*>(malloc(n + 1));
    if (!big) return -1;
    memcpy(big, v, n);
    big[n] = 0;
    int rc = url_decode(big, out, outn, plus_space, out_len);
    free(big);
    return rc;
}

int cookie_next(const char** at, const char* name, char* out, size_t outn, size_t* out_len) {
    size_t nn = strlen(name);
    const char* p = *at;
    while (p && *p) {
        while (*p == ' ' || *p == '\t' || *p == ';') ++p;
        const char* end = strchr(p, ';');
        if (!end) end = p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(end - p)));
        const char* ne = eq;
        while (ne && ne > p && (ne[-1] == ' ' || ne[-1] == '\t')) --ne;
        if (eq && (size_t)(ne - p) == nn && memcmp(p, name, nn) == 0) {
            const char* v = eq + 1;
            while (v < end && (*v == ' ' || *v == '\t')) ++v;
            const char* ve = end;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
            if (ve - v >= 2 && v[0] == '"' && ve[-1] == '"') {  // a quoted value
                ++v;
                --ve;
            }
            *at = end;
            if (decode_value(v, (size_t)(ve - v), out, outn, 0, out_len) == 0) return 1;
        }
        p = end;
    }
    *at = p;
    return 0;
}
