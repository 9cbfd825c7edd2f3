// subtitle: SubRip to WebVTT as a machine fed a piece at a time: bytes become characters in the
// text's encoding, characters become lines, lines become cues, each cue line leaving with its
// markup sorted as it goes. Leans on text for the builder, utf8_seq_len and dec_read.
#include "subtitle.h"
#include <cstddef>
#include <cstring>

// Where the next line falls (sub_conv.state).
enum {
    AT_GAP = 0,  // between cues: blank lines, then a cue's number or its times
    AT_TIMES,    // after a cue's number: its times
    AT_TEXT,     // inside a cue: its text lines, up to a blank one
    AT_SKIP,     // inside a cue whose times are malformed: left out up to a blank line
};

#define REPLACEMENT 0xFFFDu

// Windows-1252's characters for 0x80..0x9F; the five bytes it leaves unassigned stand for the
// control characters of the same number, as browsers read them.
static const unsigned short CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

static const char HEADER[] = "WEBVTT\n\n";

// n bytes of WebVTT made: counted, and past the skipped ones given to out.
static void put(sub_conv* c, const char* s, size_t n) {
    c->made += (long long)n;
    if (!c->out) return;
    if (c->skip >= (long long)n) {
        c->skip -= (long long)n;
        return;
    }
    s += c->skip;
    n -= (size_t)c->skip;
    c->skip = 0;
    sb_putn(c->out, s, n);
}

static bool blank(char ch) { return ch == ' ' || ch == '\t'; }
static bool digit(char ch) { return ch >= '0' && ch <= '9'; }

// The digits at s[*i, n) as a number of exactly want digits (0: one or more) up to max.
static bool read_num(const char* s, size_t n, size_t* i, size_t want, unsigned long long max,
                     unsigned long long* v) {
    size_t k = *i;
    while (k < n && digit(s[k])) ++k;
    size_t len = k - *i;
    if (len == 0 || (want && len != want)) return false;
    if (dec_read(s + *i, len, max, v) != 0) return false;  // past max, as malformed
    *i = k;
    return true;
}

// One time, H:MM:SS,mmm (hours of any digits up to 99999, a comma or dot before the
// milliseconds), at s[*i, n) into *ms.
static bool read_time(const char* s, size_t n, size_t* i, long long* ms) {
    unsigned long long h = 0, m = 0, sec = 0, milli = 0;
    if (!read_num(s, n, i, 0, 99999, &h)) return false;
    if (*i >= n || s[*i] != ':') return false;
    ++*i;
    if (!read_num(s, n, i, 2, 59, &m)) return false;
    if (*i >= n || s[*i] != ':') return false;
    ++*i;
    if (!read_num(s, n, i, 2, 59, &sec)) return false;
    if (*i >= n || (s[*i] != ',' && s[*i] != '.')) return false;
    ++*i;
    if (!read_num(s, n, i, 3, 999, &milli)) return false;
    *ms = (long long)(((h * 60 + m) * 60 + sec) * 1000 + milli);
    return true;
}

// A cue's times line, "START --> END" with anything after a blank (positions), END not before
// START.
static bool read_times(const char* s, size_t n, long long* from, long long* to) {
    size_t i = 0;
    while (i < n && blank(s[i])) ++i;
    if (!read_time(s, n, &i, from)) return false;
    while (i < n && blank(s[i])) ++i;
    if (n - i < 3 || memcmp(s + i, "-->", 3) != 0) return false;
    i += 3;
    while (i < n && blank(s[i])) ++i;
    if (!read_time(s, n, &i, to)) return false;
    if (i < n && !blank(s[i])) return false;
    return *to >= *from;
}

static char* put_time(char* p, long long ms) {
    long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    char digits[8];
    int k = 0;
    do digits[k++] = (char)('0' + h % 10); while ((h /= 10) > 0);
    if (k < 2) digits[k++] = '0';
    while (k) *p++ = digits[--k];
    *p++ = ':';
    *p++ = (char)('0' + m / 10);
    *p++ = (char)('0' + m % 10);
    *p++ = ':';
    *p++ = (char)('0' + s / 10);
    *p++ = (char)('0' + s % 10);
    *p++ = '.';
    *p++ = (char)('0' + f / 100);
    *p++ = (char)('0' + f / 10 % 10);
    *p++ = (char)('0' + f % 10);
    return p;
}

static void put_times(sub_conv* c, long long from, long long to) {
    char t[64];
    char* p = put_time(t, from);
    memcpy(p, " --> ", 5);
    p = put_time(p + 5, to);
    *p++ = '\n';
    put(c, t, (size_t)(p - t));
}

// The tags a cue keeps as they are (any letter case in, lower case out).
static const char* const KEPT_TAGS[] = {"<i>", "</i>", "<b>", "</b>", "<u>", "</u>"};

// Where the tag "<font" (any case, then a blank or '>') or "</font>" at s[i, n) ends, past its
// '>'; 0 when none is there.
static size_t font_tag_end(const char* s, size_t n, size_t i) {
    const char* p = s + i;
    size_t left = n - i;
    bool open = left > 5 && str_ieq_n(p, 5, "<font") && (blank(p[5]) || p[5] == '>');
    bool close = left >= 7 && str_ieq_n(p, 7, "</font>");
    if (!open && !close) return 0;
    const char* gt = static_cast<const char*>(memchr(p, '>', left));
    return gt ? (size_t)(gt - s) + 1 : 0;
}

// One text line of a cue, its escapes made and its dropped markup gone; sent unless nothing but
// blanks is left (an empty line would end the cue).
static void put_text(sub_conv* c, const char* s, size_t n) {
    char* o = c->cue;
    size_t k = 0;
    bool shown = false;
    for (size_t i = 0; i < n;) {
        char ch = s[i];
        if (ch == '{' && i + 1 < n && s[i + 1] == '\\') {  // {\an8} and the like: a style code
            const char* end = static_cast<const char*>(memchr(s + i, '}', n - i));
            if (end) {
                i = (size_t)(end - s) + 1;
                continue;
            }
        }
        if (ch == '<') {
            size_t past = font_tag_end(s, n, i);
            if (past) {
                i = past;
                continue;
            }
            bool kept = false;
            for (const char* t : KEPT_TAGS) {
                size_t tn = strlen(t);
                if (n - i >= tn && str_ieq_n(s + i, tn, t)) {
                    memcpy(o + k, t, tn);
                    k += tn;
                    i += tn;
                    kept = true;
                    break;
                }
            }
            if (kept) continue;
            memcpy(o + k, "&lt;", 4);
            k += 4;
            shown = true;
            ++i;
            continue;
        }
        if (ch == '&') {
            memcpy(o + k, "&amp;", 5);
            k += 5;
        } else if (ch == '>' && k >= 2 && o[k - 1] == '-' && o[k - 2] == '-') {
            memcpy(o + k, "&gt;", 4);  // "-->" would end a cue's text
            k += 4;
        } else {
            o[k++] = ch;
        }
        if (!blank(ch)) shown = true;
        ++i;
    }
    if (!shown) return;
    o[k++] = '\n';
    put(c, o, k);
}

static bool has_arrow(const char* s, size_t n) {
    for (size_t i = 0; i + 3 <= n; ++i)
        if (s[i] == '-' && s[i + 1] == '-' && s[i + 2] == '>') return true;
    return false;
}

// A whole line (its end not included) in the cue machine.
static void take_line(sub_conv* c) {
    const char* s = c->line;
    size_t n = c->line_n;
    c->line_n = 0;
    size_t b = 0;
    while (b < n && blank(s[b])) ++b;
    bool empty = b == n;
    long long from = 0, to = 0;
    switch (c->state) {
    case AT_GAP:
        if (empty) return;
        if (read_times(s, n, &from, &to)) {
            put_times(c, from, to);
            c->state = AT_TEXT;
        } else {
            // A cue's number, or a times line no reader could take: its cue is left out.
            c->state = has_arrow(s, n) ? AT_SKIP : AT_TIMES;
        }
        return;
    case AT_TIMES:
        if (empty) {
            c->state = AT_GAP;
        } else if (read_times(s, n, &from, &to)) {
            put_times(c, from, to);
            c->state = AT_TEXT;
        } else {
            c->state = AT_SKIP;
        }
        return;
    case AT_TEXT:
        if (empty) {
            put(c, "\n", 1);
            c->state = AT_GAP;
        } else {
            put_text(c, s, n);
        }
        return;
    default:
        if (empty) c->state = AT_GAP;
        return;
    }
}

// One character of the text: a line end, or part of the line (as UTF-8, while it has room).
static void take_char(sub_conv* c, unsigned cp) {
    bool first = c->fresh;
    c->fresh = 0;
    if (first && cp == 0xFEFF) return;  // a byte-order mark
    if (cp == '\n' && c->cr) {
        c->cr = 0;
        return;
    }
    c->cr = cp == '\r';
    if (cp == '\r' || cp == '\n') return take_line(c);
    if (cp == 0) cp = REPLACEMENT;
    char u[4];
    size_t k;
    if (cp < 0x80) {
        u[0] = (char)cp;
        k = 1;
    } else if (cp < 0x800) {
        u[0] = (char)(0xC0 | (cp >> 6));
        u[1] = (char)(0x80 | (cp & 0x3F));
        k = 2;
    } else if (cp < 0x10000) {
        u[0] = (char)(0xE0 | (cp >> 12));
        u[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        u[2] = (char)(0x80 | (cp & 0x3F));
        k = 3;
    } else {
        u[0] = (char)(0xF0 | (cp >> 18));
        u[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        u[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        u[3] = (char)(0x80 | (cp & 0x3F));
        k = 4;
    }
    if (c->line_n + k > sizeof c->line) return;  // the line's tail is lost, whole characters
    memcpy(c->line + c->line_n, u, k);
    c->line_n += k;
}

// A UTF-16 unit: surrogates paired, a lone one U+FFFD.
static void take_unit(sub_conv* c, unsigned u) {
    if (c->high) {
        unsigned hi = c->high;
        c->high = 0;
        if (u >= 0xDC00 && u <= 0xDFFF) return take_char(c, 0x10000 + ((hi - 0xD800) << 10) + (u - 0xDC00));
        c->bad = 1;
        take_char(c, REPLACEMENT);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
        c->high = u;
        return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
        c->bad = 1;
        u = REPLACEMENT;
    }
    take_char(c, u);
}

// UTF-8 bytes: each sequence judged by utf8_seq_len; one the end of a feed may have cut is
// kept in part until the next feed (or the end, last) decides it.
static void feed_utf8(sub_conv* c, const char* in, size_t n, bool last) {
    size_t i = 0;
    while (c->part_n) {  // the bytes kept, and as many of in as one character may need
        char t[8];
        size_t pn = (size_t)c->part_n;
        size_t k = n - i < 4 - pn ? n - i : 4 - pn;
        memcpy(t, c->part, pn);
        memcpy(t + pn, in + i, k);
        unsigned cp = 0;
        int len = utf8_seq_len(t, pn + k, &cp);
        if (len == 0 && !last && pn + k < 4 && i + k == n) {  // perhaps cut short still
            memcpy(c->part + pn, in + i, k);
            c->part_n = (int)(pn + k);
            return;
        }
        size_t used = len > 0 ? (size_t)len : 1;  // no character: its first byte is lost
        if (len == 0) c->bad = 1;
        take_char(c, len > 0 ? cp : REPLACEMENT);
        if (used >= pn) {
            i += used - pn;
            c->part_n = 0;
        } else {
            memmove(c->part, c->part + used, pn - used);
            c->part_n = (int)(pn - used);
        }
    }
    while (i < n) {
        unsigned char b = (unsigned char)in[i];
        if (b < 0x80) {
            take_char(c, b);
            ++i;
            continue;
        }
        unsigned cp = 0;
        int len = utf8_seq_len(in + i, n - i, &cp);
        if (len > 0) {
            take_char(c, cp);
            i += (size_t)len;
        } else if (!last && n - i < 4) {  // perhaps cut short: the next feed tells
            memcpy(c->part, in + i, n - i);
            c->part_n = (int)(n - i);
            return;
        } else {
            c->bad = 1;
            take_char(c, REPLACEMENT);
            ++i;
        }
    }
}

void sub_init(sub_conv* c, int enc, sbuf* out, long long skip) {
    memset(c, 0, offsetof(sub_conv, line));
    c->enc = enc;
    c->state = AT_GAP;
    c->fresh = 1;
    c->line_n = 0;
    c->out = out;
    c->skip = skip;
    c->made = 0;
    put(c, HEADER, sizeof HEADER - 1);
}

void sub_feed(sub_conv* c, const char* in, size_t n) {
    if (c->enc == SUB_UTF8) return feed_utf8(c, in, n, false);
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = (unsigned char)in[i];
        if (c->enc == SUB_CP1252 || c->enc == SUB_LATIN1) {
            take_char(c, c->enc == SUB_CP1252 && b >= 0x80 && b < 0xA0 ? CP1252_HIGH[b - 0x80] : b);
            continue;
        }
        if (!c->part_n) {
            c->part[0] = b;
            c->part_n = 1;
            continue;
        }
        c->part_n = 0;
        unsigned u = c->enc == SUB_UTF16LE ? c->part[0] | (unsigned)b << 8 : (unsigned)c->part[0] << 8 | b;
        take_unit(c, u);
    }
}

void sub_end(sub_conv* c) {
    if (c->enc == SUB_UTF8 && c->part_n) feed_utf8(c, "", 0, true);
    if (c->part_n || c->high) {  // half a UTF-16 unit, or a high surrogate alone
        c->part_n = 0;
        c->high = 0;
        c->bad = 1;
        take_char(c, REPLACEMENT);
    }
    if (c->line_n) take_line(c);  // the last line, with no end of its own
    if (c->state == AT_TEXT) put(c, "\n", 1);
    c->state = AT_GAP;
}

int sub_sniff(const char* head, size_t n) {
    if (n >= 2 && (unsigned char)head[0] == 0xFF && (unsigned char)head[1] == 0xFE) return SUB_UTF16LE;
    if (n >= 2 && (unsigned char)head[0] == 0xFE && (unsigned char)head[1] == 0xFF) return SUB_UTF16BE;
    return SUB_GUESS;
}

int sub_charset(const char* name) {
    static const struct {
        const char* name;
        int enc;
    } NAMES[] = {{"utf-8", SUB_UTF8},          {"utf-16le", SUB_UTF16LE},
                 {"utf-16be", SUB_UTF16BE},    {"windows-1252", SUB_CP1252},
                 {"iso-8859-1", SUB_LATIN1}};
    for (const auto& e : NAMES)
        if (name && str_ieq(name, e.name)) return e.enc;
    return -1;
}
