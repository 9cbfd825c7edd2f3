// http_range_test: Range values against a size, through the export and the parser itself.
#include "http_range.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>

// Checks how HTTP Range values resolve to byte positions in a file of a given size. One table
// drives tovls_parse_range, which answers for the first range of a value and flags that others
// follow; the other drives range_list, which turns the whole value into sorted, joined ranges.
// Each row stands alone: its return code and positions are compared, with the value as the failure
// label.
struct range_case {
    const char* value;
    long long size;
    int rc;
    // Both ends are inclusive: the last 100 bytes of 1000 are 900 to 999. A refused value gives 0
    // in both, except that a start at or past the end, or a size of 0, gives -1 in a.
    long long a, b;
    int partial;
};

TEST(ParseRange, ValuesAgainstASize) {
    const range_case cases[] = {
        {nullptr, 1000, 1, 0, 0, 0},           {"", 1000, 1, 0, 0, 0},
        {"bytes=0-", 1000, 0, 0, 999, 0},      {"bytes=0-0", 1000, 0, 0, 0, 0},
        {"bytes=500-99999", 1000, 0, 500, 999, 0}, {"bytes=-100", 1000, 0, 900, 999, 0},
        {"bytes=-5000", 1000, 0, 0, 999, 0},   {"BYTES=0-1", 1000, 0, 0, 1, 0},
        {"bytes=1000-", 1000, 416, -1, 0, 0},  {"bytes=5-3", 1000, 416, 0, 0, 0},
        {"bytes=-0", 1000, 416, 0, 0, 0},      {"bytes=-", 1000, -1, 0, 0, 0},
        {"bytes=x-1", 1000, -1, 0, 0, 0},      {"bytes=1-2x", 1000, -1, 0, 0, 0},
        {"items=0-1", 1000, -1, 0, 0, 0},      {"bytes=0-1,5-6", 1000, 0, 0, 1, 1},
        {"bytes=,5-6", 1000, -1, 0, 0, 0},     {"bytes=5-1,0-1", 1000, 416, 0, 0, 0},
        {"bytes=5--1", 1000, 0, 5, 999, 0},    {"bytes=5--2", 1000, -1, 0, 0, 0},
        {"bytes=0-", 0, 416, -1, 0, 0},        {"bytes=junk", 0, 416, -1, 0, 0},
        {"bytes= +7-+8", 1000, 0, 7, 8, 0},    {"bytes=-1-5", 1000, -1, 0, 0, 0},
        {"bytes=99999999999999999999-", 1000, 416, -1, 0, 0},
        {"bytes=4294967296-4294967300", 5368709120LL, 0, 4294967296LL, 4294967300LL, 0},
    };
    for (const range_case& c : cases) {
        // Primed with 7 so that an output left unwritten fails its comparison, save for a in the
        // one case that wants 7 there.
        long long a = 7, b = 7;
        int partial = 7;
        const char* label = c.value ? c.value : "(null)";
        EXPECT_EQ(c.rc, tovls_parse_range(c.value, c.size, &a, &b, &partial)) << label;
        EXPECT_EQ(c.a, a) << label;
        EXPECT_EQ(c.b, b) << label;
        EXPECT_EQ(c.partial, partial) << label;
        EXPECT_EQ(c.rc, tovls_parse_range(c.value, c.size, nullptr, nullptr, nullptr)) << label;
    }
    // Only the first 63 bytes of the first range of a list are read: here the last position
    // loses its final 9 and reads as 0, below the first.
    const std::string first = "bytes=1-" + std::string(61, '0') + "9";
    EXPECT_EQ(0, tovls_parse_range(first.c_str(), 1000, nullptr, nullptr, nullptr));
    EXPECT_EQ(416, tovls_parse_range((first + ",0-1").c_str(), 1000, nullptr, nullptr, nullptr));
}

struct list_case {
    std::string value;
    int rc;
    std::vector<byte_range> want;  // when rc is 1..RANGE_PARTS_MAX
};

// The whole list, as an answer sends it: sorted, joined where ranges overlap or touch, the
// unsatisfiable dropped, too many for parts told apart from malformed and unsatisfiable.
TEST(RangeList, ValuesAgainstASize) {
    std::string parts17 = "bytes=0-0", coalesce17, long65 = "bytes=0-0";
    // The ranges run 0-0, 3-3, 6-6 up to 48-48; the gaps of two bytes keep them from touching, so
    // all 17 stay separate.
    for (int i = 1; i < 17; ++i) parts17 += "," + std::to_string(3 * i) + "-" + std::to_string(3 * i);
    // The open range 0- swallows the other 17 and leaves the single part 0-999, so the cap on
    // parts applies after joining.
    coalesce17 = parts17 + ",0-";
    // These 65 copies of 0-0 would join into one as well, yet too many is wanted: the ranges read
    // are also bounded, by a limit that 18 do not reach.
    for (int i = 1; i < 65; ++i) long65 += ",0-0";
    const list_case cases[] = {
        {"", 0, {}},
        {"bytes=0-1,5-6", 2, {{0, 1}, {5, 6}}},
        {"bytes=5-6,0-1", 2, {{0, 1}, {5, 6}}},
        {"bytes=0-1,2-3", 1, {{0, 3}}},
        {"bytes=0-5,3-9,4-4", 1, {{0, 9}}},
        {"bytes=-100,0-0", 2, {{0, 0}, {900, 999}}},
        {"bytes=-100,850-949", 1, {{850, 999}}},
        {"bytes=0-1, 5-6 ,\t,", 2, {{0, 1}, {5, 6}}},
        {"bytes=,5-6", 1, {{5, 6}}},
        {"bytes= -5", 1, {{995, 999}}},
        {"bytes=0-1,2000-,5-3", 1, {{0, 1}}},
        {"bytes=2000-,-0", TOVLS_ENOENT, {}},
        {"bytes=0-1,x", TOVLS_EINVAL, {}},
        {"bytes=0-1,-", TOVLS_EINVAL, {}},
        {"bytes=0-1,5- 6x", TOVLS_EINVAL, {}},
        {"bytes=", TOVLS_EINVAL, {}},
        {"bytes=, ,", TOVLS_EINVAL, {}},
        {"items=0-1,5-6", TOVLS_EINVAL, {}},
        {parts17, RANGE_PARTS_MAX + 1, {}},
        {coalesce17, 1, {{0, 999}}},
        {long65, RANGE_PARTS_MAX + 1, {}},
    };
    for (const list_case& c : cases) {
        byte_range out[RANGE_PARTS_MAX];
        int rc = range_list(c.value.c_str(), 1000, out);
        ASSERT_EQ(c.rc, rc) << c.value;
        // Codes outside 1 to RANGE_PARTS_MAX come without ranges, so out is not read for them.
        for (int i = 0; rc >= 1 && rc <= RANGE_PARTS_MAX && i < rc; ++i) {
            EXPECT_EQ(c.want[(size_t)i].first, out[i].first) << c.value;
            EXPECT_EQ(c.want[(size_t)i].last, out[i].last) << c.value;
        }
    }
    EXPECT_EQ(0, range_list(nullptr, 1000, nullptr));
    byte_range one[RANGE_PARTS_MAX];
    EXPECT_EQ(TOVLS_ENOENT, range_list("bytes=0-0,1-1", 0, one));  // an empty file
}
