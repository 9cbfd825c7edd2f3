// media_probe: picks the reader by the name's extension, confirms it by the file's first
// bytes, and fills in the bitrate a container does not state from the size and the duration.
#include "media_probe.h"
#include "media_box.h"
#include "media_read.h"
#include "media_tags.h"
#include <cstdlib>
#include <cstring>

// One kind of file: the extensions that name it, its signature, its reader.
struct probe_kind {
    const char* exts;  // separated and ended by '|'
    int (*looks)(const unsigned char* p, size_t n);
    void (*read)(probe_src* s, media_info* out);
};

static const probe_kind KINDS[] = {
    {"|mp4|m4v|m4a|m4b|mov|3gp|3g2|", looks_mp4, read_mp4},
    {"|mkv|mka|mk3d|webm|", looks_mkv, read_mkv},
    {"|mp3|", looks_mp3, read_mp3},
    {"|flac|", looks_flac, read_flac},
    {"|ogg|oga|ogv|opus|", looks_ogg, read_ogg},
    {"|wav|", looks_wav, read_wav},
    {"|jpg|jpeg|jpe|", looks_jpeg, read_jpeg},
    {"|png|", looks_png, read_png},
};

// The kind the name's extension names, or NULL.
static const probe_kind* kind_of(const char* name) {
    const char* dot = strrchr(name, '.');
    if (!dot || strchr(dot, '/')) return nullptr;
    char ext[8] = "|";
    size_t n = strlen(dot + 1);
    if (n == 0 || n > 5) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        char c = dot[1 + i];
        ext[1 + i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    ext[1 + n] = '|';
    ext[2 + n] = 0;
    for (const probe_kind& k : KINDS)
        if (strstr(k.exts, ext)) return &k;
    return nullptr;
}

// 1 when r holds any fact.
static int holds_any(const media_info* r) {
    return r->duration_ms >= 0 || r->width || r->height || r->bitrate || r->sample_rate ||
           r->channels || r->track || r->title[0] || r->artist[0] || r->album[0] || r->genre[0] ||
           r->date[0] || r->picture.len || r->mp3_layer3;
}

// What a reader found, made consistent: sizes in pairs, a picture inside the file.
static void tidy(media_info* r, long long size) {
    if (r->width <= 0 || r->height <= 0) r->width = r->height = 0;
    if (r->sample_rate < 0) r->sample_rate = 0;
    if (r->channels < 0) r->channels = 0;
    if (r->duration_ms < 0) r->duration_ms = -1;
    if (r->picture.len <= 0 || !r->picture.type || r->picture.at < 0 ||
        r->picture.at > size || r->picture.len > size - r->picture.at) {
        r->picture.at = r->picture.len = 0;
        r->picture.type = nullptr;
    }
    if (!r->bitrate && r->duration_ms > 0)
        r->bitrate = scale_ll((unsigned long long)size, 8000, (unsigned long long)r->duration_ms);
}

// The pixels of the picture p of s, from its own header: a JPEG's frame header, found
// segment by segment (bounded: within 64 segments and the picture's bytes), or a PNG's IHDR.
static void picture_size(probe_src* s, media_picture* p) {
    const long long end = p->at + p->len;
    if (p->type && strcmp(p->type, "image/png") == 0) {
        const unsigned char* h = p->len >= 24 ? probe_bytes(s, p->at, 24) : nullptr;
        if (h && memcmp(h + 12, "IHDR", 4) == 0) {
            p->width = (int)(be_uint(h + 16, 4) & 0x7fffffff);
            p->height = (int)(be_uint(h + 20, 4) & 0x7fffffff);
        }
        return;
    }
    long long at = p->at + 2;  // past the start of image
    for (int seg = 0; seg < 64 && at + 9 <= end; ++seg) {
        const unsigned char* h = probe_bytes(s, at, 9);
        if (!h || h[0] != 0xFF) return;
        unsigned m = h[1];
        if (m == 0xFF) {  // a fill byte before the marker
            at += 1;
            continue;
        }
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {  // a frame header
            p->height = (int)be_uint(h + 5, 2);
            p->width = (int)be_uint(h + 7, 2);
            return;
        }
        if (m == 0xD9 || m == 0xDA) return;  // the end, or the scan: no frame header before it
        at += (m >= 0xD0 && m <= 0xD8) || m == 0x01 ? 2 : 2 + (long long)be_uint(h + 2, 2);
    }
}

int media_probe(const char* name, long long size, probe_read_fn read_at, void* ctx,
                media_info* out) {
    memset(out, 0, sizeof *out);
    out->duration_ms = -1;
    const probe_kind* k = name ? kind_of(name) : nullptr;
    if (!k || !read_at || size <= 0) return 0;
    unsigned char* bufs = static_cast<unsigned char*>(malloc(2 * PROBE_READ_BYTES));
    if (!bufs) return 0;
    probe_src s;
    if (probe_open(&s, read_at, ctx, size, bufs, bufs + PROBE_READ_BYTES) &&
        k->looks(s.head, s.head_len))
        k->read(&s, out);
    tidy(out, size);
    if (out->picture.len > 0) picture_size(&s, &out->picture);
    if (out->picture.width <= 0 || out->picture.height <= 0)
        out->picture.width = out->picture.height = 0;
    free(bufs);
    return holds_any(out);
}
