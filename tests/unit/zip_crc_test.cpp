// zip_crc tests: the archive's CRC-32 against its check value and against a bitwise form of it
// at every split of the input.
#include "zip_crc.h"
#include <gtest/gtest.h>
#include <string>

namespace {

unsigned bitwise_crc(const std::string& s) {
    unsigned c = 0xffffffffu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

}  // namespace

TEST(ZipCrc, CheckValueAndEverySplit) {
    EXPECT_EQ(0xcbf43926u, zip_crc32(0, "123456789", 9));
    EXPECT_EQ(0u, zip_crc32(0, "", 0));
    std::string s;
    for (int i = 0; i < 100; ++i) s += (char)(i * 37 + 11);
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        unsigned c = zip_crc32(zip_crc32(0, s.data(), cut), s.data() + cut, s.size() - cut);
        EXPECT_EQ(bitwise_crc(s), c) << "split at " << cut;
    }
}
