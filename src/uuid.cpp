// uuid: the text form of a UUID and the name-based UUID (version 5: SHA-1 over a namespace and
// the name, RFC 4122 section 4.3), with the SHA-1 it needs (FIPS 180-4). Leans on nothing but
// the C library.
#include "uuid.h"
#include <cstdint>
#include <cstring>

// The namespace every name-based identity of this library lies in: fixed once, never changed,
// so a device keeps its identity across versions.
static const unsigned char NAMESPACE[16] = {0x2d, 0x10, 0x2a, 0x38, 0xa9, 0x6b, 0x47, 0xe3,
                                            0x8d, 0x45, 0x71, 0xaf, 0x68, 0xc4, 0x8c, 0xe1};
static const char HEX_LOWER[] = "0123456789abcdef";

// Between calls used stays at 0 to 63, since a full block is hashed at once. Call sha1_init first,
// then sha1_add as often as needed, then sha1_end once: it pads the state, so a further digest
// needs a new sha1_init.
struct sha1_state {
    uint32_t h[5];
    unsigned char block[64];
    size_t used;           // bytes in block
    unsigned long long n;  // bytes hashed in all
};

// k must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
static uint32_t rol(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

static void sha1_block(sha1_state* s, const unsigned char* p) {
    uint32_t w[80];
    // Words are built high byte first by shifts, so the digest is the same whatever the machine's
    // byte order.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 |
               (uint32_t)p[4 * i + 2] << 8 | (uint32_t)p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999u; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1u; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6u; }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
}

static void sha1_init(sha1_state* s) {
    static const uint32_t H0[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                   0xC3D2E1F0u};
    memcpy(s->h, H0, sizeof H0);
    s->used = 0;
    s->n = 0;
}

static void sha1_add(sha1_state* s, const void* d, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(d);
    s->n += n;
    while (n) {
        // Takes what the block still has room for, or all that is left: with used at 60 and n at
        // 10, 4 bytes complete a block and the next turn stores 6.
        size_t take = 64 - s->used < n ? 64 - s->used : n;
        memcpy(s->block + s->used, p, take);
        s->used += take;
        p += take;
        n -= take;
        if (s->used == 64) {
            sha1_block(s, s->block);
            s->used = 0;
        }
    }
}

static void sha1_end(sha1_state* s, unsigned char out[SHA1_BYTES]) {
    // Read before the padding goes in, because sha1_add counts the padding in n too.
    unsigned long long bits = s->n * 8;
    static const unsigned char PAD[64] = {0x80};
    // Fills up to byte 56, leaving 8 for the length, in the next block if need be: used 55 gives 1
    // byte, used 56 gives 64. It is never 0, so the 0x80 marker always goes in, and never more
    // than PAD holds.
    size_t pad = s->used < 56 ? 56 - s->used : 120 - s->used;
    sha1_add(s, PAD, pad);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = (unsigned char)(bits >> (56 - 8 * i));
    sha1_add(s, len, 8);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = (unsigned char)(s->h[i] >> (24 - 8 * j));
}

static bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int uuid_text_ok(const char* s, size_t n) {
    // The exact length is checked first, so the loop stays within s[0, n) and no terminator is
    // needed.
    if (!s || n != UUID_TEXT_BYTES - 1) return 0;
    for (size_t i = 0; i < n; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex_digit(s[i])) return 0;
    }
    return 1;
}

void uuid_lower(const char* s, char* out) {
    for (int i = 0; i < UUID_TEXT_BYTES - 1; ++i)
        out[i] = (s[i] >= 'A' && s[i] <= 'F') ? (char)(s[i] - 'A' + 'a') : s[i];
    out[UUID_TEXT_BYTES - 1] = 0;
}

void uuid_from_name(const char* name, size_t n, char* out) {
    sha1_state s;
    sha1_init(&s);
    sha1_add(&s, NAMESPACE, sizeof NAMESPACE);
    sha1_add(&s, name, n);
    unsigned char h[SHA1_BYTES];
    sha1_end(&s, h);
    // Only the high four bits are replaced: 0xAB becomes 0x5B.
    h[6] = (unsigned char)((h[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
    h[8] = (unsigned char)((h[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    char* o = out;
    for (int i = 0; i < 16; ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, which puts it at characters 8, 13, 18 and 23,
        // where uuid_text_ok expects it. The digest's last 4 bytes are dropped.
        if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
        *o++ = HEX_LOWER[h[i] >> 4];
        *o++ = HEX_LOWER[h[i] & 15];
    }
    *o = 0;
}

void sha1_digest(const void* d, size_t n, unsigned char out[SHA1_BYTES]) {
    sha1_state s;
    sha1_init(&s);
    sha1_add(&s, d, n);
    sha1_end(&s, out);
}
