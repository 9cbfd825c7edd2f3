// media_read: what every reader of a media file's headers shares: the record of facts a file
// gives, the bounded access to its bytes (a few reads of at most 64 KiB through the caller's
// function, the file's first bytes kept), byte order, and the text fields filled as UTF-8.
#ifndef TOVLS_MEDIA_READ_H
#define TOVLS_MEDIA_READ_H

#include <cstddef>

#define PROBE_READ_BYTES 65536   // the most one read of a file's headers asks for
#define PROBE_MAX_READS 24       // reads of one file's headers at most, its first bytes included

// A byte range of the file holding a picture; len 0: none.
struct media_picture {
    long long at, len;
    const char* type;   // "image/jpeg" or "image/png" (static text); NULL when len is 0
    int width, height;  // its pixels as its own header gives them; 0 unknown
};

// The facts a file gives in its own headers.
struct media_info {
    long long duration_ms;              // -1 unknown
    int width, height;                  // pixels, 0 unknown (the video track's, or a photo's)
    long long bitrate;                  // bits per second, 0 unknown
    int sample_rate, channels, track;   // Hz, count, number in its album; 0 unknown
    char title[256], artist[256], album[256], genre[128], date[32];  // UTF-8, "" unknown
    media_picture picture;              // cover art, an embedded picture or an EXIF thumbnail
    int mp3_layer3;                     // 1: MPEG-1 Layer III audio
};

// Reads n bytes of the file at offset at into buf: the count read (less only at the end), -1
// on failure.
typedef long long (*probe_read_fn)(void* ctx, long long at, void* buf, size_t n);

// A file's bytes as the readers see them: its first bytes, kept, and one window that moves.
struct probe_src {
    probe_read_fn read_at;
    void* ctx;
    long long size;        // the file's length in bytes
    int reads;             // reads made so far, at most PROBE_MAX_READS
    unsigned char* head;   // the file's first head_len bytes (PROBE_READ_BYTES of room)
    size_t head_len;
    unsigned char* win;    // win_len bytes from win_at (PROBE_READ_BYTES of room)
    long long win_at;
    size_t win_len;
};

// Sets s up over the two buffers (each PROBE_READ_BYTES) and reads the file's first bytes:
// 1, or 0 when that read failed or the file is empty.
int probe_open(probe_src* s, probe_read_fn fn, void* ctx, long long size,
               unsigned char* head, unsigned char* win);
// The n bytes (n <= PROBE_READ_BYTES) at offset at: a pointer valid until the next call of
// probe_bytes or probe_span on s; NULL when they pass the file's end, a read fails or the reads
// are spent.
const unsigned char* probe_bytes(probe_src* s, long long at, size_t n);
// As probe_bytes, but for what there is of them: at most n (and PROBE_READ_BYTES), *got of
// them, at least 1 when not NULL.
const unsigned char* probe_span(probe_src* s, long long at, size_t n, size_t* got);

// Unsigned integers of k bytes, big-endian and little-endian (k <= 8).
unsigned long long be_uint(const unsigned char* p, int k);
unsigned long long le_uint(const unsigned char* p, int k);
// x * num / den without overflow (den > 0), capped at 9e18.
long long scale_ll(unsigned long long x, unsigned long long num, unsigned long long den);

// The text fields are filled once: the first value found wins, and each setter leaves a field
// that holds text as it is. The copy stops at the first NUL, at n bytes, or where the next
// character would not fit in room (a terminator always does); bytes that are not well-formed
// UTF-8 pass one at a time, for the writer of the field to escape.
void set_utf8(char* dst, size_t room, const unsigned char* s, size_t n);
// Latin-1 bytes turned into UTF-8.
void set_latin1(char* dst, size_t room, const unsigned char* s, size_t n);
// UTF-16 code units (big-endian when be) turned into UTF-8; a lone surrogate becomes U+FFFD.
void set_utf16(char* dst, size_t room, const unsigned char* s, size_t n, int be);
// The number at the start of s[0, n) (as "3" of "3/12"), leading blanks aside: into *out when
// *out is 0 and the number is 1..99999.
void set_number(int* out, const unsigned char* s, size_t n);
// 1 when s[0, n) equals the ASCII key, case ignored.
int key_is(const unsigned char* s, size_t n, const char* key);
// The picture type its first bytes show (p[0, n)): "image/jpeg", "image/png" or NULL.
const char* picture_type(const unsigned char* p, size_t n);

#endif  // TOVLS_MEDIA_READ_H
