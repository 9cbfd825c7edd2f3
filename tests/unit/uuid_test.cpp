// uuid tests: the SHA-1 digest against known digests at every padding boundary, the
// name-based UUID against known values (a change in it would make every TV forget the device),
// and the text form the device_uuid setting takes.
#include "uuid.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>

// Each byte gives exactly two lowercase digits, so a digest of 20 bytes becomes 40 characters that
// compare exactly with the lowercase table values.
static std::string hex_of(const unsigned char* d, size_t n) {
    std::string s;
    // Two digits and the terminating NUL that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

TEST(Sha1, KnownDigestsAcrossPaddingBoundaries) {
    struct row { size_t n; const char* digest; };  // n times 'a'
    // Padding adds at least 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 fills one block
    // and 119 + 9 = 128 fills two, while 56 and 120 each spill into one more. The million bytes
    // are exactly 15625 blocks, so their padding gets a block of its own.
    static const row ROWS[] = {
        { 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { 55, "c1c8bbdc22796e28c0e15163d20899b65621d65a" },  // the length fits the block
        { 56, "c2db330f6083854c99d4b5bfb6e8f29f201be699" },  // it needs a second block
        { 63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5" },
        { 64, "0098ba824b5c16427bd7a1122a5a442a25ec644d" },
        { 65, "11655326c708d70319be2610e8a57d9a5b959d3b" },
        { 119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56" },
        { 120, "f34c1488385346a55709ba056ddd08280dd4c6d6" },
        { 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f" } };
    for (const row& r : ROWS) {
        const std::string in(r.n, 'a');
        unsigned char d[SHA1_BYTES];
        sha1_digest(in.data(), in.size(), d);
        EXPECT_EQ(r.digest, hex_of(d, sizeof d)) << r.n << " bytes";
    }
    // The rows above repeat one byte, so message bytes swapped among themselves would go unnoticed
    // there; three different bytes show it.
    unsigned char d[SHA1_BYTES];
    sha1_digest("abc", 3, d);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex_of(d, sizeof d));
}

TEST(Uuid, NameBasedValuesAreFixed) {
    struct row { std::string name; const char* uuid; };
    const row rows[] = {
        { "tovls\n3321", "16cbd908-fe85-5a4d-921a-d3cc154f951a" },
        { "tovls\n0", "4651cbe4-9b36-5738-9761-56530411dab7" },
        { "Living room\n3321", "22e54973-5a15-5cf2-9311-02410b07b260" },
        { "", "af68feac-eb8c-5865-b9ac-3209e2ba0907" },
        { "\xe3\x83\x86\xe3\x83\xac\xe3\x83\x93\n8080", "fe6b52f1-ce26-5b28-b787-28e0122754cc" } };
    for (const row& r : rows) {
        char out[UUID_TEXT_BYTES];
        uuid_from_name(r.name.data(), r.name.size(), out);
        EXPECT_STREQ(r.uuid, out) << r.name;
        // Ties the generator to the checker: a made UUID must also pass as a setting.
        EXPECT_EQ(1, uuid_text_ok(out, strlen(out)));
    }
}

TEST(Uuid, TextForm) {
    struct row { const char* s; int ok; };
    // Only the form counts, so the all-zero value passes. The row with its first hyphen moved to
    // the end still has 36 characters, so a length check alone would accept it.
    static const row ROWS[] = {
        { "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1 }, { "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1 },
        { "00000000-0000-0000-0000-000000000000", 1 },
        { "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", 0 },  { "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", 0 },
        { "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-", 0 }, { "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", 0 },
        { "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0", 0 }, { "", 0 },
        { "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2", 0 } };
    for (const row& r : ROWS) EXPECT_EQ(r.ok, uuid_text_ok(r.s, strlen(r.s))) << r.s;
    // 36 is the right length, leaving the null pointer as the only reason to refuse.
    EXPECT_EQ(0, uuid_text_ok(nullptr, 36));
    char low[UUID_TEXT_BYTES];
    uuid_lower("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", low);
    EXPECT_STREQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", low);
}
