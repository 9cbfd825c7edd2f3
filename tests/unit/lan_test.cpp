// lan tests: which addresses the word lan serves, the order a host is shown them in, and their
// text as addresses, in URLs and in the JSON list.
#include "lan.h"
#include "support.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstring>
#include <string>

// Feeds addresses written as text to the functions that decide which are served, how they rank,
// which one an interface's IPv6 location uses and how the list reads as JSON. Each input is built
// by trying IPv4 first and then IPv6, so the text alone sets the family. The last test repeats the
// JSON call while allocations are refused.
static served_addr addr_of(const char* text, const char* ifname = "", unsigned scope = 0) {
    served_addr s;
    memset(&s, 0, sizeof s);
    if (inet_pton(AF_INET, text, s.a.b) == 1) {
        s.a.family = 4;
    } else {
        // Text in neither form only records a failure here; the entry is still returned, as family
        // 6.
        EXPECT_EQ(1, inet_pton(AF_INET6, text, s.a.b)) << text;
        s.a.family = 6;
    }
    s.a.scope = scope;
    snprintf(s.ifname, sizeof s.ifname, "%s", ifname);
    return s;
}

// Each range's first and last address and its neighbours outside it.
struct range_case { const char* addr; int wanted; int rank; };
static const range_case RANGE_CASES[] = {
    {"127.0.0.1", 1, 3},       {"127.255.255.254", 1, 3}, {"::1", 1, 3},
    {"10.0.0.0", 1, 0},        {"10.255.255.255", 1, 0},  {"9.255.255.255", 0, 0},
    {"11.0.0.0", 0, 0},        {"172.16.0.1", 1, 0},      {"172.31.255.254", 1, 0},
    {"172.15.255.255", 0, 0},  {"172.32.0.0", 0, 0},      {"192.168.0.1", 1, 0},
    {"192.168.255.255", 1, 0}, {"192.167.255.255", 0, 0}, {"192.169.0.0", 0, 0},
    {"169.254.0.1", 1, 2},     {"169.253.255.255", 0, 0}, {"169.255.0.0", 0, 0},
    {"100.64.0.5", 0, 0},      {"100.127.255.255", 0, 0}, {"203.0.113.9", 0, 0},
    {"8.8.8.8", 0, 0},         {"fe80::1", 1, 2},         {"febf::1", 1, 2},
    {"fec0::1", 0, 1},         {"fc00::1", 1, 1},         {"fdff::1", 1, 1},
    {"fe00::1", 0, 1},         {"fbff::1", 0, 1},         {"2001:db8::1", 0, 1},
    {"::2", 0, 1},
};
TEST(LanAddresses, RangesAndRanks) {
    for (const range_case& c : RANGE_CASES) {
        served_addr s = addr_of(c.addr);
        EXPECT_EQ(c.wanted, lan_wants(&s.a)) << c.addr;
        EXPECT_EQ(c.rank, lan_rank(&s.a)) << c.addr;
    }
}

// Which address an IPv6 LOCATION names for an interface: one without a zone, unique-local
// before global, the lowest first; none where the interface holds only link-local or loopback
// ones, or none at all; never another interface's, never an IPv4 one.
struct pick_case { const char* ifname; int want; };
TEST(LanAddresses, LocationPickForAnInterface) {
    const served_addr s[] = {addr_of("fe80::1", "eth0", 2),  addr_of("2001:db8::5", "eth0"),
                             addr_of("fd00::9", "eth0"),     addr_of("192.168.1.20", "eth0"),
                             addr_of("fd00::3", "eth0"),     addr_of("fe80::2", "usb0", 4),
                             addr_of("10.0.0.2", "usb0"),    addr_of("2001:db8::1", "wlan0"),
                             addr_of("2001:db8:0:1::1", "wlan0"), addr_of("2001:db8::7", "wlan0"),
                             addr_of("::1", "lo"),           addr_of("fd00::1", "")};
    // The wanted value is an index into s. For eth0, fd00::3 at 4 beats fd00::9 and also the
    // global 2001:db8::5, though that is numerically lower. For wlan0, 2001:db8::1 at 7 is below
    // 2001:db8::7 and 2001:db8:0:1::1.
    const pick_case cases[] = {{"eth0", 4}, {"usb0", -1}, {"wlan0", 7}, {"lo", -1}, {"ap0", -1}};
    for (const pick_case& c : cases)
        EXPECT_EQ(c.want, lan_location_pick(s, (int)(sizeof s / sizeof s[0]), c.ifname)) << c.ifname;
    EXPECT_EQ(-1, lan_location_pick(s, 0, "eth0"));
}

TEST(LanAddresses, UrlListInTheOrderAHostShowsIt) {
    served_addr s[] = {addr_of("::1", "lo"), addr_of("fe80::1", "wlan0", 3),
                       addr_of("127.0.0.1", "lo"), addr_of("fd00::20", "wlan0"),
                       addr_of("169.254.1.2", "usb0"), addr_of("192.168.1.20", "wlan0"),
                       addr_of("10.0.0.2", "ap0")};
    sbuf_scope b;
    ASSERT_EQ(0, lan_urls_json(&b.b, s, 7, 3321));
    EXPECT_STREQ(
        "[{\"url\":\"http://10.0.0.2:3321/\",\"address\":\"10.0.0.2\",\"interface\":\"ap0\",\"family\":4},"
        "{\"url\":\"http://192.168.1.20:3321/\",\"address\":\"192.168.1.20\",\"interface\":\"wlan0\",\"family\":4},"
        "{\"url\":\"http://[fd00::20]:3321/\",\"address\":\"fd00::20\",\"interface\":\"wlan0\",\"family\":6},"
        "{\"url\":\"http://169.254.1.2:3321/\",\"address\":\"169.254.1.2\",\"interface\":\"usb0\",\"family\":4},"
        "{\"url\":\"http://[fe80::1%25wlan0]:3321/\",\"address\":\"fe80::1%wlan0\",\"interface\":\"wlan0\",\"family\":6},"
        "{\"url\":\"http://127.0.0.1:3321/\",\"address\":\"127.0.0.1\",\"interface\":\"lo\",\"family\":4},"
        "{\"url\":\"http://[::1]:3321/\",\"address\":\"::1\",\"interface\":\"lo\",\"family\":6}]",
        sb_str(&b.b));
    sbuf_scope none;
    ASSERT_EQ(0, lan_urls_json(&none.b, s, 0, 0));
    EXPECT_STREQ("[]", sb_str(&none.b));
}

TEST(LanAddresses, JsonListRunsOutOfMemoryCleanly) {
    served_addr s[] = {addr_of("192.168.1.20", "wlan0"), addr_of("::1", "lo")};
    for (int after = 0; after < 8; ++after) {
        sbuf_scope b;
        fail_alloc_after(after);
        int rc = lan_urls_json(&b.b, s, 2, 3321);
        // The count is taken and refusals are switched off before the check, so they do not
        // outlast the call under test.
        int failed = alloc_failures();
        fail_alloc_after(-1);
        // Success is wanted exactly when nothing was refused, so a list cut short by memory cannot
        // pass as whole.
        EXPECT_EQ(failed ? -1 : 0, rc) << after;
    }
}
