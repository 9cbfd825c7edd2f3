// media_tags: MP3 (ID3v2.2 to 2.4, the first frame's header, the Xing/Info/VBRI frame, ID3v1),
// FLAC's metadata blocks, Ogg's first packets and last page, WAV's chunks, JPEG's segments and
// PNG's header. Every length read from a file is checked against what holds it first.
#include "media_tags.h"
#include "media_read.h"
#include <cstring>

#define FIELD(f) offsetof(media_info, f), sizeof(((media_info*)0)->f)

// A tag's key and the field its text fills.
struct tag_key {
    const char* key;
    size_t field, room;
};

static char* field_at(media_info* out, const tag_key& k) {
    return reinterpret_cast<char*>(out) + k.field;
}

// A text of the form "(17)Rock" keeps the words; "(17)" alone stays.
static void tidy_genre(char* g) {
    if (g[0] != '(') return;
    const char* close = strchr(g, ')');
    if (close && close[1]) memmove(g, close + 1, strlen(close + 1) + 1);
}

// The picture a tag offers at [at, at + len) of type type (pic_kind: 3 the front cover): the
// first one kept, unless a front cover comes later.
static void offer_picture(media_info* out, int* front, long long at, long long len,
                          const char* type, int pic_kind) {
    if (!type || len <= 0 || *front) return;
    if (out->picture.len && pic_kind != 3) return;
    out->picture.at = at;
    out->picture.len = len;
    out->picture.type = type;
    *front = pic_kind == 3;
}

// The picture type a tag names, or its data's first bytes show.
static const char* named_type(const unsigned char* mime, size_t n) {
    if (key_is(mime, n, "IMAGE/JPEG") || key_is(mime, n, "IMAGE/JPG") || key_is(mime, n, "JPG"))
        return "image/jpeg";
    if (key_is(mime, n, "IMAGE/PNG") || key_is(mime, n, "PNG")) return "image/png";
    return nullptr;
}

// ID3v2 text of encoding enc into a field.
static void set_id3_text(char* dst, size_t room, int enc, const unsigned char* p, size_t n) {
    if (enc == 0) set_latin1(dst, room, p, n);
    else if (enc == 3) set_utf8(dst, room, p, n);
    else if (enc == 2) set_utf16(dst, room, p, n, 1);
    else if (enc == 1 && n >= 2 && (p[0] << 8 | p[1]) == 0xFEFF)  // the byte order mark
        set_utf16(dst, room, p + 2, n - 2, 1);
    else if (enc == 1 && n >= 2 && (p[0] << 8 | p[1]) == 0xFFFE)
        set_utf16(dst, room, p + 2, n - 2, 0);
}

// Where a text of encoding enc in p[i, n) ends, its terminator passed: n when it has none.
static size_t past_text(const unsigned char* p, size_t i, size_t n, int enc) {
    if (enc == 1 || enc == 2) {
        for (; i + 1 < n; i += 2)
            if (!p[i] && !p[i + 1]) return i + 2;
        return n;
    }
    for (; i < n; ++i)
        if (!p[i]) return i + 1;
    return n;
}

// An attached picture frame's header in p[0, n) of a frame whose data starts at body and
// holds len bytes (ver 2: a three-letter format in place of the media type).
static void read_apic(const unsigned char* p, size_t n, long long body, long long len, int ver,
                      media_info* out, int* front) {
    if (n < 4) return;
    int enc = p[0];
    size_t i = 1;
    const char* type;
    if (ver == 2) {
        type = named_type(p + 1, 3);
        i = 4;
    } else {
        size_t e = past_text(p, 1, n, 0);
        if (e >= n) return;
        type = named_type(p + 1, e - 2);
        i = e;
    }
    if (i >= n) return;
    int kind = p[i++];
    i = past_text(p, i, n, enc);
    if (i >= n) return;  // the description ran past what was read: no place known
    const char* shown = picture_type(p + i, n - i);
    if (shown) type = shown;
    offer_picture(out, front, body + (long long)i, len - (long long)i, type, kind);
}

// The ID3v2 tag at the file's start, if there is one: its frames into *out. Its length in
// bytes (header and footer included), 0 when none is there.
static long long read_id3v2(probe_src* s, media_info* out) {
    const unsigned char* p = probe_bytes(s, 0, 10);
    if (!p || memcmp(p, "ID3", 3) || (p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
    int ver = p[3], flags = p[5];
    long long size = (long long)(p[6] << 21 | p[7] << 14 | p[8] << 7 | p[9]);
    long long total = 10 + size + (ver == 4 && (flags & 0x10) ? 10 : 0);
    if (ver < 2 || ver > 4) return total;
    // An unsynchronised tag (the whole of it in 2.2 and 2.3, every frame in 2.4) has its bytes
    // changed: its pictures are not byte ranges of the file, and its texts are left alone.
    int tag_unsync = flags & 0x80;
    long long end = 10 + size, pos = 10;
    if ((flags & 0x40) && ver >= 3) {  // the extended header
        if (!(p = probe_bytes(s, 10, 4))) return total;
        pos += ver == 3 ? 4 + (long long)be_uint(p, 4)
                        : (long long)(p[0] << 21 | p[1] << 14 | p[2] << 7 | p[3]);
    }
    static const char* const IDS[2][6] = {
        {"TIT2", "TPE1", "TALB", "TCON", "TYER", "TDRC"},
        {"TT2", "TP1", "TAL", "TCO", "TYE", "TYE"},
    };
    const tag_key FIELDS[6] = {{"", FIELD(title)}, {"", FIELD(artist)}, {"", FIELD(album)},
                               {"", FIELD(genre)}, {"", FIELD(date)}, {"", FIELD(date)}};
    const int hl = ver == 2 ? 6 : 10, il = ver == 2 ? 3 : 4;
    int front = 0;
    while (pos + hl <= end) {
        if (!(p = probe_bytes(s, pos, (size_t)hl)) || !p[0]) break;  // padding, or cut off
        char id[5] = {0, 0, 0, 0, 0};
        memcpy(id, p, (size_t)il);
        long long len;
        int skip = tag_unsync;
        if (ver == 2) {
            len = (long long)be_uint(p + 3, 3);
        } else if (ver == 3) {
            len = (long long)be_uint(p + 4, 4);
            skip = skip || (p[9] & 0xE0);  // compressed, encrypted, grouped
        } else {
            len = (long long)(p[4] << 21 | p[5] << 14 | p[6] << 7 | p[7]);
            skip = skip || (p[9] & 0x4F);  // grouped, compressed, encrypted, unsynchronised, sized
        }
        long long body = pos + hl;
        if (len <= 0 || len > end - body) break;
        pos = body + len;
        if (skip) continue;
        size_t got = 0;
        const char* const* ids = IDS[ver == 2];
        for (int k = 0; k < 6; ++k) {
            if (strcmp(id, ids[k])) continue;
            if ((p = probe_span(s, body, len < 1024 ? (size_t)len : 1024, &got)) && got > 1)
                set_id3_text(field_at(out, FIELDS[k]), FIELDS[k].room, p[0], p + 1, got - 1);
        }
        if (!strcmp(id, ver == 2 ? "TRK" : "TRCK") &&
            (p = probe_span(s, body, len < 64 ? (size_t)len : 64, &got)) && got > 1) {
            char num[32] = "";
            set_id3_text(num, sizeof num, p[0], p + 1, got - 1);
            set_number(&out->track, reinterpret_cast<const unsigned char*>(num), strlen(num));
        }
        if (!strcmp(id, ver == 2 ? "PIC" : "APIC") &&
            (p = probe_span(s, body, len < 4096 ? (size_t)len : 4096, &got)))
            read_apic(p, got, body, len, ver, out, &front);
    }
    tidy_genre(out->genre);
    return total;
}

// An MPEG audio frame header.
struct mpa_frame {
    int version;   // 1, 2, or 25 for 2.5
    int layer;     // 1..3
    int kbps, rate, mono, bytes, samples;
};

static int read_mpa(const unsigned char* p, mpa_frame* f) {
    static const short KBPS[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, II and III
    };
    static const int RATES[3] = {44100, 48000, 32000};
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    int v = p[1] >> 3 & 3, l = p[1] >> 1 & 3, b = p[2] >> 4, r = p[2] >> 2 & 3;
    if (v == 1 || l == 0 || b == 0 || b == 15 || r == 3) return 0;
    f->version = v == 3 ? 1 : v == 2 ? 2 : 25;
    f->layer = 4 - l;
    f->kbps = KBPS[f->version == 1 ? f->layer - 1 : f->layer == 1 ? 3 : 4][b];
    f->rate = RATES[r] / (f->version == 1 ? 1 : f->version == 2 ? 2 : 4);
    f->mono = (p[3] >> 6) == 3;
    int pad = p[2] >> 1 & 1;
    f->samples = f->layer == 1 ? 384 : f->layer == 2 || f->version == 1 ? 1152 : 576;
    f->bytes = f->layer == 1 ? (12 * f->kbps * 1000 / f->rate + pad) * 4
                             : f->samples / 8 * f->kbps * 1000 / f->rate + pad;
    return f->bytes >= 4;
}

// The first frame at or after from: its offset, or -1. A frame counts when the next one,
// where it lies in what was read, is a frame of the same kind too.
static long long find_frame(probe_src* s, long long from, mpa_frame* f) {
    size_t got = 0;
    const unsigned char* p = probe_span(s, from, PROBE_READ_BYTES, &got);
    for (size_t i = 0; p && i + 4 <= got; ++i) {
        if (!read_mpa(p + i, f)) continue;
        size_t next = i + (size_t)f->bytes;
        mpa_frame g;
        if (next + 4 <= got && (!read_mpa(p + next, &g) || g.version != f->version ||
                                g.layer != f->layer || g.rate != f->rate))
            continue;
        return from + (long long)i;
    }
    return -1;
}

static void read_id3v1(const unsigned char* p, media_info* out) {
    set_latin1(out->title, sizeof out->title, p + 3, 30);
    set_latin1(out->artist, sizeof out->artist, p + 33, 30);
    set_latin1(out->album, sizeof out->album, p + 63, 30);
    set_latin1(out->date, sizeof out->date, p + 93, 4);
    if (!out->track && p[125] == 0 && p[126]) out->track = p[126];
}

int looks_mp3(const unsigned char* p, size_t n) {
    mpa_frame f;
    return (n >= 3 && !memcmp(p, "ID3", 3)) || (n >= 4 && read_mpa(p, &f));
}

void read_mp3(probe_src* s, media_info* out) {
    long long start = read_id3v2(s, out), end = s->size;
    const unsigned char* p;
    if (s->size >= 128 + start && (p = probe_bytes(s, s->size - 128, 128)) && !memcmp(p, "TAG", 3)) {
        read_id3v1(p, out);
        end -= 128;
    }
    mpa_frame f;
    long long at = find_frame(s, start, &f);
    if (at < 0) return;
    out->sample_rate = f.rate;
    out->channels = f.mono ? 1 : 2;
    out->mp3_layer3 = f.version == 1 && f.layer == 3;
    long long audio = end - at;
    // The Xing or Info frame sits after the side information; a VBRI frame 32 bytes in.
    int side = f.version == 1 ? (f.mono ? 17 : 32) : (f.mono ? 9 : 17);
    long long frames = -1;
    size_t got = 0;
    if ((p = probe_span(s, at, (size_t)f.bytes, &got)) && got == (size_t)f.bytes) {
        size_t x = 4 + (size_t)side;
        if (x + 12 <= got && (!memcmp(p + x, "Xing", 4) || !memcmp(p + x, "Info", 4))) {
            unsigned flags = (unsigned)be_uint(p + x + 4, 4);
            size_t o = x + 8;
            if (flags & 1) { frames = (long long)be_uint(p + o, 4); o += 4; }
            if ((flags & 2) && o + 4 <= got) audio = (long long)be_uint(p + o, 4);
        } else if (36 + 18 <= got && !memcmp(p + 36, "VBRI", 4)) {
            audio = (long long)be_uint(p + 36 + 10, 4);
            frames = (long long)be_uint(p + 36 + 14, 4);
        }
    }
    if (frames > 0) {  // every frame's samples, the encoder's delay and padding among them
        unsigned long long samples = (unsigned long long)frames * (unsigned)f.samples;
        out->duration_ms = scale_ll(samples, 1000, (unsigned long long)f.rate);
        if (out->duration_ms > 0 && audio > 0)
            out->bitrate = scale_ll((unsigned long long)audio, 8000,
                                    (unsigned long long)out->duration_ms);
    } else if (audio > 0) {  // a constant bitrate: the audio's length tells its time
        out->duration_ms = scale_ll((unsigned long long)audio, 8, (unsigned long long)f.kbps);
        out->bitrate = f.kbps * 1000LL;
    }
}

// A Vorbis comment block in p[0, n): the vendor, then "KEY=value" entries, lengths
// little-endian.
static void read_comments(const unsigned char* p, size_t n, media_info* out) {
    static const tag_key KEYS[] = {
        {"TITLE", FIELD(title)}, {"ARTIST", FIELD(artist)}, {"ALBUM", FIELD(album)},
        {"GENRE", FIELD(genre)}, {"DATE", FIELD(date)},
    };
    if (n < 8) return;
    unsigned long long vendor = le_uint(p, 4);
    if (vendor > n - 8) return;
    size_t i = 4 + (size_t)vendor;
    unsigned long long count = le_uint(p + i, 4);
    i += 4;
    for (unsigned long long k = 0; k < count && i + 4 <= n; ++k) {
        unsigned long long len = le_uint(p + i, 4);
        i += 4;
        if (len > n - i) break;
        const unsigned char* e = p + i;
        i += (size_t)len;
        const unsigned char* eq = static_cast<const unsigned char*>(memchr(e, '=', (size_t)len));
        if (!eq) continue;
        size_t kl = (size_t)(eq - e), vl = (size_t)len - kl - 1;
        for (const tag_key& t : KEYS)
            if (key_is(e, kl, t.key)) set_utf8(field_at(out, t), t.room, eq + 1, vl);
        if (key_is(e, kl, "TRACKNUMBER")) set_number(&out->track, eq + 1, vl);
    }
}

int looks_flac(const unsigned char* p, size_t n) {
    return n >= 4 && !memcmp(p, "fLaC", 4);
}

// A PICTURE block's first bytes p[0, n) of its len at body: its kind, its media type, its
// description, four numbers, the picture's length, then the picture.
static void read_flac_picture(const unsigned char* p, size_t n, long long body, long long len,
                              media_info* out, int* front) {
    if (n < 8) return;
    int kind = (int)be_uint(p, 4);
    unsigned long long ml = be_uint(p + 4, 4);
    if (ml > n - 8 || n - 8 - ml < 4) return;
    size_t i = 8 + (size_t)ml;
    const char* named = named_type(p + 8, (size_t)ml);
    unsigned long long dl = be_uint(p + i, 4);
    if (dl > n - i - 4 || n - i - 4 - dl < 20) return;
    i += 4 + (size_t)dl + 16;
    unsigned long long data = be_uint(p + i, 4);
    i += 4;
    if (data > (unsigned long long)(len - (long long)i)) return;
    const char* shown = picture_type(p + i, n - i);
    offer_picture(out, front, body + (long long)i, (long long)data, shown ? shown : named, kind);
}

void read_flac(probe_src* s, media_info* out) {
    const unsigned char* p;
    int front = 0;
    for (long long pos = 4; (p = probe_bytes(s, pos, 4));) {
        int last = p[0] & 0x80, type = p[0] & 0x7F;
        long long body = pos + 4, len = (long long)be_uint(p + 1, 3);
        if (len > s->size - body) break;
        size_t got = 0;
        if (type == 0 && len >= 18 && (p = probe_bytes(s, body, 18))) {
            unsigned rate = (unsigned)(p[10] << 12 | p[11] << 4 | p[12] >> 4);
            unsigned long long total = (unsigned long long)(p[13] & 15) << 32 | be_uint(p + 14, 4);
            if (rate) {
                out->sample_rate = (int)rate;
                out->channels = (p[12] >> 1 & 7) + 1;
                if (total) out->duration_ms = scale_ll(total, 1000, rate);
            }
        } else if (type == 4 && (p = probe_span(s, body, (size_t)len, &got))) {
            read_comments(p, got, out);
        } else if (type == 6 && (p = probe_span(s, body, len < 4096 ? (size_t)len : 4096, &got))) {
            read_flac_picture(p, got, body, len, out, &front);
        }
        if (last) break;
        pos = body + len;
    }
}

// The bytes of packet number index (0 the first) of the logical stream serial, read from the
// pages at the file's start: at most room of them into buf, their count returned.
static size_t ogg_packet(probe_src* s, unsigned serial, int index, unsigned char* buf, size_t room) {
    size_t len = 0;
    int packet = 0;
    long long pos = 0;
    for (int pages = 0; pages < 256; ++pages) {
        const unsigned char* p = probe_bytes(s, pos, 27);
        if (!p || memcmp(p, "OggS", 4)) break;
        unsigned segs = p[26];
        unsigned ser = (unsigned)le_uint(p + 14, 4);
        if (segs && !(p = probe_bytes(s, pos + 27, segs))) break;
        unsigned char lacing[255];
        memcpy(lacing, p, segs);
        long long data = pos + 27 + segs, total = 0;
        for (unsigned i = 0; i < segs; ++i) total += lacing[i];
        if (ser == serial) {
            long long at = data;
            for (unsigned i = 0; i < segs; ++i) {
                if (packet == index && lacing[i] && len < room) {
                    size_t take = lacing[i] < room - len ? lacing[i] : room - len;
                    if (!(p = probe_bytes(s, at, take))) return len;
                    memcpy(buf + len, p, take);
                    len += take;
                }
                at += lacing[i];
                if (lacing[i] < 255) {
                    if (packet == index) return len;
                    ++packet;
                }
            }
        }
        pos = data + total;
    }
    return len;
}

int looks_ogg(const unsigned char* p, size_t n) {
    return n >= 4 && !memcmp(p, "OggS", 4);
}

void read_ogg(probe_src* s, media_info* out) {
    const unsigned char* p = probe_bytes(s, 0, 27);
    if (!p) return;
    unsigned serial = (unsigned)le_uint(p + 14, 4);
    unsigned char head[64];
    size_t n = ogg_packet(s, serial, 0, head, sizeof head);
    int opus = n >= 19 && !memcmp(head, "OpusHead", 8);
    int vorbis = n >= 16 && !memcmp(head, "\x01vorbis", 7);
    if (!opus && !vorbis) return;
    unsigned rate = opus ? 48000 : (unsigned)le_uint(head + 12, 4);  // Opus decodes at 48 kHz
    long long skip = opus ? (long long)le_uint(head + 10, 2) : 0;
    out->channels = opus ? head[9] : head[11];
    if (rate) out->sample_rate = (int)rate;
    unsigned char tags[8192];
    n = ogg_packet(s, serial, 1, tags, sizeof tags);
    if (opus && n >= 8 && !memcmp(tags, "OpusTags", 8)) read_comments(tags + 8, n - 8, out);
    if (vorbis && n >= 7 && !memcmp(tags, "\x03vorbis", 7)) read_comments(tags + 7, n - 7, out);
    // The last page of the stream within the file's last read: its granule is the sample count.
    long long from = s->size > PROBE_READ_BYTES ? s->size - PROBE_READ_BYTES : 0;
    size_t got = 0;
    if (!rate || !(p = probe_span(s, from, PROBE_READ_BYTES, &got))) return;
    for (size_t i = got >= 27 ? got - 27 + 1 : 0; i-- > 0;) {
        if (memcmp(p + i, "OggS", 4) || p[i + 4] != 0 || le_uint(p + i + 14, 4) != serial) continue;
        unsigned long long g = le_uint(p + i + 6, 8);
        if (g == ~0ull) continue;  // no packet ends on this page
        if ((long long)g > skip)
            out->duration_ms = scale_ll(g - (unsigned long long)skip, 1000, rate);
        break;
    }
}

int looks_wav(const unsigned char* p, size_t n) {
    return n >= 12 && !memcmp(p, "RIFF", 4) && !memcmp(p + 8, "WAVE", 4);
}

// A LIST chunk of INFO entries at [at, end): each an ID, a length, a text padded to even.
static void read_info_list(probe_src* s, long long at, long long end, media_info* out) {
    static const tag_key IDS[] = {
        {"INAM", FIELD(title)}, {"IART", FIELD(artist)}, {"IPRD", FIELD(album)},
        {"IGNR", FIELD(genre)}, {"ICRD", FIELD(date)},
    };
    const unsigned char* p;
    while (at + 8 <= end && (p = probe_bytes(s, at, 8))) {
        char id[4];
        memcpy(id, p, 4);
        long long len = (long long)le_uint(p + 4, 4), body = at + 8;
        if (len > end - body) break;
        size_t got = 0, want = len < 256 ? (size_t)len : 256;
        for (const tag_key& t : IDS)
            if (!memcmp(id, t.key, 4) && (p = probe_span(s, body, want, &got)))
                set_utf8(field_at(out, t), t.room, p, got);
        if ((!memcmp(id, "ITRK", 4) || !memcmp(id, "IPRT", 4)) &&
            (p = probe_span(s, body, want < 16 ? want : 16, &got)))
            set_number(&out->track, p, got);
        at = body + len + (len & 1);
    }
}

void read_wav(probe_src* s, media_info* out) {
    unsigned long long byterate = 0;
    const unsigned char* p;
    for (long long pos = 12; pos + 8 <= s->size && (p = probe_bytes(s, pos, 8));) {
        char id[4];
        memcpy(id, p, 4);
        long long len = (long long)le_uint(p + 4, 4), body = pos + 8;
        if (len > s->size - body) len = s->size - body;  // a data chunk of a file cut short
        if (!memcmp(id, "fmt ", 4) && len >= 16 && (p = probe_bytes(s, body, 16))) {
            out->channels = (int)le_uint(p + 2, 2);
            out->sample_rate = (int)le_uint(p + 4, 4);
            byterate = le_uint(p + 8, 4);
            out->bitrate = (long long)byterate * 8;
        } else if (!memcmp(id, "data", 4) && byterate) {
            out->duration_ms = scale_ll((unsigned long long)len, 1000, byterate);
        } else if (!memcmp(id, "LIST", 4) && len >= 4 && (p = probe_bytes(s, body, 4)) &&
                   !memcmp(p, "INFO", 4)) {
            read_info_list(s, body + 4, body + len, out);
        }
        pos = body + len + (len & 1);
    }
}

int looks_jpeg(const unsigned char* p, size_t n) {
    return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

// The EXIF block t[0, n) (the TIFF header first) of an APP1 segment whose TIFF header is at
// at: the thumbnail of its second image directory, when it lies inside the block.
static void read_exif(const unsigned char* t, size_t n, long long at, media_info* out) {
    if (n < 8) return;
    int le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M')) return;
    auto num = [&](size_t i, int k) { return le ? le_uint(t + i, k) : be_uint(t + i, k); };
    if (num(2, 2) != 42) return;
    unsigned long long ifd = num(4, 4);
    if (ifd > n - 2) return;
    unsigned long long count = num((size_t)ifd, 2);
    size_t next = (size_t)ifd + 2 + (size_t)count * 12;
    if (next + 4 > n) return;
    ifd = num(next, 4);  // the second directory: the thumbnail's
    if (!ifd || ifd > n - 2) return;
    count = num((size_t)ifd, 2);
    unsigned long long off = 0, len = 0;
    for (size_t k = 0, e = (size_t)ifd + 2; k < count && e + 12 <= n; ++k, e += 12) {
        unsigned tag = (unsigned)num(e, 2), type = (unsigned)num(e + 2, 2);
        unsigned long long v = type == 3 ? num(e + 8, 2) : num(e + 8, 4);  // SHORT or LONG
        if (tag == 0x0201) off = v;
        else if (tag == 0x0202) len = v;
    }
    if (!len || off > n || len > n - off || !looks_jpeg(t + off, (size_t)len)) return;
    out->picture.at = at + (long long)off;
    out->picture.len = (long long)len;
    out->picture.type = "image/jpeg";
}

void read_jpeg(probe_src* s, media_info* out) {
    const unsigned char* p;
    for (long long pos = 2; (p = probe_bytes(s, pos, 4));) {
        if (p[0] != 0xFF) break;
        unsigned m = p[1];
        if (m == 0xFF) { ++pos; continue; }  // a fill byte before the marker
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { pos += 2; continue; }  // no length
        if (m == 0xDA || m == 0xD9) break;  // the scan: no header follows
        long long len = (long long)be_uint(p + 2, 2), body = pos + 4;
        if (len < 2) break;
        size_t got = 0;
        int sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && len >= 7 && (p = probe_bytes(s, body, 5))) {
            out->height = (int)be_uint(p + 1, 2);
            out->width = (int)be_uint(p + 3, 2);
            return;  // the EXIF block comes before the frame
        } else if (m == 0xE1 && !out->picture.len && len > 8 &&
                   (p = probe_span(s, body, (size_t)(len - 2), &got)) && got == (size_t)(len - 2) &&
                   !memcmp(p, "Exif\0\0", 6)) {
            read_exif(p + 6, got - 6, body + 6, out);
        }
        pos = body + len - 2;
    }
}

int looks_png(const unsigned char* p, size_t n) {
    return n >= 24 && !memcmp(p, "\x89PNG\r\n\x1a\n", 8) && !memcmp(p + 12, "IHDR", 4);
}

void read_png(probe_src* s, media_info* out) {
    const unsigned char* p = probe_bytes(s, 16, 8);
    if (!p) return;
    unsigned long long w = be_uint(p, 4), h = be_uint(p + 4, 4);
    if (w && h && w < 1000000 && h < 1000000) {
        out->width = (int)w;
        out->height = (int)h;
    }
}
