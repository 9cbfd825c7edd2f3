// addr_text_test: dotted IPv4 text in its one plain form, IPv6 text read and written back.
#include "addr_text.h"
#include <gtest/gtest.h>
#include <cstring>

// A dotted IPv4 address in its one plain form only: a leading zero reads as octal elsewhere, so
// "010.0.0.1" names another address there and is refused here. The text ends at n, as a Host
// value does where its port begins.
struct ipv4_case { const char* in; int ok; unsigned addr; };
static const ipv4_case IPV4_CASES[] = {
    {"127.0.0.1", 1, 0x7F000001u},      {"0.0.0.0", 1, 0},
    {"255.255.255.255", 1, 0xFFFFFFFFu}, {"10.20.30.240", 1, 0x0A141EF0u},
    {"127.000.000.001", 0, 0},          {"010.0.0.1", 0, 0},   {"1.2.3.04", 0, 0},
    {"00.0.0.0", 0, 0},                 {"1.2.3", 0, 0},       {"1.2.3.4.5", 0, 0},
    {"1.2.3.256", 0, 0},                {"1.2.3.1234", 0, 0},  {"1234.2.3.4", 0, 0},
    {"1..2.3", 0, 0},                   {"1.2.3.", 0, 0},      {".1.2.3", 0, 0},
    {"", 0, 0},                         {" 1.2.3.4", 0, 0},    {"1.2.3.4 ", 0, 0},
    {"+1.2.3.4", 0, 0},                 {"-1.2.3.4", 0, 0},    {"1.2.3.4x", 0, 0},
    {"0x7f.0.0.1", 0, 0},               {"2130706433", 0, 0},
};
TEST(ParseIpv4, PlainDottedFormOnly) {
    for (const ipv4_case& c : IPV4_CASES) {
        unsigned a = 0xDEADBEEFu;
        EXPECT_EQ(c.ok, parse_ipv4(c.in, strlen(c.in), &a)) << c.in;
        if (c.ok) {
            EXPECT_EQ(c.addr, a) << c.in;
        }
        EXPECT_EQ(c.ok, parse_ipv4(c.in, strlen(c.in), nullptr)) << c.in;
    }
    EXPECT_EQ(1, parse_ipv4("1.2.3.45:80", 8, nullptr));  // only the n bytes given count
    EXPECT_EQ(0, parse_ipv4("1.2.3.45", 6, nullptr));     // "1.2.3." ends on a dot
}

// IPv6 text as RFC 4291 2.2 writes it, read into 16 bytes, and written back as RFC 5952 4 asks:
// lowercase, no leading zeros, the longest zero run (the first of equals, two groups or more)
// as "::". Each row: the text, whether it reads, and the form it is written back in.
struct ipv6_case { const char* in; int ok; const char* out; };
static const ipv6_case IPV6_CASES[] = {
    {"::1", 1, "::1"},                          {"::", 1, "::"},
    {"FD00:0077:0000:0000:0000:0000:0000:0001", 1, "fd00:77::1"},
    {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8"},  {"1::", 1, "1::"},
    {"1:0:0:2:0:0:0:3", 1, "1:0:0:2::3"},       {"1:0:0:2:0:0:3:4", 1, "1::2:0:0:3:4"},
    {"1:0:2:3:4:5:6:7", 1, "1:0:2:3:4:5:6:7"},  {"1:2:3:4:5:6:7::", 1, "1:2:3:4:5:6:7:0"},
    {"::ffff:1.2.3.4", 1, "::ffff:102:304"},    {"fe80::1:2", 1, "fe80::1:2"},
    {"", 0, ""},       {":", 0, ""},            {":::", 0, ""},         {"1:::2", 0, ""},
    {"1::2::3", 0, ""}, {":1::", 0, ""},        {"1::2:", 0, ""},       {"12345::", 0, ""},
    {"1:2:3:4:5:6:7", 0, ""},                   {"1:2:3:4:5:6:7:8:9", 0, ""},
    {"1:2:3:4:5:6:7:8::", 0, ""},               {"g::1", 0, ""},        {"[::1]", 0, ""},
    {"::1%eth0", 0, ""}, {" ::1", 0, ""},       {"::1 ", 0, ""},        {"::1.2.3.04", 0, ""},
    {"::1.2.3", 0, ""}, {"1:2:3:4:5:6:7:1.2.3.4", 0, ""},           {"1.2.3.4", 0, ""},
};
TEST(ParseIpv6, TextFormsAndTheOneWrittenBack) {
    for (const ipv6_case& c : IPV6_CASES) {
        unsigned char a[16];
        memset(a, 0xAB, sizeof a);
        EXPECT_EQ(c.ok, parse_ipv6(c.in, strlen(c.in), a)) << c.in;
        EXPECT_EQ(c.ok, parse_ipv6(c.in, strlen(c.in), nullptr)) << c.in;
        if (!c.ok) continue;
        char text[IPV6_TEXT_BYTES];
        format_ipv6(a, text);
        EXPECT_STREQ(c.out, text) << c.in;
    }
    EXPECT_EQ(1, parse_ipv6("::1]:80", 3, nullptr));  // only the n bytes given count
    unsigned char full[16];
    memset(full, 0xFF, sizeof full);
    char text[IPV6_TEXT_BYTES];
    format_ipv6(full, text);  // the longest text there is
    EXPECT_STREQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", text);
}
