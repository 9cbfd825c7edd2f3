// media_box: MP4 boxes and Matroska elements, walked by offset through media_read's window so
// that a box past a large one (the movie box after the media data) costs one read, and no box
// or element is trusted to lie inside the file or its parent before it is checked.
#include "media_box.h"
#include "media_read.h"
#include <cstring>

// A box's place: its header at at, its contents [body, end).
struct mp4_box {
    long long at, body, end;
    char type[4];
};

// The box whose header is at pos, inside [pos, limit): 1, or 0 for a header that is cut off
// or a size that does not fit.
static int mp4_box_at(probe_src* s, long long pos, long long limit, mp4_box* b) {
    if (limit - pos < 8) return 0;
    const unsigned char* p = probe_bytes(s, pos, 8);
    if (!p) return 0;
    unsigned long long size = be_uint(p, 4);
    memcpy(b->type, p + 4, 4);
    long long head = 8;
    if (size == 1) {  // the 64-bit size follows the type
        if (limit - pos < 16 || !(p = probe_bytes(s, pos + 8, 8))) return 0;
        size = be_uint(p, 8);
        head = 16;
    } else if (size == 0) {  // the box runs to the end of what holds it
        size = (unsigned long long)(limit - pos);
    }
    if (size < (unsigned long long)head || size > (unsigned long long)(limit - pos)) return 0;
    b->at = pos;
    b->body = pos + head;
    b->end = pos + (long long)size;
    return 1;
}

static int is_type(const mp4_box* b, const char* t) { return !memcmp(b->type, t, 4); }

// The first child of type t inside [from, to) into *out: 1, or 0 when none is found.
static int mp4_child(probe_src* s, long long from, long long to, const char* t, mp4_box* out) {
    for (long long pos = from; mp4_box_at(s, pos, to, out); pos = out->end)
        if (is_type(out, t)) return 1;
    return 0;
}

// What one track tells: its handler, its header's size, its first sample entry's audio.
struct mp4_track {
    char handler[4];
    int width, height, rate, channels;
};

static void read_tkhd(probe_src* s, const mp4_box* b, mp4_track* t) {
    const unsigned char* p = probe_bytes(s, b->body, 1);
    if (!p) return;
    long long at = b->body + (p[0] == 1 ? 88 : 76);  // version 1 has 64-bit times and duration
    if (at + 8 > b->end || !(p = probe_bytes(s, at, 8))) return;
    t->width = (int)(be_uint(p, 4) >> 16);  // 16.16 fixed point
    t->height = (int)(be_uint(p + 4, 4) >> 16);
}

// A descriptor's tag and length (1 to 4 bytes of 7 bits each) at p[*i, n): the length, or -1.
static long long descriptor(const unsigned char* p, size_t n, size_t* i, unsigned tag) {
    if (*i >= n || p[(*i)++] != tag) return -1;
    long long len = 0;
    for (int k = 0; k < 4 && *i < n; ++k) {
        unsigned char b = p[(*i)++];
        len = len << 7 | (b & 0x7F);
        if (!(b & 0x80)) return len <= (long long)(n - *i) ? len : (long long)(n - *i);
    }
    return -1;
}

// The AAC configuration in an esds box: the channels its decoder makes (the sample entry's
// count is 2 whatever the stream holds) and its sampling rate.
static void read_esds(probe_src* s, const mp4_box* b, mp4_track* t) {
    size_t n = 0;
    long long len = b->end - b->body;
    const unsigned char* p = probe_span(s, b->body, len < 256 ? (size_t)len : 256, &n);
    size_t i = 4;  // the full box's version and flags
    if (!p || descriptor(p, n, &i, 0x03) < 0 || i + 3 > n) return;
    unsigned flags = p[i + 2];
    i += 3;
    if (flags & 0x80) i += 2;                     // the stream it depends on
    if ((flags & 0x40) && i < n) i += 1 + p[i];   // a URL
    if (flags & 0x20) i += 2;                     // the clock reference's stream
    if (descriptor(p, n, &i, 0x04) < 0 || i + 13 > n) return;
    i += 13;  // object type, stream type, buffer size, bitrates
    long long dl = descriptor(p, n, &i, 0x05);
    if (dl < 2 || i + (size_t)dl > n) return;
    // The bits: object type (5, or 6 more after 31), rate index (4, or 24 bits after 15), channels (4).
    unsigned long long bits = 0;
    int have = 0;
    size_t end = i + (size_t)dl;
    auto take = [&](int k) {
        while (have < k && i < end) { bits = bits << 8 | p[i++]; have += 8; }
        if (have < k) return -1LL;
        have -= k;
        return (long long)(bits >> have & ((1ull << k) - 1));
    };
    long long object = take(5);
    if (object == 31) take(6);
    static const int RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                  16000, 12000, 11025, 8000, 7350};
    long long ri = take(4), rate = ri == 15 ? take(24) : ri >= 0 && ri < 13 ? RATES[ri] : -1;
    long long ch = take(4);
    if (rate > 0) t->rate = (int)rate;
    if (ch >= 1 && ch <= 7) t->channels = ch == 7 ? 8 : (int)ch;
}

static void read_mdia(probe_src* s, const mp4_box* mdia, mp4_track* t) {
    mp4_box b;
    if (mp4_child(s, mdia->body, mdia->end, "hdlr", &b) && b.body + 12 <= b.end) {
        const unsigned char* p = probe_bytes(s, b.body + 8, 4);
        if (p) memcpy(t->handler, p, 4);
    }
    mp4_box minf, stbl, stsd;
    if (!mp4_child(s, mdia->body, mdia->end, "minf", &minf) ||
        !mp4_child(s, minf.body, minf.end, "stbl", &stbl) ||
        !mp4_child(s, stbl.body, stbl.end, "stsd", &stsd))
        return;
    // The first sample entry after the full box's 8 bytes; an audio entry's version 0 or 1 has
    // its channels at 24 and its rate (16.16) at 32, and its own boxes after 36 (52 in 1).
    mp4_box entry;
    if (!mp4_box_at(s, stsd.body + 8, stsd.end, &entry) || entry.body + 28 > entry.end) return;
    const unsigned char* p = probe_bytes(s, entry.body, 28);
    unsigned version = p ? (unsigned)be_uint(p + 8, 2) : 2;
    if (version > 1) return;
    t->channels = (int)be_uint(p + 16, 2);
    t->rate = (int)(be_uint(p + 24, 4) >> 16);
    mp4_box esds;
    if (is_type(&entry, "mp4a") &&
        mp4_child(s, entry.body + (version ? 44 : 28), entry.end, "esds", &esds))
        read_esds(s, &esds, t);
}

static void read_trak(probe_src* s, const mp4_box* trak, media_info* out) {
    mp4_track t;
    memset(&t, 0, sizeof t);
    mp4_box b;
    for (long long pos = trak->body; mp4_box_at(s, pos, trak->end, &b); pos = b.end) {
        if (is_type(&b, "tkhd")) read_tkhd(s, &b, &t);
        else if (is_type(&b, "mdia")) read_mdia(s, &b, &t);
    }
    if (!memcmp(t.handler, "vide", 4) && !out->width && t.width > 0 && t.height > 0) {
        out->width = t.width;
        out->height = t.height;
    }
    if (!memcmp(t.handler, "soun", 4) && !out->sample_rate) {
        if (t.rate > 0) out->sample_rate = t.rate;
        if (t.channels > 0 && t.channels < 256) out->channels = t.channels;
    }
}

// The items whose value is a text, and the fields they fill.
static const struct { const char* type; size_t field, room; } MP4_TEXTS[] = {
    {"\xA9nam", offsetof(media_info, title), sizeof(((media_info*)0)->title)},
    {"\xA9" "ART", offsetof(media_info, artist), sizeof(((media_info*)0)->artist)},
    {"\xA9" "alb", offsetof(media_info, album), sizeof(((media_info*)0)->album)},
    {"\xA9gen", offsetof(media_info, genre), sizeof(((media_info*)0)->genre)},
    {"\xA9" "day", offsetof(media_info, date), sizeof(((media_info*)0)->date)},
};

// The text at [at, at + len) into the field an item of item's type fills: 1 when its type
// is one of them.
static int set_item_text(probe_src* s, const mp4_box* item, long long at, long long len,
                         media_info* out) {
    for (const auto& t : MP4_TEXTS) {
        if (!is_type(item, t.type)) continue;
        size_t got = 0;
        const unsigned char* p =
            probe_span(s, at, (size_t)(len < (long long)t.room ? len : (long long)t.room), &got);
        if (p && len > 0) set_utf8(reinterpret_cast<char*>(out) + t.field, t.room, p, got);
        return 1;
    }
    return 0;
}

// One item of the item list: its data box's value, as text, a number pair or a picture.
static void read_item(probe_src* s, const mp4_box* item, media_info* out) {
    mp4_box d;
    if (!mp4_child(s, item->body, item->end, "data", &d) || d.body + 8 > d.end) return;
    const unsigned char* p = probe_bytes(s, d.body, 8);
    if (!p) return;
    unsigned kind = (unsigned)be_uint(p + 1, 3);  // after the version byte; then the locale
    long long at = d.body + 8, len = d.end - at;
    if (len <= 0) return;
    if (set_item_text(s, item, at, len, out)) return;
    if (is_type(item, "trkn") && len >= 4 && (p = probe_bytes(s, at, 4))) {
        if (!out->track) out->track = (int)be_uint(p + 2, 2);
    } else if (is_type(item, "covr") && !out->picture.len) {
        const char* type = kind == 13 ? "image/jpeg" : kind == 14 ? "image/png" : nullptr;
        if (!type && (p = probe_bytes(s, at, len < 8 ? (size_t)len : 8)))
            type = picture_type(p, len < 8 ? (size_t)len : 8);
        if (!type) return;
        out->picture.at = at;
        out->picture.len = len;
        out->picture.type = type;
    }
}

// A meta box: a full box in MP4 (four bytes of version and flags first), a plain one in
// QuickTime; its item list.
static void read_meta(probe_src* s, const mp4_box* meta, media_info* out) {
    const unsigned char* p = probe_bytes(s, meta->body, 4);
    if (!p) return;
    long long from = be_uint(p, 4) == 0 ? meta->body + 4 : meta->body;
    mp4_box ilst, item;
    if (!mp4_child(s, from, meta->end, "ilst", &ilst)) return;
    for (long long pos = ilst.body; mp4_box_at(s, pos, ilst.end, &item); pos = item.end)
        read_item(s, &item, out);
}

static void read_moov(probe_src* s, const mp4_box* moov, media_info* out) {
    mp4_box b;
    unsigned long long movie_scale = 0, fragments = 0;  // ticks a second; the fragments' ticks
    for (long long pos = moov->body; mp4_box_at(s, pos, moov->end, &b); pos = b.end) {
        if (is_type(&b, "mvhd")) {
            const unsigned char* p = probe_bytes(s, b.body, 1);
            int v1 = p && p[0] == 1;
            long long at = b.body + (v1 ? 20 : 12);  // the timescale, then the duration
            if (!p || at + (v1 ? 12 : 8) > b.end || !(p = probe_bytes(s, at, v1 ? 12 : 8)))
                continue;
            unsigned long long scale = be_uint(p, 4), d = be_uint(p + 4, v1 ? 8 : 4);
            int unknown = v1 ? d == ~0ull : d == 0xFFFFFFFFull;
            // A fragmented file's movie header says 0: its length is the fragments', unknown
            // here unless the extends box states it.
            if (scale && !unknown && d) out->duration_ms = scale_ll(d, 1000, scale);
            movie_scale = scale;
        } else if (is_type(&b, "mvex")) {
            mp4_box h;
            const unsigned char* p;
            if (mp4_child(s, b.body, b.end, "mehd", &h) && (p = probe_bytes(s, h.body, 4))) {
                int v1 = p[0] == 1;
                int k = v1 ? 8 : 4;
                if (h.body + 4 + k <= h.end && (p = probe_bytes(s, h.body + 4, (size_t)k)))
                    fragments = be_uint(p, k);
            }
        } else if (is_type(&b, "trak")) {
            read_trak(s, &b, out);
        } else if (is_type(&b, "udta")) {
            // An item list in a meta box, or QuickTime's texts: each a 16-bit length and a
            // language before the text.
            mp4_box u;
            for (long long at = b.body; mp4_box_at(s, at, b.end, &u); at = u.end) {
                const unsigned char* p;
                if (is_type(&u, "meta")) {
                    read_meta(s, &u, out);
                } else if (u.type[0] == '\xA9' && u.body + 4 <= u.end &&
                           (p = probe_bytes(s, u.body, 4))) {
                    long long len = (long long)be_uint(p, 2);
                    if (len <= u.end - u.body - 4) set_item_text(s, &u, u.body + 4, len, out);
                }
            }
        } else if (is_type(&b, "meta")) {
            read_meta(s, &b, out);
        }
    }
    if (out->duration_ms < 0 && movie_scale && fragments)
        out->duration_ms = scale_ll(fragments, 1000, movie_scale);
}

int looks_mp4(const unsigned char* p, size_t n) {
    static const char* const FIRST[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
    if (n < 8) return 0;
    for (const char* t : FIRST)
        if (!memcmp(p + 4, t, 4)) return 1;
    return 0;
}

void read_mp4(probe_src* s, media_info* out) {
    mp4_box b;
    // The top-level boxes one by one: each header past the first bytes costs one read.
    for (long long pos = 0; mp4_box_at(s, pos, s->size, &b); pos = b.end)
        if (is_type(&b, "moov")) { read_moov(s, &b, out); return; }
}

// Matroska's elements: an ID of 1..4 bytes with its length marker kept, a size of 1..8 bytes
// with its marker taken off; a size of all ones is unknown, and the element then runs to the
// end of its parent.
struct mkv_el {
    unsigned id;
    long long body, end;
};

#define MKV_EBML 0x1A45DFA3u
#define MKV_SEGMENT 0x18538067u
#define MKV_INFO 0x1549A966u
#define MKV_TRACKS 0x1654AE6Bu
#define MKV_TAGS 0x1254C367u
#define MKV_CLUSTER 0x1F43B675u
#define MKV_SEEKHEAD 0x114D9B74u
#define MKV_ATTACHMENTS 0x1941A469u

// How many bytes a variable-length number takes, from its first byte's leading zeros (up to
// max): 0 when it is longer than max.
static int vint_len(unsigned char b, int max) {
    for (int k = 1; k <= max; ++k)
        if (b & (0x80 >> (k - 1))) return k;
    return 0;
}

static int mkv_el_at(probe_src* s, long long pos, long long limit, mkv_el* e) {
    size_t got = 0;
    const unsigned char* p = probe_span(s, pos, 12, &got);
    if (!p || limit - pos < 2) return 0;
    int il = vint_len(p[0], 4);
    if (!il || (size_t)il + 1 > got) return 0;
    int sl = vint_len(p[il], 8);
    if (!sl || (size_t)(il + sl) > got || il + sl > limit - pos) return 0;
    e->id = (unsigned)be_uint(p, il);
    unsigned long long v = p[il] & (0xFFu >> sl);
    int ones = v == (0xFFu >> sl);
    for (int i = 1; i < sl; ++i) {
        v = v << 8 | p[il + i];
        ones = ones && p[il + i] == 0xFF;
    }
    e->body = pos + il + sl;
    long long room = limit - e->body;
    e->end = ones || v > (unsigned long long)room ? limit : e->body + (long long)v;  // cut files too
    return 1;
}

// An element's value: at most n bytes (a number, a float, a short text), *got of them.
static const unsigned char* mkv_value(probe_src* s, const mkv_el* e, size_t n, size_t* got) {
    long long len = e->end - e->body;
    *got = 0;
    if (len <= 0) return nullptr;
    return probe_span(s, e->body, len < (long long)n ? (size_t)len : n, got);
}

static int mkv_uint(probe_src* s, const mkv_el* e, unsigned long long* v) {
    size_t got = 0;
    const unsigned char* p = mkv_value(s, e, 8, &got);
    if (!p || e->end - e->body > 8) return 0;
    *v = be_uint(p, (int)got);
    return 1;
}

static int mkv_float(probe_src* s, const mkv_el* e, double* v) {
    size_t got = 0;
    const unsigned char* p = mkv_value(s, e, 8, &got);
    if (!p || (long long)got != e->end - e->body) return 0;
    if (got == 4) {
        unsigned u = (unsigned)be_uint(p, 4);
        float f;
        memcpy(&f, &u, 4);
        *v = f;
    } else if (got == 8) {
        unsigned long long u = be_uint(p, 8);
        memcpy(v, &u, 8);
    } else {
        return 0;
    }
    return *v == *v && *v >= 0 && *v < 1e15;  // not NaN, and of a size a duration or rate has
}

static void read_info(probe_src* s, const mkv_el* info, media_info* out) {
    unsigned long long scale = 1000000;  // nanoseconds a tick, unless the segment says
    double ticks = -1;
    mkv_el e;
    for (long long pos = info->body; mkv_el_at(s, pos, info->end, &e); pos = e.end) {
        size_t got = 0;
        const unsigned char* p;
        if (e.id == 0x2AD7B1) {
            unsigned long long v;
            if (mkv_uint(s, &e, &v) && v) scale = v;
        } else if (e.id == 0x4489) {
            if (!mkv_float(s, &e, &ticks)) ticks = -1;
        } else if (e.id == 0x7BA9 && (p = mkv_value(s, &e, sizeof out->title, &got))) {
            set_utf8(out->title, sizeof out->title, p, got);
        }
    }
    if (ticks >= 0 && scale < 1000000000000ull) {
        double ms = ticks * (double)scale / 1e6;
        if (ms < 1e15) out->duration_ms = (long long)(ms + 0.5);
    }
}

static void read_track(probe_src* s, const mkv_el* entry, media_info* out) {
    unsigned long long type = 0, w = 0, h = 0, ch = 0;
    double rate = 0;
    mkv_el e, c;
    for (long long pos = entry->body; mkv_el_at(s, pos, entry->end, &e); pos = e.end) {
        if (e.id == 0x83) {
            mkv_uint(s, &e, &type);
        } else if (e.id == 0xE0 || e.id == 0xE1) {  // the video settings, the audio settings
            for (long long at = e.body; mkv_el_at(s, at, e.end, &c); at = c.end) {
                if (c.id == 0xB0) mkv_uint(s, &c, &w);
                else if (c.id == 0xBA) mkv_uint(s, &c, &h);
                else if (c.id == 0x9F) mkv_uint(s, &c, &ch);
                else if (c.id == 0xB5 && !mkv_float(s, &c, &rate)) rate = 0;
            }
        }
    }
    if (type == 1 && !out->width && w && h && w < 1000000 && h < 1000000) {
        out->width = (int)w;
        out->height = (int)h;
    }
    if (type == 2 && !out->sample_rate) {
        if (rate >= 1 && rate < 1e7) out->sample_rate = (int)rate;
        if (ch && ch < 256) out->channels = (int)ch;
    }
}

// A simple tag (its name and its text) of a tag that targets the whole file.
static void read_simple_tag(probe_src* s, const mkv_el* st, media_info* out) {
    char name[16] = "";
    long long at = -1, len = 0;
    mkv_el e;
    for (long long pos = st->body; mkv_el_at(s, pos, st->end, &e); pos = e.end) {
        size_t got = 0;
        const unsigned char* p;
        if (e.id == 0x45A3 && (p = mkv_value(s, &e, sizeof name - 1, &got))) {
            memcpy(name, p, got);
            name[got] = 0;
        } else if (e.id == 0x4487) {
            at = e.body;
            len = e.end - e.body;
        }
    }
    if (at < 0 || len <= 0) return;
    static const struct { const char* key; size_t field; size_t room; } KEYS[] = {
        {"TITLE", offsetof(media_info, title), sizeof(((media_info*)0)->title)},
        {"ARTIST", offsetof(media_info, artist), sizeof(((media_info*)0)->artist)},
        {"ALBUM", offsetof(media_info, album), sizeof(((media_info*)0)->album)},
        {"GENRE", offsetof(media_info, genre), sizeof(((media_info*)0)->genre)},
        {"DATE", offsetof(media_info, date), sizeof(((media_info*)0)->date)},
        {"DATE_RELEASED", offsetof(media_info, date), sizeof(((media_info*)0)->date)},
    };
    size_t got = 0;
    const unsigned char* p = probe_span(s, at, len < 256 ? (size_t)len : 256, &got);
    if (!p) return;
    const unsigned char* key = reinterpret_cast<const unsigned char*>(name);
    for (const auto& k : KEYS)
        if (key_is(key, strlen(name), k.key))
            set_utf8(reinterpret_cast<char*>(out) + k.field, k.room, p, got);
    if (key_is(key, strlen(name), "PART_NUMBER") || key_is(key, strlen(name), "TRACKNUMBER"))
        set_number(&out->track, p, got);
}

static void read_tags(probe_src* s, const mkv_el* tags, media_info* out) {
    mkv_el tag, e, t;
    for (long long pos = tags->body; mkv_el_at(s, pos, tags->end, &tag); pos = tag.end) {
        if (tag.id != 0x7373) continue;
        int whole = 1;  // a tag without targets, or whose targets name no track, is the file's
        for (long long at = tag.body; mkv_el_at(s, at, tag.end, &e); at = e.end)
            if (e.id == 0x63C0)
                for (long long k = e.body; mkv_el_at(s, k, e.end, &t); k = t.end)
                    if (t.id == 0x63C5 || t.id == 0x6444 || t.id == 0x6446) whole = 0;
        if (!whole) continue;
        for (long long at = tag.body; mkv_el_at(s, at, tag.end, &e); at = e.end)
            if (e.id == 0x67C8) read_simple_tag(s, &e, out);
    }
}

int looks_mkv(const unsigned char* p, size_t n) {
    return n >= 4 && be_uint(p, 4) == MKV_EBML;
}

// The attached files: the first picture, or the first named cover (cover.jpg, as players
// look for), as a byte range of its data.
static void read_attachments(probe_src* s, const mkv_el* list, media_info* out) {
    int named_cover = 0;
    mkv_el file, e;
    for (long long pos = list->body; mkv_el_at(s, pos, list->end, &file); pos = file.end) {
        if (file.id != 0x61A7) continue;
        int cover = 0;
        const char* type = nullptr;
        long long at = -1, len = 0;
        for (long long k = file.body; mkv_el_at(s, k, file.end, &e); k = e.end) {
            size_t got = 0;
            const unsigned char* p;
            if (e.id == 0x466E && (p = mkv_value(s, &e, 5, &got))) {
                cover = got == 5 && key_is(p, 5, "COVER");
            } else if (e.id == 0x4660 && (p = mkv_value(s, &e, 16, &got))) {
                type = got == 10 && key_is(p, 10, "IMAGE/JPEG") ? "image/jpeg"
                       : got == 9 && key_is(p, 9, "IMAGE/PNG")  ? "image/png" : nullptr;
            } else if (e.id == 0x465C) {
                at = e.body;
                len = e.end - e.body;
            }
        }
        if (!type || at < 0 || len <= 0 || named_cover || (out->picture.len && !cover)) continue;
        size_t got = 0;
        const unsigned char* p = probe_span(s, at, 8, &got);
        const char* shown = p ? picture_type(p, got) : nullptr;
        if (!shown || strcmp(shown, type)) continue;  // the data must be what it says
        out->picture.at = at;
        out->picture.len = len;
        out->picture.type = type;
        named_cover = cover;
    }
}

// The sections of a segment the reader takes, each read once.
struct mkv_seen {
    long long info, tracks, tags;  // where the index puts each from the segment's start; -1
    int read_info, read_tracks, read_tags;
};

// The segment's index: where its Info, Tracks and Tags lie (a writer that puts its tags after
// the clusters says so here).
static void read_seekhead(probe_src* s, const mkv_el* head, mkv_seen* seen) {
    mkv_el seek, e;
    for (long long pos = head->body; mkv_el_at(s, pos, head->end, &seek); pos = seek.end) {
        if (seek.id != 0x4DBB) continue;
        unsigned long long id = 0, at = ~0ull;
        for (long long k = seek.body; mkv_el_at(s, k, seek.end, &e); k = e.end) {
            if (e.id == 0x53AB) mkv_uint(s, &e, &id);   // the ID's bytes, read as a number
            else if (e.id == 0x53AC) mkv_uint(s, &e, &at);
        }
        if (at > (unsigned long long)s->size) continue;
        if (id == MKV_INFO) seen->info = (long long)at;
        else if (id == MKV_TRACKS) seen->tracks = (long long)at;
        else if (id == MKV_TAGS) seen->tags = (long long)at;
    }
}

// One section of the segment, once.
static void read_section(probe_src* s, const mkv_el* e, mkv_seen* seen, media_info* out) {
    if (e->id == MKV_INFO && !seen->read_info) {
        seen->read_info = 1;
        read_info(s, e, out);
    } else if (e->id == MKV_TAGS && !seen->read_tags) {
        seen->read_tags = 1;
        read_tags(s, e, out);
    } else if (e->id == MKV_TRACKS && !seen->read_tracks) {
        seen->read_tracks = 1;
        mkv_el t;
        for (long long at = e->body; mkv_el_at(s, at, e->end, &t); at = t.end)
            if (t.id == 0xAE) read_track(s, &t, out);
    }
}

void read_mkv(probe_src* s, media_info* out) {
    mkv_el e, seg;
    if (!mkv_el_at(s, 0, s->size, &e) || e.id != MKV_EBML) return;
    if (!mkv_el_at(s, e.end, s->size, &seg) || seg.id != MKV_SEGMENT) return;
    mkv_seen seen = {-1, -1, -1, 0, 0, 0};
    // The segment's first elements: the headers come before the clusters, and a cluster ends
    // the walk (what follows it is the media, or sized unknown); what the index puts past it
    // is read where the index says.
    for (long long pos = seg.body; mkv_el_at(s, pos, seg.end, &e); pos = e.end) {
        if (e.id == MKV_CLUSTER) break;
        if (e.id == MKV_SEEKHEAD) read_seekhead(s, &e, &seen);
        else if (e.id == MKV_ATTACHMENTS) read_attachments(s, &e, out);
        else read_section(s, &e, &seen, out);
    }
    const long long at[3] = {seen.info, seen.tracks, seen.tags};
    const unsigned id[3] = {MKV_INFO, MKV_TRACKS, MKV_TAGS};
    for (int k = 0; k < 3; ++k)
        if (at[k] >= 0 && at[k] < seg.end - seg.body &&
            mkv_el_at(s, seg.body + at[k], seg.end, &e) && e.id == id[k])
            read_section(s, &e, &seen, out);
}
