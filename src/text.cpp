// text: the string builder and the text helpers: escaping for HTML, XML, URLs and JSON,
// percent-decoding, case-blind comparison, decimal digits, dotted addresses, base64, the
// listing's date cells and the HTTP dates, both ways. Leans on plat for the clock and calendar;
// nothing shared but constant tables.
#include "text.h"
#include "plat.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char HEX_UPPER[] = "0123456789ABCDEF";
static const char* const DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date text changes once a second: each thread formats it when the second has moved on.
// Beside it, the last other date the thread wrote (a file's time, asked for again and again).
struct date_text {
    long long sec;  // the second the text shows; -1 before the first use
    char text[HTTP_DATE_BYTES];
    long long other;
    char other_text[HTTP_DATE_BYTES];
};
static thread_local date_text t_date = {-1, {0}, -1, {0}};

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

char* dec_digits(long long v, char (&out)[DEC_BYTES]) {
    size_t i = DEC_BYTES;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        out[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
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

void sb_xml(sbuf* b, const char* s) { put_markup(b, s, true); }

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

int parse_ipv4(const char* s, size_t n, unsigned* addr) {
    unsigned a = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i == n || s[i++] != '.')) return 0;
        size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 3 && s[i] >= '0' && s[i] <= '9')
            v = v * 10 + (unsigned)(s[i++] - '0');
        // A leading zero is refused: other readers take "010" as octal, so it names two addresses.
        if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return 0;
        a = (a << 8) | v;
    }
    if (i != n) return 0;  // a fourth digit, a fifth part or anything else after the address
    if (addr) *addr = a;
    return 1;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int parse_ipv6(const char* s, size_t n, unsigned char* out) {
    unsigned g[8];
    int ng = 0;
    int gap = -1;  // the group count where "::" stands, -1 while there is none
    size_t i = 0;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    }
    while (i < n) {
        size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 5 && hex_digit(s[i]) >= 0) v = v * 16 + (unsigned)hex_digit(s[i++]);
        if (i < n && s[i] == '.') {  // the last 32 bits, dotted
            unsigned a4 = 0;
            if (ng > 6 || !parse_ipv4(s + start, n - start, &a4)) return 0;
            g[ng++] = a4 >> 16;
            g[ng++] = a4 & 0xFFFFu;
            i = n;
            break;
        }
        if (i == start || i - start > 4 || ng == 8) return 0;
        g[ng++] = v;
        if (i == n) break;
        if (s[i++] != ':' || i == n) return 0;  // a group ends at ':', and one must follow it
        if (s[i] == ':') {
            if (gap >= 0) return 0;  // "::" only once
            gap = ng;
            ++i;
        }
    }
    if (gap < 0 ? ng != 8 : ng > 7) return 0;
    if (out) {
        int fill = 8 - ng;  // zero groups "::" stands for
        int k = 0;
        for (int j = 0; j < ng; ++j) {
            if (j == gap)
                for (int z = 0; z < fill; ++z) out[2 * k] = out[2 * k + 1] = 0, ++k;
            out[2 * k] = (unsigned char)(g[j] >> 8);
            out[2 * k + 1] = (unsigned char)(g[j] & 0xFFu);
            ++k;
        }
        while (k < 8) out[2 * k] = out[2 * k + 1] = 0, ++k;  // "::" at the end, or alone
    }
    return 1;
}

void format_ipv6(const unsigned char* a, char* out) {
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
    int best = -1, best_len = 1;  // a single zero group is written as "0"
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j > i ? j : i + 1;
    }
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            *p++ = ':';
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) *p++ = ':';
        p += snprintf(p, 5, "%x", g[i]);
    }
    *p = 0;
}

// Two decimal digits of v (0..99) at p.
static char* put2(char* p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

// The calendar fields of t, each checked to its usual width: false for a year past four
// digits or before year 0 (a file system may store such times; tmpfs takes them).
static bool calendar_of(long long t, struct tm* tm) {
    plat_gmtime(t, tm);
    long long year = (long long)tm->tm_year + 1900;  // tm_year may lie near INT_MAX
    return year >= 0 && year <= 9999 && tm->tm_mon >= 0 && tm->tm_mon < 12 && tm->tm_mday >= 1 &&
           tm->tm_mday <= 31 && tm->tm_hour >= 0 && tm->tm_hour < 24 && tm->tm_min >= 0 &&
           tm->tm_min < 60 && tm->tm_sec >= 0 && tm->tm_sec < 61 && tm->tm_wday >= 0 &&
           tm->tm_wday < 7;
}

// "YYYY-MM-DD" at p; returns past it.
static char* put_ymd(char* p, const struct tm& tm) {
    int year = tm.tm_year + 1900;
    p = put2(p, year / 100);
    p = put2(p, year % 100);
    *p++ = '-';
    p = put2(p, tm.tm_mon + 1);
    *p++ = '-';
    return put2(p, tm.tm_mday);
}

void date_cell(long long t, char* out) {
    struct tm tm;
    if (!calendar_of(t, &tm)) {
        out[0] = 0;  // no date a reader would recognise: an empty cell
        return;
    }
    char* p = put_ymd(out, tm);
    *p++ = ' ';
    p = put2(p, tm.tm_hour);
    *p++ = ':';
    p = put2(p, tm.tm_min);
    *p = 0;
}

void date_iso(long long t, char* out) {
    struct tm tm;
    if (!calendar_of(t, &tm)) {
        out[0] = 0;
        return;
    }
    char* p = put_ymd(out, tm);
    *p++ = 'T';
    p = put2(p, tm.tm_hour);
    *p++ = ':';
    p = put2(p, tm.tm_min);
    *p++ = ':';
    p = put2(p, tm.tm_sec);
    memcpy(p, "Z", 2);
}

const char* date_now(void) {
    long long now = plat_wall_s();
    if (now != t_date.sec) {
        http_date_of(now, t_date.text);
        t_date.sec = now;
    }
    return t_date.text;
}

const char* date_of_kept(long long t) {
    if (t != t_date.other || !t_date.other_text[0]) {
        http_date_of(t, t_date.other_text);
        t_date.other = t;
    }
    return t_date.other_text;
}

void http_date(char* out, size_t outn) {
    char d[HTTP_DATE_BYTES];
    http_date_of(plat_wall_s(), d);
    snprintf(out, outn, "%s", d);
}

void http_date_of(long long t, char* out) {
    struct tm tm;
    if (!calendar_of(t, &tm)) {
        // Past what the form can say: the nearest end it can.
        memcpy(out, t < 0 ? "Thu, 01 Jan 1970 00:00:00 GMT" : "Fri, 31 Dec 9999 23:59:59 GMT",
               30);
        return;
    }
    // Fixed English names: the C library's would follow the host's locale.
    memcpy(out, DAY_NAMES[tm.tm_wday], 3);
    char* p = out + 3;
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, tm.tm_mday);
    *p++ = ' ';
    memcpy(p, MONTH_NAMES[tm.tm_mon], 3);
    p += 3;
    *p++ = ' ';
    int year = tm.tm_year + 1900;
    p = put2(p, year / 100);
    p = put2(p, year % 100);
    *p++ = ' ';
    p = put2(p, tm.tm_hour);
    *p++ = ':';
    p = put2(p, tm.tm_min);
    *p++ = ':';
    p = put2(p, tm.tm_sec);
    memcpy(p, " GMT", 5);
}

// Days from 1970-01-01 to the date y-m-d of the proleptic Gregorian calendar (m 1..12).
static long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Exactly n decimal digits at *p: their value, *p moved past them; -1 for anything else.
static int fixed_digits(const char** p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = (*p)[i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    *p += n;
    return v;
}

// One or two digits (a day of the asctime form, "_6" or "16"): the value, or -1.
static int day_digits(const char** p) {
    if (**p == ' ') {
        ++*p;
        return fixed_digits(p, 1);
    }
    return fixed_digits(p, 2);
}

static bool take(const char** p, const char* lit) {
    size_t n = strlen(lit);
    if (strncmp(*p, lit, n) != 0) return false;
    *p += n;
    return true;
}

static int month_of(const char** p) {
    for (int m = 0; m < 12; ++m)
        if (take(p, MONTH_NAMES[m])) return m + 1;
    return -1;
}

// "hh:mm:ss": false unless each field is two digits in range (a leap second's 60 taken).
static bool clock_of(const char** p, int* h, int* mi, int* s) {
    *h = fixed_digits(p, 2);
    if (*h < 0 || *h > 23 || !take(p, ":")) return false;
    *mi = fixed_digits(p, 2);
    if (*mi < 0 || *mi > 59 || !take(p, ":")) return false;
    *s = fixed_digits(p, 2);
    return *s >= 0 && *s <= 60;
}

int parse_http_date(const char* s, long long* t) {
    if (!s) return 0;
    static const char* const LONG_DAYS[7] = {"Sunday,", "Monday,", "Tuesday,", "Wednesday,",
                                             "Thursday,", "Friday,", "Saturday,"};
    const char* p = s;
    long long year = -1;
    int mon = -1, day = -1, h = 0, mi = 0, sec = 0;
    if (strlen(p) > 4 && p[3] == ',') {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        p += 4;
        if (!take(&p, " ")) return 0;
        day = fixed_digits(&p, 2);
        if (!take(&p, " ") || (mon = month_of(&p)) < 0 || !take(&p, " ")) return 0;
        year = fixed_digits(&p, 4);
        if (!take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " GMT")) return 0;
    } else if (strlen(p) > 4 && p[3] == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
        p += 4;
        if ((mon = month_of(&p)) < 0 || !take(&p, " ")) return 0;
        day = day_digits(&p);
        if (!take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " ")) return 0;
        year = fixed_digits(&p, 4);
    } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        bool named = false;
        for (const char* d : LONG_DAYS)
            if (take(&p, d)) {
                named = true;
                break;
            }
        if (!named || !take(&p, " ")) return 0;
        day = fixed_digits(&p, 2);
        if (!take(&p, "-") || (mon = month_of(&p)) < 0 || !take(&p, "-")) return 0;
        int yy = fixed_digits(&p, 2);
        if (yy < 0 || !take(&p, " ") || !clock_of(&p, &h, &mi, &sec) || !take(&p, " GMT"))
            return 0;
        // RFC 9110 section 5.6.7: a two-digit year more than 50 years ahead is in the past.
        long long now_year = 1970 + plat_wall_s() / 31556952;
        year = (now_year / 100) * 100 + yy;
        if (year > now_year + 50) year -= 100;
    }
    if (*p != 0 || year < 0 || day < 1 || day > 31) return 0;
    // A leap second (60) counts as its minute's last.
    if (sec > 59) sec = 59;
    if (t) *t = days_from_civil(year, mon, day) * 86400 + h * 3600 + mi * 60 + sec;
    return 1;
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
