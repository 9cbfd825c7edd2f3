// fuzz_probe: media_probe over an arbitrary file: the first input byte picks the name's
// extension, the rest is the file, served by a read function that checks every read it is
// asked for. The record must come back initialised, its texts ended within their room, its
// picture inside the file, and the reads within their bounds.
#include "media_probe.h"
#include <cstdint>
#include <cstdio>
#include <cstring>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_probe: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

struct fuzz_file {
    const uint8_t* d;
    long long n;
    int reads;
};

static long long read_fuzz(void* ctx, long long at, void* buf, size_t n) {
    fuzz_file* f = static_cast<fuzz_file*>(ctx);
    ++f->reads;
    CHECK(f->reads <= PROBE_MAX_READS);
    CHECK(n > 0 && n <= PROBE_READ_BYTES);
    CHECK(at >= 0 && at < f->n && (long long)n <= f->n - at);
    if (f->reads % 7 == 3 && n > 1) n /= 2;  // a short read now and then, as a file may give
    memcpy(buf, f->d + at, n);
    return (long long)n;
}

static void check_text(const char* s, size_t room) {
    CHECK(memchr(s, 0, room) != nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    static const char* const NAMES[] = {"a.mp4", "a.mkv", "a.mp3", "a.flac", "a.ogg", "a.wav",
                                        "a.jpg", "a.png", "a.mov", "a.webm", "a.opus", "a.m4a"};
    if (n < 1) return 0;
    fuzz_file f = {d + 1, (long long)n - 1, 0};
    media_info m;
    int r = media_probe(NAMES[d[0] % 12], f.n, read_fuzz, &f, &m);
    CHECK(r == 0 || r == 1);
    CHECK(m.duration_ms >= -1);
    CHECK(m.width >= 0 && m.height >= 0 && (m.width == 0) == (m.height == 0));
    CHECK(m.bitrate >= 0 && m.sample_rate >= 0 && m.channels >= 0 && m.track >= 0);
    check_text(m.title, sizeof m.title);
    check_text(m.artist, sizeof m.artist);
    check_text(m.album, sizeof m.album);
    check_text(m.genre, sizeof m.genre);
    check_text(m.date, sizeof m.date);
    if (m.picture.len) {
        CHECK(m.picture.len > 0 && m.picture.at >= 0 && m.picture.at + m.picture.len <= f.n);
        CHECK(!strcmp(m.picture.type, "image/jpeg") || !strcmp(m.picture.type, "image/png"));
    } else {
        CHECK(m.picture.at == 0 && m.picture.type == nullptr);
    }
    if (!r)
        CHECK(m.duration_ms == -1 && !m.width && !m.bitrate && !m.title[0] && !m.picture.len);
    return 0;
}
