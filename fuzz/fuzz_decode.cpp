// fuzz_decode: percent-decoding, the query's reading and dotted addresses. url_decode runs with
// both '+' rules and several output sizes against a model of the decoder; what it decodes must
// encode and decode back to the same bytes. query_parse reads every parameter the server reads,
// against a model of the lookup, and each value must fit its room and be terminated. parse_ipv4 runs against a model of the plain dotted form, and what it reads must
// print back as the very input. parse_ipv6 agrees with the C library's reading of the same
// text, and what it reads prints (format_ipv6) as text that reads back as the same 16 bytes.
// An HTTP date that reads must read again, written out, as the same second; base64 runs
// against a model of the decoder; the natural order is a total order on the two halves of the
// input, and a name holds every piece of itself in any letter case.
// utf8_seq_len and the root name rule run against models written from the table of
// well-formed byte sequences; quote_value's text must fit its buffer, hold no control byte and
// no stray byte, and read back as the start of the value.
#include "fuzz_util.h"
#include <arpa/inet.h>
#include "text.h"
#include "addr_text.h"
#include "dates.h"
#include "resolve.h"
#include "roots.h"
#include "http_parse.h"
#include "query.h"
#include "dirread.h"
#include "tovls.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_decode: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

// The decoder's contract: 0 with the bytes in *out, or -1 (bad escape, or no room for a byte
// and the terminator within outn).
static int model_decode(const std::string& s, size_t outn, int plus, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        size_t step = 1;
        if (c == '%' && i + 2 < s.size()) {
            int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            c = (char)(hi * 16 + lo);
            step = 3;
        } else if (c == '+' && plus) {
            c = ' ';
        }
        if (out->size() + 1 >= outn) return -1;
        out->push_back(c);
        i += step;
    }
    return 0;
}

static bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The lookup's contract: the first piece (between '&') with a '=' whose key equals key
// ignoring case decides; its value decodes with '+' as a space, or the lookup fails.
// strict: a value ending in '%' or '%' and one character is none (the listing's words and q).
static int model_query(const std::string& q, const char* key, size_t outn, std::string* out,
                       bool strict) {
    size_t p = 0;
    while (p < q.size()) {
        size_t amp = q.find('&', p);
        size_t end = amp == std::string::npos ? q.size() : amp;
        std::string piece = q.substr(p, end - p);
        size_t eq = piece.find('=');
        if (eq != std::string::npos && ieq(piece.substr(0, eq), key)) {
            std::string v = piece.substr(eq + 1);
            size_t n = v.size();
            if (strict && n && (v[n - 1] == '%' || (n >= 2 && v[n - 2] == '%'))) return -1;
            return model_decode(v, outn, 1, out);
        }
        if (amp == std::string::npos) break;
        p = amp + 1;
    }
    return -1;
}

static void check_decode(const std::string& s, size_t outn, int plus) {
    char* out = static_cast<char*>(malloc(outn));  // exactly outn: a byte past it is a fault
    if (!out) return;
    size_t len = 12345;
    int rc = url_decode(s.c_str(), out, outn, plus, &len);
    std::string want;
    int mrc = model_decode(s, outn, plus, &want);
    CHECK(rc == mrc);
    if (rc == 0) {
        CHECK(len < outn && out[len] == 0);
        CHECK(len == want.size() && memcmp(out, want.data(), len) == 0);
    } else {
        CHECK(rc == -1 && len == 0);
    }
    CHECK(url_decode(s.c_str(), out, outn, plus, nullptr) == rc);

    // What decoded without a NUL inside encodes and decodes back to itself, under both rules.
    if (rc == 0 && strlen(out) == len) {
        sbuf e;
        sb_init(&e);
        CHECK(sb_url_encode(&e, out) == 0);
        CHECK(!e.failed && strlen(sb_str(&e)) == e.n);
        for (size_t i = 0; i < e.n; ++i) {
            char c = e.s[i];
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (c == '%') {
                CHECK(i + 2 < e.n && upper_hex(e.s[i + 1]) && upper_hex(e.s[i + 2]));
                i += 2;
            } else {
                CHECK(plain);
            }
        }
        for (int p2 = 0; p2 < 2; ++p2) {
            char* back = static_cast<char*>(malloc(e.n + 1));
            if (!back) break;
            size_t bl = 0;
            CHECK(url_decode(sb_str(&e), back, e.n + 1, p2, &bl) == 0);
            CHECK(bl == len && memcmp(back, out, len) == 0);
            free(back);
        }
        sb_free(&e);
    }
    free(out);
}

// Whether any piece names key, with or without a '=' and a value.
static bool model_named(const std::string& q, const char* key) {
    for (size_t p = 0; p < q.size();) {
        size_t amp = q.find('&', p);
        std::string piece = q.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
        if (ieq(piece.substr(0, piece.find('=')), key)) return true;
        if (amp == std::string::npos) break;
        p = amp + 1;
    }
    return false;
}

static void check_query(const std::string& q) {
    req_query qp;
    memset(&qp, 0x55, sizeof qp);
    query_parse(q.c_str(), &qp);
    const struct { const char* name; const query_param* p; size_t room; bool strict; } params[] = {
        {"format", &qp.format, QP_WORD_BYTES, false},   {"sort", &qp.sort, QP_WORD_BYTES, true},
        {"order", &qp.order, QP_WORD_BYTES, true},      {"q", &qp.q, QUERY_MAX_BYTES + 1, true},
        {"cursor", &qp.cursor, QP_NUMBER_BYTES, false}, {"limit", &qp.limit, QP_NUMBER_BYTES, false},
        {"key", &qp.key, SERVER_KEY_BYTES, false},
    };
    for (const auto& x : params) {
        std::string want;
        int mrc = model_query(q, x.name, x.room, &want, x.strict);
        CHECK((x.p->v != nullptr) == (mrc == 0));
        CHECK(x.p->named == model_named(q, x.name));
        if (!x.p->v) continue;
        CHECK(x.p->v >= qp.store && x.p->v + x.room <= qp.store + sizeof qp.store);
        CHECK(x.p->n == want.size() && want.size() < x.room);  // terminated within its room
        CHECK(memcmp(x.p->v, want.data(), want.size()) == 0 && x.p->v[x.p->n] == 0);
    }
}

// The plain dotted form: four parts between dots, each 1..3 digits, "0" or without a leading
// zero, at most 255.
static int model_ipv4(const std::string& s) {
    int parts = 0;
    for (size_t p = 0;; ++parts) {
        size_t dot = s.find('.', p);
        std::string part = s.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return 0;
        if (part.find_first_not_of("0123456789") != std::string::npos) return 0;
        if (atoi(part.c_str()) > 255) return 0;
        if (dot == std::string::npos) return parts == 3 ? 1 : 0;
        p = dot + 1;
    }
}

static void check_ipv4(const std::string& s) {
    unsigned a = 0;
    int rc = parse_ipv4(s.data(), s.size(), &a);
    CHECK(rc == model_ipv4(s));
    CHECK(parse_ipv4(s.data(), s.size(), nullptr) == rc);
    if (rc) {
        char back[16];
        snprintf(back, sizeof back, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255u, (a >> 8) & 255u,
                 a & 255u);
        CHECK(s == back);
    }
}

static void check_ipv6(const std::string& s) {
    unsigned char a[16], b[16], c[16];
    int rc = parse_ipv6(s.data(), s.size(), a);
    CHECK(parse_ipv6(s.data(), s.size(), nullptr) == rc);
    CHECK(rc == (inet_pton(AF_INET6, s.c_str(), c) == 1));
    if (!rc) return;
    CHECK(memcmp(a, c, 16) == 0);
    char text[IPV6_TEXT_BYTES];
    format_ipv6(a, text);
    CHECK(strlen(text) < sizeof text);
    CHECK(parse_ipv6(text, strlen(text), b) == 1);
    CHECK(memcmp(a, b, 16) == 0);
}

static void check_date(const std::string& s) {
    long long t = 0;
    if (!parse_http_date(s.c_str(), &t)) return;
    char back[HTTP_DATE_BYTES];
    http_date_of(t, back);
    long long again = -1;
    CHECK(parse_http_date(back, &again) == 1);
    CHECK(again == t);
}

static int b64v(char c) {
    const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = c ? strchr(A, c) : nullptr;
    return p ? (int)(p - A) : -1;
}

// The decoder's contract: trailing '=' cut off, then only alphabet bytes, never a lone 6 bits
// at the end; every 8 bits one byte, room for the bytes and a terminator.
static int model_base64(std::string s, size_t outn, std::string* out) {
    out->clear();
    while (!s.empty() && s.back() == '=') s.pop_back();
    if (s.size() % 4 == 1 || outn == 0) return -1;
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = b64v(c);
        if (v < 0) return -1;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (out->size() + 1 >= outn) return -1;
            out->push_back((char)((acc >> bits) & 0xff));
        }
    }
    return 0;
}

static void check_base64(const std::string& s, size_t outn) {
    char* out = static_cast<char*>(malloc(outn ? outn : 1));
    if (!out) return;
    size_t len = 777;
    int rc = base64_decode(s.data(), s.size(), out, outn, &len);
    std::string want;
    CHECK(rc == model_base64(s, outn, &want));
    if (rc == 0) CHECK(len == want.size() && len < outn && out[len] == 0 &&
                       memcmp(out, want.data(), len) == 0);
    free(out);
}

static int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

static void check_natural(const std::string& s) {
    size_t cut = s.find('\n');
    std::string a = s.substr(0, cut), b = cut == std::string::npos ? "" : s.substr(cut + 1);
    CHECK(natural_cmp(a.c_str(), a.c_str()) == 0);
    int ab = sign(natural_cmp(a.c_str(), b.c_str()));
    CHECK(ab == -sign(natural_cmp(b.c_str(), a.c_str())));
    CHECK((ab == 0) == (a == b));  // the bytes settle every tie
    std::string upper = a;
    for (char& c : upper) c = fold_ascii(c) == c && c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
    for (size_t at = 0; at < a.size(); at += 7)
        CHECK(name_holds(a.c_str(), upper.substr(at, 5).c_str()) == 1);
    CHECK(name_holds(a.c_str(), "") == 1);
}

// The length of the well-formed UTF-8 sequence at s[i..n), or 0: the table of well-formed byte
// sequences, row by row (first byte, then the range each following byte must lie in).
static size_t model_utf8(const std::string& s, size_t i) {
    struct row { unsigned char lo, hi; size_t len; unsigned char lo2, hi2; };
    static const row ROWS[] = {
        {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F}};
    if (i >= s.size()) return 0;
    unsigned char c = (unsigned char)s[i];
    for (const row& r : ROWS) {
        if (c < r.lo || c > r.hi) continue;
        if (i + r.len > s.size()) return 0;
        for (size_t k = 1; k < r.len; ++k) {
            unsigned char x = (unsigned char)s[i + k];
            unsigned char lo = k == 1 ? r.lo2 : 0x80, hi = k == 1 ? r.hi2 : 0xBF;
            if (x < lo || x > hi) return 0;
        }
        return r.len;
    }
    return 0;
}

// The root name rule: 1..128 bytes, well-formed UTF-8, no '/', '\', C0, DEL or C1 control,
// no leading '.', not "api" in any letter case.
static int model_root_name(const std::string& s) {
    if (s.empty() || s.size() > 128 || s[0] == '.' || ieq(s, "api")) return 0;
    for (size_t i = 0; i < s.size();) {
        size_t k = model_utf8(s, i);
        if (k == 0) return 0;
        unsigned char c = (unsigned char)s[i];
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return 0;
        if (k == 2 && c == 0xC2 && (unsigned char)s[i + 1] <= 0x9F) return 0;
        i += k;
    }
    return 1;
}

static void check_text_rules(const std::string& s) {
    for (size_t i = 0; i <= s.size(); ++i)
        CHECK((size_t)utf8_seq_len(s.data() + i, s.size() - i, nullptr) == model_utf8(s, i));
    CHECK(root_name_ok(s.c_str()) == model_root_name(s));

    char q[QUOTED_BYTES];
    memset(q, 0x55, sizeof q);
    quote_value(s.c_str(), q, sizeof q);
    size_t qn = strnlen(q, sizeof q);
    CHECK(qn < sizeof q && qn >= 2 && q[0] == '"');
    std::string t(q, qn), back;
    bool cut = t.size() >= 5 && t.compare(t.size() - 4, 4, "\"...") == 0;
    size_t end = t.size() - (cut ? 4 : 1);
    CHECK(t[end] == '"');
    for (size_t i = 1; i < end;) {
        size_t k = model_utf8(t, i);
        CHECK(k > 0 && (unsigned char)t[i] >= 0x20 && t[i] != 0x7F && t[i] != '"');
        if (t[i] == '\\') {  // \xNN, upper-case digits
            CHECK(i + 3 < end && t[i + 1] == 'x' && hexv(t[i + 2]) >= 0 && hexv(t[i + 3]) >= 0);
            back.push_back((char)(hexv(t[i + 2]) * 16 + hexv(t[i + 3])));
            i += 4;
        } else {
            back.append(t, i, k);
            i += k;
        }
    }
    CHECK(back.size() <= QUOTED_VALUE_MAX_BYTES && s.compare(0, back.size(), back) == 0);
    CHECK(cut == (back.size() < s.size()));
    if (cut) CHECK(back.size() + 4 > QUOTED_VALUE_MAX_BYTES);  // cut only where a character would not fit
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    std::string s(reinterpret_cast<const char*>(d), n);
    s = s.substr(0, s.find('\0'));  // what a C caller can pass
    static const size_t SIZES[] = {1, 2, 16, 24, 2048};
    for (int plus = 0; plus < 2; ++plus) {
        for (size_t outn : SIZES) check_decode(s, outn, plus);
        check_decode(s, s.size() + 1, plus);  // always room: fails only on a bad escape
    }

    // Arbitrary bytes survive an encode and decode.
    sbuf e;
    sb_init(&e);
    sb_url_encode(&e, s.c_str());
    char* back = static_cast<char*>(malloc(e.n + 1));
    if (back) {
        size_t bl = 0;
        CHECK(url_decode(sb_str(&e), back, e.n + 1, 1, &bl) == 0);
        CHECK(bl == s.size() && memcmp(back, s.data(), bl) == 0);
        free(back);
    }
    sb_free(&e);

    check_query(s);
    check_ipv6(s);
    check_ipv4(s);
    check_date(s);
    for (size_t outn : {(size_t)0, (size_t)1, (size_t)4, (size_t)128, s.size() + 1})
        check_base64(s, outn);
    check_natural(s);
    check_text_rules(s);
    return 0;
}
