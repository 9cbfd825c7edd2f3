// media_read: the bounded access to a media file's bytes, byte order, and the text fields the
// readers fill as UTF-8. Leans on text for the one UTF-8 validator and the decimal reader.
#include "media_read.h"
#include "text.h"
#include <cstring>

// Fills the window at offset at with as much of the file as one read gives: 1 when it holds
// at least one byte.
static int fill_window(probe_src* s, long long at) {
    // Refusing here leaves the old window in place, still usable for the offsets it covers.
    if (s->reads >= PROBE_MAX_READS || at < 0 || at >= s->size) return 0;
    long long want = s->size - at;
    if (want > PROBE_READ_BYTES) want = PROBE_READ_BYTES;
    // Counted before the call, so a failed read spends one of the PROBE_MAX_READS too.
    ++s->reads;
    long long got = s->read_at(s->ctx, at, s->win, (size_t)want);
    s->win_at = at;
    // The count is clamped to what was asked for, so a read_at that reports more cannot push
    // win_len past the buffer. A failure stores 0, which makes probe_span ignore a window whose
    // bytes may be half overwritten.
    s->win_len = got > 0 ? (size_t)(got > want ? want : got) : 0;
    return s->win_len > 0;
}

int probe_open(probe_src* s, probe_read_fn fn, void* ctx, long long size, unsigned char* head,
               unsigned char* win) {
    s->read_at = fn;
    s->ctx = ctx;
    s->size = size;
    s->reads = 0;
    s->head = head;
    s->head_len = 0;
    s->win = win;
    s->win_at = 0;
    s->win_len = 0;
    // Every field is set by now, so even after a 0 the struct holds no stray lengths.
    if (size <= 0) return 0;
    long long want = size < PROBE_READ_BYTES ? size : PROBE_READ_BYTES;
    ++s->reads;
    long long got = fn(ctx, 0, head, (size_t)want);
    if (got <= 0) return 0;
    s->head_len = (size_t)(got > want ? want : got);
    return 1;
}

const unsigned char* probe_span(probe_src* s, long long at, size_t n, size_t* got) {
    *got = 0;
    // Turning n == 0 away here keeps the promise that a non-NULL result has at least one byte.
    if (at < 0 || at >= s->size || n == 0) return nullptr;
    if (n > PROBE_READ_BYTES) n = PROBE_READ_BYTES;
    long long rest = s->size - at;
    size_t whole = rest < (long long)n ? (size_t)rest : n;  // what the file holds of them
    // Head and window are never joined. With 65536 bytes in head, 10 bytes asked for at 65530 find
    // only 6 there, so the window is read afresh from 65530.
    if (at < (long long)s->head_len) {
        size_t have = s->head_len - (size_t)at;
        if (have >= whole || (long long)s->head_len >= s->size) {
            *got = have < whole ? have : whole;
            return s->head + at;
        }
    }
    if (s->win_len && at >= s->win_at && at < s->win_at + (long long)s->win_len) {
        size_t have = s->win_len - (size_t)(at - s->win_at);
        if (have >= whole) { *got = whole; return s->win + (at - s->win_at); }
    }
    // The new window begins exactly at the offset asked for, so small forward steps after it are
    // served from memory without spending another read.
    if (!fill_window(s, at)) return nullptr;
    *got = s->win_len < whole ? s->win_len : whole;
    return s->win;
}

const unsigned char* probe_bytes(probe_src* s, long long at, size_t n) {
    size_t got = 0;
    const unsigned char* p = probe_span(s, at, n, &got);
    // The comparison is with the caller's own n, not the one probe_span clamps, so asking for more
    // than PROBE_READ_BYTES gives NULL.
    return p && got == n ? p : nullptr;
}

unsigned long long be_uint(const unsigned char* p, int k) {
    unsigned long long v = 0;
    for (int i = 0; i < k; ++i) v = v << 8 | p[i];
    return v;
}

unsigned long long le_uint(const unsigned char* p, int k) {
    unsigned long long v = 0;
    for (int i = k - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Splitting off whole multiples keeps the product small. 100000 samples at 44100 Hz, in ms: q = 2,
// r = 11800, part = 11800 * 1000 / 44100 = 267, result 2267.
long long scale_ll(unsigned long long x, unsigned long long num, unsigned long long den) {
    // Whole multiples of den first; the rest's product in 64 bits where it fits, else in a
    // double (a den that large is past any real duration or rate).
    const unsigned long long cap = 9000000000000000000ull;
    unsigned long long q = x / den, r = x % den;
    // Dividing the cap instead of multiplying q tests for overflow without causing it; num is
    // tested first because it is the divisor.
    if (num && q > cap / num) return (long long)cap;
    unsigned long long part = num && r > ~0ull / num
                                  ? (unsigned long long)((double)r / (double)den * (double)num)
                                  : r * num / den;
    unsigned long long v = q * num + part;
    return (long long)(v > cap ? cap : v);
}

// Appends code point cp as UTF-8 at dst[*len] when it fits with a terminator: 1, else 0.
static int put_cp(char* dst, size_t room, size_t* len, unsigned cp) {
    char b[4];
    size_t k;
    if (cp < 0x80) { b[0] = (char)cp; k = 1; }
    else if (cp < 0x800) { b[0] = (char)(0xC0 | cp >> 6); b[1] = (char)(0x80 | (cp & 0x3F)); k = 2; }
    else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
        b[0] = (char)(0xE0 | cp >> 12); b[1] = (char)(0x80 | (cp >> 6 & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F)); k = 3;
    } else {
        b[0] = (char)(0xF0 | cp >> 18); b[1] = (char)(0x80 | (cp >> 12 & 0x3F));
        b[2] = (char)(0x80 | (cp >> 6 & 0x3F)); b[3] = (char)(0x80 | (cp & 0x3F)); k = 4;
    }
    // Checked before anything is copied, so a full field ends between characters, never inside
    // one.
    if (*len + k + 1 > room) return 0;
    memcpy(dst + *len, b, k);
    *len += k;
    return 1;
}

// Ends the field at len, trailing blanks taken off (fixed-width tags pad with them).
static void end_field(char* dst, size_t len) {
    while (len > 0 && dst[len - 1] == ' ') --len;
    // A text of nothing but blanks ends as "", so a later tag can still fill the field.
    dst[len] = 0;
}

void set_utf8(char* dst, size_t room, const unsigned char* s, size_t n) {
    // The first-value-wins test reads dst[0], so the field must already be initialised when a
    // setter is called.
    if (room == 0 || dst[0]) return;
    size_t len = 0, i = 0;
    while (i < n && s[i]) {
        int k = utf8_seq_len(reinterpret_cast<const char*>(s + i), n - i, nullptr);
        size_t step = k > 0 ? (size_t)k : 1;
        // The extra 1 is the terminator's: a 128-byte field takes at most 127 bytes of text.
        if (len + step + 1 > room) break;
        memcpy(dst + len, s + i, step);
        len += step;
        i += step;
    }
    end_field(dst, len);
}

void set_latin1(char* dst, size_t room, const unsigned char* s, size_t n) {
    if (room == 0 || dst[0]) return;
    size_t len = 0;
    // Latin-1 byte values are the code points themselves; those from 0x80 up take two bytes in
    // UTF-8, so the text may grow to twice its length.
    for (size_t i = 0; i < n && s[i]; ++i)
        if (!put_cp(dst, room, &len, s[i])) break;
    end_field(dst, len);
}

void set_utf16(char* dst, size_t room, const unsigned char* s, size_t n, int be) {
    if (room == 0 || dst[0]) return;
    size_t len = 0;
    // An odd byte left at the end is ignored.
    for (size_t i = 0; i + 1 < n;) {
        unsigned u = be ? (unsigned)(s[i] << 8 | s[i + 1]) : (unsigned)(s[i + 1] << 8 | s[i]);
        i += 2;
        if (u == 0) break;
        unsigned cp = u;
        if (u >= 0xD800 && u < 0xDC00) {
            unsigned v = 0;
            // This only peeks at the next unit. It is passed over when it completes the pair;
            // otherwise the next turn decodes it as a character of its own.
            if (i + 1 < n) v = be ? (unsigned)(s[i] << 8 | s[i + 1]) : (unsigned)(s[i + 1] << 8 | s[i]);
            if (v >= 0xDC00 && v < 0xE000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                i += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u < 0xE000) {
            cp = 0xFFFD;
        }
        if (!put_cp(dst, room, &len, cp)) break;
    }
    end_field(dst, len);
}

void set_number(int* out, const unsigned char* s, size_t n) {
    if (*out) return;
    size_t i = 0;
    while (i < n && s[i] == ' ') ++i;
    size_t d = i;
    while (d < n && d - i < 9 && s[d] >= '0' && s[d] <= '9') ++d;
    unsigned long long v = 0;
    if (d == i || dec_read(reinterpret_cast<const char*>(s + i), d - i, 99999, &v) != 0) return;
    // A 0 is not stored, so *out still counts as unset and a later tag may supply the number.
    if (v >= 1 && v <= 99999) *out = (int)v;
}

int key_is(const unsigned char* s, size_t n, const char* key) {
    size_t k = strlen(key);
    if (n != k) return 0;
    for (size_t i = 0; i < k; ++i) {
        unsigned char c = s[i];
        // Only the file's bytes are folded, so key must be written in capitals; a small letter in
        // it would never match.
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        if (c != (unsigned char)key[i]) return 0;
    }
    return 1;
}

// Too few bytes for a signature also give NULL, and the tag readers then fall back on the type the
// tag names.
const char* picture_type(const unsigned char* p, size_t n) {
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "image/jpeg";
    if (n >= 8 && !memcmp(p, "\x89PNG\r\n\x1a\n", 8)) return "image/png";
    return nullptr;
}
