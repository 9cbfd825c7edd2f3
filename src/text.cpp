// text: the string builder and the text helpers: escaping for HTML, XML, URLs and JSON, links
// from paths, percent-decoding, case-blind comparison and search, the natural order of names,
// decimal digits and the one decimal reader, base64,
// the comparison whose time hides a secret, the one UTF-8 validator. Leans on nothing but the
// C library; nothing shared but constant tables.
#include "text.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char HEX_UPPER[] = "0123456789ABCDEF";

// ---------------------------------------------------------------------------------------
// String builder

// Makes room for `need` more bytes (terminator included). 0, or -1 with the builder unchanged
// and marked failed.
static int sb_grow(sbuf* b, size_t need) {
    if (b->n + need <= b->cap) return 0;
    size_t cap = b->cap ? b->cap : SB_FIRST_BYTES;
    while (cap < b->n + need + 1) {
        if (cap > ((size_t)-1) / 2) { b->failed = 1; return -1; }
        cap *= 2;
    }
    char* p = static_cast<char*>(realloc(b->s, cap));
    if (!p) { b->failed = 1; return -1; }
    b->s = p;
    b->cap = cap;
    return 0;
}

void sb_init(sbuf* b) {
    b->s = nullptr;
    b->n = 0;
    b->cap = 0;
    b->failed = 0;
}

void sb_free(sbuf* b) {
    free(b->s);
    sb_init(b);
}

size_t sb_pieces_read(sbuf* piece, size_t* at, char* buf, size_t cap, bool (*next)(void*),
                      void* st) {
    size_t out = 0;
    while (out < cap) {
        if (*at == piece->n && !next(st)) break;
        size_t k = piece->n - *at;
        if (k > cap - out) k = cap - out;
        memcpy(buf + out, piece->s + *at, k);
        *at += k;
        out += k;
    }
    return out;
}

const char* sb_str(const sbuf* b) { return b->s ? b->s : ""; }

int sb_putc(sbuf* b, char c) {
    if (sb_grow(b, 2) != 0) return -1;
    b->s[b->n++] = c;
    b->s[b->n] = 0;
    return 0;
}

int sb_putn(sbuf* b, const char* s, size_t n) {
    if (n > ((size_t)-1) / 2) { b->failed = 1; return -1; }  // no block could hold it
    if (sb_grow(b, n + 1) != 0) return -1;
    if (n) memcpy(b->s + b->n, s, n);
    b->n += n;
    b->s[b->n] = 0;
    return 0;
}

int sb_puts(sbuf* b, const char* s) {
    if (!s) return 0;
    return sb_putn(b, s, strlen(s));
}

int sb_put_dec(sbuf* b, long long v) {
    char d[DEC_BYTES];
    const char* p = dec_digits(v, d);
    return sb_putn(b, p, (size_t)(d + DEC_BYTES - p));
}

int sb_printf(sbuf* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (k < 0) { b->failed = 1; return -1; }
    if (sb_grow(b, (size_t)k + 1) != 0) return -1;
    va_start(ap, fmt);
    int w = vsnprintf(b->s + b->n, (size_t)k + 1, fmt, ap);
    va_end(ap);
    if (w < 0) {
        b->s[b->n] = 0;
        b->failed = 1;
        return -1;
    }
    b->n += (size_t)w;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Text helpers

// "00" to "99": two digits a step (a JSON page writes two numbers a row).
static const char DIGIT_PAIRS[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

char* dec_digits(long long v, char (&out)[DEC_BYTES]) {
    size_t i = DEC_BYTES;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    while (u >= 100) {
        unsigned r = (unsigned)(u % 100);
        u /= 100;
        out[--i] = DIGIT_PAIRS[2 * r + 1];
        out[--i] = DIGIT_PAIRS[2 * r];
    }
    if (u >= 10) {
        out[--i] = DIGIT_PAIRS[2 * u + 1];
        out[--i] = DIGIT_PAIRS[2 * u];
    } else {
        out[--i] = (char)('0' + u);
    }
    if (v < 0) out[--i] = '-';
    return out + i;
}

// The plain bytes [run, end) in one append; none at all for an empty run.
static void put_run(sbuf* b, const char* run, const char* end) {
    if (end > run) sb_putn(b, run, (size_t)(end - run));
}

// The one markup escaper. '&', '<', '>', '"' and '\'' as entities, then, for HTML, every other
// control byte as a hex reference; for XML, tab, LF and CR as references and every byte XML
// cannot carry (another control byte, one that starts no well-formed UTF-8 sequence, U+FFFE,
// U+FFFF) as U+FFFD, so the text stays a well-formed document whatever bytes a name holds.
static void put_markup(sbuf* b, const char* s, bool xml) {
    if (!s) return;
    size_t n = xml ? strlen(s) : 0;  // the UTF-8 check needs it; HTML keeps such bytes
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    size_t i = 0;
    while (s[i]) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') {
            if (c < 0x80 || !xml) {
                ++i;
                continue;
            }
            unsigned cp = 0;
            int k = utf8_seq_len(s + i, n - i, &cp);
            if (k > 0 && cp != 0xFFFE && cp != 0xFFFF) {
                i += (size_t)k;
                continue;
            }
            if (k > 0) {  // a noncharacter XML cannot carry: one U+FFFD for the whole of it
                put_run(b, run, s + i);
                sb_putn(b, "\xEF\xBF\xBD", 3);
                i += (size_t)k;
                run = s + i;
                continue;
            }
        }
        put_run(b, run, s + i);
        run = s + ++i;
        switch (c) {
        case '&': sb_putn(b, "&amp;", 5); break;
        case '<': sb_putn(b, "&lt;", 4); break;
        case '>': sb_putn(b, "&gt;", 4); break;
        case '"': sb_putn(b, "&quot;", 6); break;
        case '\'': sb_putn(b, "&#x27;", 6); break;
        default:
            if (xml && c != '\t' && c != '\n' && c != '\r') {
                sb_putn(b, "\xEF\xBF\xBD", 3);
                break;
            }
            sb_putn(b, "&#x", 3);  // "&#x09;" in HTML as ever, "&#x9;" in XML as ever
            if (!xml) sb_putc(b, HEX_UPPER[c >> 4]);
            sb_putc(b, HEX_UPPER[c & 15]);
            sb_putc(b, ';');
        }
    }
    put_run(b, run, s + i);
}

void sb_html(sbuf* b, const char* s) { put_markup(b, s, false); }

int sb_disposition(sbuf* b, const char* how, const char* name, const char* ext) {
    // At most 100 bytes of the name, cut before a UTF-8 sequence: the head has room for that.
    size_t n = strlen(name);
    if (n > 100) {
        n = 100;
        while (n > 0 && ((unsigned char)name[n] & 0xc0) == 0x80) --n;
    }
    char cut[101];
    memcpy(cut, name, n);
    cut[n] = 0;
    sb_printf(b, "Content-Disposition: %s; filename=\"", how);
    for (size_t i = 0; i < n; ++i) {  // the plain form: ASCII, quotes and controls replaced
        unsigned char c = (unsigned char)cut[i];
        sb_putc(b, (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : (char)c);
    }
    sb_puts(b, ext);
    sb_puts(b, "\"; filename*=UTF-8''");
    sb_url_encode(b, cut);
    sb_puts(b, ext);
    sb_puts(b, "\r\n");
    return b->failed ? -1 : 0;
}

size_t html_escaped_len(const char* s) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        unsigned char c = *p;
        if (c == '&') n += 5;
        else if (c == '<' || c == '>') n += 4;
        else if (c == '"' || c == '\'' || c < 0x20) n += 6;  // "&#x27;", "&#x09;" and the like
        else n += 1;
    }
    return n;
}

void sb_xml(sbuf* b, const char* s) { put_markup(b, s, true); }

static bool url_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

size_t url_encoded_len(const char* s) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p)
        n += url_plain(*p) ? 1 : 3;
    return n;
}

int sb_url_encode(sbuf* b, const char* s) {
    if (!s) return 0;
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (; *p; ++p) {
        unsigned char c = *p;
        if (url_plain(c)) continue;
        put_run(b, run, reinterpret_cast<const char*>(p));
        run = reinterpret_cast<const char*>(p) + 1;
        sb_putc(b, '%');  // three pieces, as ever
        sb_putc(b, HEX_UPPER[c >> 4]);
        sb_putc(b, HEX_UPPER[c & 15]);
    }
    put_run(b, run, reinterpret_cast<const char*>(p));
    return 0;
}

// The bytes [s, end) percent-encoded as sb_url_encode encodes a C string.
static void url_encode_n(sbuf* b, const char* s, size_t n) {
    char seg[257];
    while (n > 0) {  // in pieces that fit the block, so no byte is skipped or cut
        size_t k = n < sizeof seg - 1 ? n : sizeof seg - 1;
        memcpy(seg, s, k);
        seg[k] = 0;
        sb_url_encode(b, seg);
        s += k;
        n -= k;
    }
}

int sb_url_path(sbuf* b, const char* rel, size_t seg_max) {
    for (const char* p = rel ? rel : "";;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        url_encode_n(b, p, seg_max && len > seg_max ? seg_max : len);
        if (!slash) break;
        sb_putc(b, '/');
        p = slash + 1;
    }
    return b->failed ? -1 : 0;
}

int sb_key_query(sbuf* b, const char* key) {
    if (key && *key) {
        sb_puts(b, "?key=");
        sb_url_encode(b, key);
    }
    return b->failed ? -1 : 0;
}

void sb_json_str(sbuf* b, const char* s) {
    if (!s) return;
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    const char* p = s;
    const char* end = s + strlen(s);
    while (*p) {
        unsigned char c = (unsigned char)*p;
        if (c >= 0x80) {
            int k = utf8_seq_len(p, (size_t)(end - p), nullptr);
            if (k) {
                p += k;
                continue;
            }
            sb_putn(b, run, (size_t)(p - run));
            sb_puts(b, "\xEF\xBF\xBD");  // U+FFFD: JSON text is UTF-8, a name need not be
            run = ++p;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        sb_putn(b, run, (size_t)(p - run));
        run = ++p;
        switch (c) {
        case '"': sb_puts(b, "\\\""); break;
        case '\\': sb_puts(b, "\\\\"); break;
        case '\t': sb_puts(b, "\\t"); break;
        case '\n': sb_puts(b, "\\n"); break;
        case '\r': sb_puts(b, "\\r"); break;
        default: sb_printf(b, "\\u%04x", c);
        }
    }
    sb_putn(b, run, (size_t)(p - run));
}

static int hex_val(char c) {
    static const char DIGITS[] = "0123456789abcdef";
    c = fold_ascii(c);
    for (int i = 0; i < 16; ++i)
        if (DIGITS[i] == c) return i;
    return -1;
}

int url_decode(const char* s, char* out, size_t outn, int plus_space, size_t* out_len) {
    if (!s) return -1;
    if (out_len) *out_len = 0;
    size_t o = 0;
    for (size_t i = 0; s[i];) {
        char c = s[i];
        size_t step = 1;
        if (c == '%' && s[i + 1] && s[i + 2]) {
            int hi = hex_val(s[i + 1]);
            int lo = hex_val(s[i + 2]);
            if (hi < 0 || lo < 0) return -1;
            c = (char)(hi * 16 + lo);
            step = 3;  // a %XX escape is three bytes and both digits were checked
        } else if (c == '+' && plus_space) {
            c = ' ';
        }
        if (o + 1 >= outn) return -1;
        out[o++] = c;
        i += step;
    }
    out[o] = 0;
    if (out_len) *out_len = o;
    return 0;
}

void quote_value(const char* v, char* out, size_t outn) {
    if (outn < QUOTED_BYTES) {
        if (outn) out[0] = 0;
        return;
    }
    if (!v) {
        snprintf(out, outn, "NULL");
        return;
    }
    size_t o = 0, n = strlen(v), i = 0;
    out[o++] = '"';
    while (i < n) {
        size_t k = (size_t)utf8_seq_len(v + i, n - i, nullptr);
        if (i + (k ? k : 1) > QUOTED_VALUE_MAX_BYTES) break;
        unsigned char c = (unsigned char)v[i];
        if (k == 0 || c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            // worst case: QUOTED_VALUE_MAX_BYTES escapes of four bytes, then the ending below
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = HEX_UPPER[c >> 4];
            out[o++] = HEX_UPPER[c & 15];
            ++i;
        } else {
            memcpy(out + o, v + i, k);
            o += k;
            i += k;
        }
    }
    out[o++] = '"';
    if (i < n) {
        memcpy(out + o, "...", 3);
        o += 3;
    }
    out[o] = 0;
}

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

int str_ieq(const char* a, const char* b) {
    if (!a || !b) return (!a && !b) ? 1 : 0;
    for (;; ++a, ++b) {
        if (fold_ascii(*a) != fold_ascii(*b)) return 0;
        if (!*a) return 1;
    }
}

int str_ieq_n(const char* a, size_t an, const char* b) {
    for (size_t i = 0; i < an; ++i)
        if (!b[i] || fold_ascii(a[i]) != fold_ascii(b[i])) return 0;
    return b[an] == 0;
}

const char* str_iprefix(const char* s, const char* prefix) {
    if (!s || !prefix) return nullptr;
    size_t n = strlen(prefix);
    if (strlen(s) < n) return nullptr;
    for (size_t i = 0; i < n; ++i)
        if (fold_ascii(s[i]) != fold_ascii(prefix[i])) return nullptr;
    return s + n;
}

char* x_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int base64_decode(const char* s, size_t n, char* out, size_t outn, size_t* out_len) {
    while (n > 0 && s[n - 1] == '=') --n;  // the padding says nothing the length does not
    if (n % 4 == 1 || outn == 0) return -1;
    size_t o = 0;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        int v = base64_value(s[i]);
        if (v < 0) return -1;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o + 1 >= outn) return -1;
            out[o++] = (char)((acc >> bits) & 0xff);
        }
    }
    out[o] = 0;
    if (out_len) *out_len = o;
    return 0;
}

int const_time_eq(const char* a, size_t an, const char* b, size_t bn) {
    // Every byte of a (the presented text) is visited whatever b (the secret) holds, so the
    // time tells only the presented length, which the presenter already knows.
    unsigned diff = (an == bn) ? 0u : 1u;
    for (size_t i = 0; i < an; ++i) {
        unsigned char y = (i < bn) ? (unsigned char)b[i] : 0;
        diff |= (unsigned)((unsigned char)a[i] ^ y);
    }
    return diff == 0 ? 1 : 0;
}

int utf8_seq_len(const char* s, size_t n, unsigned* cp) {
    if (n == 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    unsigned c = p[0];
    int len;
    unsigned min;  // the smallest code point of this length: anything below is overlong
    if (c < 0x80) { len = 1; min = 0; }
    else if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; c &= 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; c &= 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; c &= 0x07; }
    else return 0;
    if ((size_t)len > n) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (cp) *cp = c;
    return len;
}

int dec_read(const char* s, size_t n, unsigned long long max, unsigned long long* out) {
    if (!s || n == 0) return -1;
    unsigned long long v = 0;
    bool over = false;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        unsigned d = (unsigned)(s[i] - '0');
        if (!over && v > (max - d) / 10) over = true;  // v * 10 + d would pass max
        if (!over) v = v * 10 + d;
    }
    *out = over ? max : v;
    return over ? 1 : 0;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

int natural_cmp(const char* a, const char* b) {
    const char* p = a;
    const char* q = b;
    while (*p && *q) {
        if (is_digit(*p) && is_digit(*q)) {
            while (*p == '0') ++p;  // a run's value does not depend on its leading zeros
            while (*q == '0') ++q;
            size_t np = 0, nq = 0;
            while (is_digit(p[np])) ++np;
            while (is_digit(q[nq])) ++nq;
            if (np != nq) return np < nq ? -1 : 1;  // more significant digits: the larger
            int c = memcmp(p, q, np);  // as long: the digits decide, however many
            if (c != 0) return c;
            p += np;
            q += nq;
            continue;
        }
        char x = fold_ascii(*p), y = fold_ascii(*q);
        if (x != y) return (unsigned char)x < (unsigned char)y ? -1 : 1;
        ++p;
        ++q;
    }
    if (*p || *q) return *p ? 1 : -1;
    return strcmp(a, b);  // the same reading ("a01", "a1", "A1"): the bytes keep it total
}

int name_holds(const char* name, const char* text) {
    if (!text || !*text) return 1;
    size_t tn = strlen(text), nn = strlen(name);
    for (size_t at = 0; at + tn <= nn; ++at)
        if (str_ieq_n(name + at, tn, text)) return 1;
    return 0;
}
