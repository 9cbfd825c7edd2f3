// util: the per-thread error state, the growable text builder, the text helpers (HTML, URL and
// JSON escaping, percent-decoding, case-insensitive tests, the listing date, the relative-path
// test) and the media-type table. Only the C library; no locks, nothing shared but MIMES.
#include "internal.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static thread_local int t_code = 0;
static thread_local char t_err[ERR_MSG_BYTES];

static const char HEX_UPPER[] = "0123456789ABCDEF";

struct mime_row { const char* ext; const char* mime; };
static const mime_row MIMES[] = {
    {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"}, {"webm", "video/webm"}, {"mov", "video/quicktime"},
    {"ts", "video/mp2t"}, {"m2ts", "video/mp2t"}, {"mts", "video/mp2t"},
    {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"vob", "video/mpeg"},
    {"flv", "video/x-flv"}, {"f4v", "video/x-flv"}, {"wmv", "video/x-ms-wmv"},
    {"ogv", "video/ogg"}, {"3gp", "video/3gpp"}, {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},
    {"aac", "audio/aac"}, {"flac", "audio/flac"}, {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
    {"opus", "audio/ogg"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"png", "image/png"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
    {"heic", "image/heic"}, {"heif", "image/heic"}, {"webp", "image/webp"},
    {"srt", "text/srt"}, {"ass", "text/x-ass"}, {"ssa", "text/x-ass"},
    {"vtt", "text/vtt"}, {"sub", "text/plain"}, {"smi", "application/smil"},
    {"txt", "text/plain"}, {"htm", "text/html"}, {"html", "text/html"},
    {"css", "text/css"}, {"js", "text/javascript"}, {"json", "application/json"},
    {"xml", "application/xml"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"pdfx", "application/octet-stream"},
};
static_assert(sizeof(MIMES) / sizeof(MIMES[0]) == 52, "the media table has 52 rows");

static char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------------------
// Error state

void set_error(int code, const char* fmt, ...) {
    t_code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);  // a longer message is cut after 511 bytes
    va_end(ap);
}

void set_ok(void) {
    t_code = 0;
    t_err[0] = 0;
}

int t_code_get(void) { return t_code; }
const char* t_err_get(void) { return t_err; }

// ---------------------------------------------------------------------------------------
// String builder

// Makes room for `need` more bytes (terminator included). 0, or -1 with the builder unchanged
// and marked failed.
static int sb_grow(sbuf* b, size_t need) {
    if (b->n + need <= b->cap) return 0;
    size_t cap = b->cap ? b->cap : 256;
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

// The plain bytes [run, end) in one append; none at all for an empty run.
static void put_run(sbuf* b, const char* run, const char* end) {
    if (end > run) sb_putn(b, run, (size_t)(end - run));
}

void sb_html(sbuf* b, const char* s) {
    if (!s) return;
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (; *p; ++p) {
        unsigned char c = *p;
        if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') continue;
        put_run(b, run, reinterpret_cast<const char*>(p));
        run = reinterpret_cast<const char*>(p) + 1;
        switch (c) {
        case '&': sb_putn(b, "&amp;", 5); break;
        case '<': sb_putn(b, "&lt;", 4); break;
        case '>': sb_putn(b, "&gt;", 4); break;
        case '"': sb_putn(b, "&quot;", 6); break;
        case '\'': sb_putn(b, "&#x27;", 6); break;
        default:  // the same pieces as ever, so a refused one leaves out what it did
            sb_putn(b, "&#x", 3);
            sb_putc(b, HEX_UPPER[c >> 4]);
            sb_putc(b, HEX_UPPER[c & 15]);
            sb_putc(b, ';');
        }
    }
    put_run(b, run, reinterpret_cast<const char*>(p));
}

int sb_url_encode(sbuf* b, const char* s) {
    if (!s) return 0;
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (; *p; ++p) {
        unsigned char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) continue;
        put_run(b, run, reinterpret_cast<const char*>(p));
        run = reinterpret_cast<const char*>(p) + 1;
        sb_putc(b, '%');  // three pieces, as ever
        sb_putc(b, HEX_UPPER[c >> 4]);
        sb_putc(b, HEX_UPPER[c & 15]);
    }
    put_run(b, run, reinterpret_cast<const char*>(p));
    return 0;
}

void sb_json_str(sbuf* b, const char* s) {
    if (!s) return;
    const char* run = s;  // plain bytes go out in runs, escapes one by one
    const char* p = s;
    for (; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        sb_putn(b, run, (size_t)(p - run));
        run = p + 1;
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
    c = fold(c);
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

int str_ieq(const char* a, const char* b) {
    if (!a || !b) return (!a && !b) ? 1 : 0;
    for (;; ++a, ++b) {
        if (fold(*a) != fold(*b)) return 0;
        if (!*a) return 1;
    }
}

const char* str_iprefix(const char* s, const char* prefix) {
    if (!s || !prefix) return nullptr;
    size_t n = strlen(prefix);
    if (strlen(s) < n) return nullptr;
    for (size_t i = 0; i < n; ++i)
        if (fold(s[i]) != fold(prefix[i])) return nullptr;
    return s + n;
}

char* x_strdup(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

// Two decimal digits of v (0..99) at p.
static char* put2(char* p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

void date_cell(long long t, char* out) {
    struct tm tm;
    plat_gmtime(t, &tm);
    long long year = (long long)tm.tm_year + 1900;  // tm_year may lie near INT_MAX
    if (year >= 0 && year <= 9999 && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 0 &&
        tm.tm_mday < 100 && tm.tm_hour >= 0 && tm.tm_hour < 100 && tm.tm_min >= 0 &&
        tm.tm_min < 100 && tm.tm_sec >= 0 && tm.tm_sec < 100) {
        // Every field in its usual width: the cell without printf, the same bytes.
        char* p = put2(out, tm.tm_mon + 1);
        *p++ = '/';
        p = put2(p, tm.tm_mday);
        *p++ = '/';
        p = put2(p, (int)(year / 100));
        p = put2(p, (int)(year % 100));
        *p++ = ' ';
        p = put2(p, tm.tm_hour);
        *p++ = ':';
        p = put2(p, tm.tm_min);
        *p++ = ':';
        p = put2(p, tm.tm_sec);
        memcpy(p, " +00:00", 8);
        return;
    }
    int k = snprintf(out, DATE_CELL_BYTES, "%02d/%02d/%04lld %02d:%02d:%02d +00:00",
                     tm.tm_mon + 1, tm.tm_mday, year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (k < 0) out[0] = 0;  // years past four digits are cut, as the 40-byte cell allows
}

int path_is_safe(const char* rel) {
    if (!rel) return 400;
    if (!*rel) return 0;
    size_t n = strlen(rel);
    if (n > REL_MAX_BYTES) return 400;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)rel[i];
        if (c < 0x20 || c == '\\') return 400;
    }
    const char* seg = rel;
    for (;;) {
        const char* end = strchr(seg, '/');
        size_t len = end ? (size_t)(end - seg) : strlen(seg);
        if ((len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.')) return 404;
        if (!end) return 0;
        seg = end + 1;
    }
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

// ---------------------------------------------------------------------------------------
// Media types

int mime_lookup(const char* name, char* out, size_t outn) {
    snprintf(out, outn, "%s", MIME_DEFAULT);
    if (!name) return 0;
    const char* dot = strrchr(name, '.');
    if (!dot || !dot[1]) return 0;
    const char* ext = dot + 1;
    if (strchr(ext, '/') || strchr(ext, '\\')) return 0;  // the dot belongs to a folder name
    size_t n = strlen(ext);
    for (const mime_row& r : MIMES) {
        if (strlen(r.ext) != n) continue;
        size_t i = 0;
        while (i < n && fold(ext[i]) == r.ext[i]) ++i;
        if (i == n) {
            snprintf(out, outn, "%s", r.mime);
            return 0;
        }
    }
    return 0;
}
