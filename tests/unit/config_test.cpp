// config tests: every key's readings, defaults and refusals with their exact messages, the
// version text, the key pair read by the server while the host rewrites it, the device's
// identity and the start that upnp and require_key together refuse. Each test leaves every key
// at its default.
#include "config.h"
#include "error.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

// The order here is shared: all_fields joins the settings in it, DEFAULTS lists its values in it,
// and DefaultsHoldAndNullOrEmptyRestoresThem pairs it by index with its own array of values. A key
// added here needs a place in both of those, a branch in field and a pair in PRIORS.
static const char* const KEYS[] = { "bind_ip", "port", "threads", "max_connections",
                                    "server_name", "require_key", "server_key", "allowed_hosts",
                                    "cors_origin", "upnp", "device_uuid",
                                    "listing_memory_mib" };

static std::string field(const std::string& key) {  // the stored setting, as text
    if (key == "bind_ip") return cfg.bind_ip;
    if (key == "port") return std::to_string(cfg.port);
    if (key == "threads") return std::to_string(cfg.threads);
    if (key == "max_connections") return std::to_string(cfg.max_connections);
    if (key == "server_name") return cfg.server_name;
    if (key == "require_key") return std::to_string(cfg.require_key);
    if (key == "allowed_hosts") return cfg.allowed_hosts;
    if (key == "cors_origin") return cfg.cors_origin;
    if (key == "upnp") return std::to_string(cfg.upnp);
    if (key == "device_uuid") return cfg.device_uuid;
    if (key == "listing_memory_mib") return std::to_string(cfg.listing_memory_mib);
    // Whatever matched no line above reads as server_key, so a new key without its own branch
    // would be compared with the wrong setting instead of failing by name.
    return cfg.server_key;
}

// The bar after each value, the last included, keeps an empty setting visible as its own column,
// so a value that lands in a neighbouring setting changes the text. One comparison with DEFAULTS
// then covers the whole configuration.
static std::string all_fields(void) {
    std::string s;
    for (const char* k : KEYS) s += field(k) + "|";
    return s;
}

// Read in the order of KEYS: the three empty columns after require_key's 0 are server_key,
// allowed_hosts and cors_origin, and the one before 64 is device_uuid. The bar after 64 belongs to
// the text, since all_fields ends with one.
static const char DEFAULTS[] = "127.0.0.1|3321|4|1024|tovls|0||||0||64|";

// The settings live in one global, cfg, so what a test leaves behind would reach the next one. The
// reset sits in TearDown because googletest runs it even after an ASSERT has cut the test body
// short.
class Config : public ::testing::Test {
  protected:
    void TearDown() override {
        // strcmp gives 0 only for server_key, which therefore gets "" while the other keys get
        // NULL: a NULL server_key is refused and would leave the test's key in place.
        for (const char* k : KEYS) tovls_config(k, strcmp(k, "server_key") ? nullptr : "");
        // Checking here puts the blame on the test that left a setting changed, not on a later one
        // that trips over it.
        EXPECT_EQ(DEFAULTS, all_fields()) << "defaults not restored";
        set_ok();
    }
};

// Each key is moved off its default and back twice, once by NULL and once by "". The whole
// configuration is compared after each step, so a reset that disturbs another key fails as well.
TEST_F(Config, DefaultsHoldAndNullOrEmptyRestoresThem) {
    EXPECT_EQ(DEFAULTS, all_fields());
    // Entry i belongs to KEYS[i]: "9" at index 1 is the port and "*" at index 8 is cors_origin.
    // Each must be valid for its key and differ from its default, or the two ASSERTs in the loop
    // fail, and the array must be as long as KEYS, because the loop takes its bound from KEYS
    // alone.
    const char* const other[] = { "10.0.0.9", "9", "9", "99", "box", "1", "k", "media.lan", "*",
                                  "1", "00000000-0000-5000-8000-000000000001", "8" };
    for (size_t i = 0; i < sizeof KEYS / sizeof KEYS[0]; ++i) {
        // The cast gives both elements one type; without it no element type could be deduced for a
        // braced list of nullptr and "".
        for (const char* v : { (const char*)nullptr, "" }) {
            if (!v && !strcmp(KEYS[i], "server_key")) continue;  // refused; see ValuePerKey
            ASSERT_EQ(0, tovls_config(KEYS[i], other[i])) << KEYS[i];
            // Proves that the value was really stored; otherwise a call that did nothing would
            // pass the restore check below.
            ASSERT_NE(DEFAULTS, all_fields()) << KEYS[i];
            EXPECT_EQ(0, tovls_config(KEYS[i], v)) << KEYS[i] << (v ? " empty" : " NULL");
            EXPECT_EQ(DEFAULTS, all_fields()) << KEYS[i] << (v ? " empty" : " NULL");
        }
    }
}

// Near misses of real keys, differing in case, by a space at either end, by '-' for '_' or by one
// letter too many, must not be taken for the key. The message quotes the name as given, with a
// newline written as \x0A.
TEST_F(Config, KeyNamesAreExact) {
    struct row { const char* key; const char* msg; };
    const row rows[] = { { nullptr, "key required" },        { "", "key required" },
                         { "PORT", "unknown key \"PORT\"" },   { "port ", "unknown key \"port \"" },
                         { " port", "unknown key \" port\"" }, { "bind-ip", "unknown key \"bind-ip\"" },
                         { "server_keys", "unknown key \"server_keys\"" },
                         { "colour", "unknown key \"colour\"" },
                         { "port\n", "unknown key \"port\\x0A\"" } };
    for (const row& r : rows) {
        // "1" is a valid value for port and several other keys, so the refusal can only be due to
        // the name. Were " port" trimmed and accepted, the port would become 1 and the comparison
        // with DEFAULTS would show it.
        EXPECT_EQ(-1, tovls_config(r.key, "1")) << (r.key ? r.key : "(null)");
        EXPECT_EQ(-1, tovls_last_code());
        EXPECT_STREQ(r.msg, tovls_last_error()) << (r.key ? r.key : "(null)");
        EXPECT_EQ(DEFAULTS, all_fields());
    }
}

// One row of the ValuePerKey table, filled by position, so the order of the members matters. A row
// that gives msg must write out form and fault first, as false and nullptr; an ordinary row stops
// after stored, or after the last member it needs.
struct cfg_case {
    const char* key;
    const char* value;  // nullptr: a NULL value
    int rc;
    // A refused row writes "" here. It is not compared with the setting, but prior_of receives it
    // and then picks the first of its two values.
    std::string stored;  // after success; a refusal keeps what was there
    bool form = false;   // a number refused for its form (not digits) rather than its range
    const char* fault = nullptr;  // cors_origin's fault, as the message words it
    std::string msg = "";         // the whole message, where refusal_of cannot make it
};

// cors_origin's faults.
static const char SCHEME[] = "must be * or begin with http:// or https://";
static const char MORE[] = "must end after its host and port (no path, query or user)";
// A space or a capital in the name falls under this wording, as do a label over 63 bytes, a dotted
// number that is not a full IPv4 address, and brackets without a valid IPv6 address. Two rows
// build their whole message from it because their quoted value is cut or escaped.
static const char HOST[] = "must name its host in lowercase letters, digits, '-', '_' and '.', "
                           "as a dotted IPv4 address or as a bracketed IPv6 one";
// Covers a colon with nothing after it, a leading zero, a number past 65535 and digits followed by
// a letter, as in ":80a".
static const char PORT[] = "must give its port as 1..65535 without leading zeros";
static const char OWN[] = "must leave out the scheme's own port";

// The message of a refusal: the key, what its value must be, and the value as given (the rows
// that reach here hold short printable values).
static std::string refusal_of(const cfg_case& c) {
    // A row's own message wins over the patterns below, which quote the value unchanged and so
    // cannot express a value that is escaped, cut at 48 bytes or reported by its length.
    if (!c.msg.empty()) return c.msg;
    const std::string k = c.key, v = c.value ? "\"" + std::string(c.value) + "\"" : "NULL";
    // Must come before the lines per key: a numeric key has two wordings, and form picks this one.
    // Port "abc" gives port must be decimal digits, not "abc", while port "65536" goes on to the
    // range line.
    if (c.form) return k + " must be decimal digits, not " + v;
    if (k == "port") return "port must be 0..65535, not " + v;
    if (k == "threads") return "threads must be 1..16, not " + v;
    if (k == "max_connections") return "max_connections must be 1..65536, not " + v;
    if (k == "listing_memory_mib") return "listing_memory_mib must be 1..4096, not " + v;
    if (k == "require_key") return "require_key must be 0 or 1, not " + v;
    if (k == "upnp") return "upnp must be 0 or 1, not " + v;
    if (k == "server_name") return "server_name must be 1..64 bytes of UTF-8, not " + v;
    if (k == "device_uuid")
        return "device_uuid must be a UUID as 8-4-4-4-12 hex digits, such as "
               "2d102a38-a96b-47e3-8d45-71af68c48ce1, not " + v;
    // A cors_origin row without a fault falls through to the last return, since its message cannot
    // be worded without one.
    if (k == "cors_origin" && c.fault)
        return "cors_origin " + std::string(c.fault) +
               ", as an origin a browser sends (such as http://192.168.1.5:8080), not " + v;
    if (k == "allowed_hosts")
        return "allowed_hosts must be host names separated by commas, labels of letters, digits "
               "and '-' joined by single dots, none starting with '-', not " + v;
    // Reached by a refused row that lacks what its message needs, such as a server_key row without
    // msg. The text then shows up in the failed comparison and points at the row.
    return "(never refused)";
}

// Two stored values per key, so that the value before each row differs from its expectation.
static const char* prior_of(const std::string& key, const std::string& want) {
    // Both values of a pair must be valid for their key, as ValuePerKey stores one of them before
    // each row and stops if that is refused.
    struct p { const char* key; const char* a; const char* b; };
    static const p PRIORS[] = { { "bind_ip", "10.1.2.3", "10.9.8.7" }, { "port", "8081", "8082" },
                                { "threads", "7", "8" },     { "max_connections", "9", "10" },
                                { "server_name", "prior", "other" },
                                { "require_key", "1", "0" }, { "server_key", "prior-key", "other" },
                                { "allowed_hosts", "prior.lan", "other.lan" },
                                { "cors_origin", "http://prior.lan:8080", "*" },
                                { "upnp", "1", "0" },
                                { "device_uuid", "11111111-2222-3333-4444-555555555555",
                                  "66666666-7777-8888-9999-aaaaaaaaaaaa" },
                                { "listing_memory_mib", "8", "16" } };
    // For require_key, an expected "1" gives the prior "0", and an expected "0" or a refusal's ""
    // gives "1". Either way a call that changes nothing cannot pass for one that stored the value.
    for (const p& x : PRIORS)
        if (key == x.key) return want == x.a ? x.b : x.a;
    // A key without a pair would start from "", which restores its default, and a row expecting
    // that default would then prove nothing.
    return "";
}

// Runs a table of values through tovls_config, one call per row, and checks four things after
// each: the return code, the last code, the exact message and the stored setting. Most limits have
// a row on the limit and one just past it.
TEST_F(Config, ValuePerKey) {
    // 64 and 127 bytes are the longest server_name and server_key accepted; the strings one byte
    // longer must be refused.
    const std::string sname64(64, 'n'), key127(127, 'k'), key128(128, 'k');
    const std::string sname65 = sname64 + "n", kana = "\xe3\x83\x86\xe3\x83\xac\xe3\x83\x93";
    // Shows that the limit counts bytes: x and 21 characters of three bytes each are only 22
    // characters but fill all 64 bytes.
    const std::string kana64 = std::string(1, 'x') + kana + kana + kana + kana + kana + kana + kana;
    // Its refusal also tests the cut in the message. Quoting stops at 48 bytes, but after x and 15
    // characters (46 bytes) the next would end at byte 49, so the cut falls back to 46 and no
    // character is split.
    const std::string kana65 = kana64 + "x";  // 1 + 7 * 9 = 64 bytes, then 65
    // Too long both as a list (under 1024 bytes) and as a single name (at most 253). The row
    // expects the message about the total, so that limit has to be tested first.
    const std::string long_hosts = std::string(1030, 'h');
    const std::string label63(63, 'l');
    // 63 bytes is the longest label DNS allows. name63 is accepted and name64, one letter longer,
    // is refused for its host.
    const std::string name63 = "http://" + label63, name64 = name63 + "l";
    const std::string origin255 = "http://" + label63 + "." + label63 + "." + label63 + "." +
                                  std::string(51, 'l') + ":8080";  // 255 bytes
    const std::string origin256 = "http://" + label63 + "." + label63 + "." + label63 + "." +
                                  std::string(52, 'l') + ":8080";
    // One byte past the limit for a name, yet far below the limit for the list, so it reaches the
    // check on single names.
    const std::string host254(254, 'h');
    const std::string cut64 = "\"" + name64.substr(0, 48) + "\"...";  // quotes stop at 48 bytes
    // Rows hold c_str() pointers into the strings above, which must stay alive and unchanged while
    // the table is used. Among the numbers, a value of digits alone is judged by range however
    // long it is, so "99999999999" gets the range message; "-1" and "+42" fail on form because a
    // sign is no digit; "0042" is read as decimal 42, not as octal.
    const cfg_case rows[] = {
        // port: decimal digits only, 0..65535
        { "port", "0", 0, "0" },            { "port", "65535", 0, "65535" },
        { "port", "0042", 0, "42" },        { "port", "65536", -1, "" },
        { "port", "99999999999", -1, "" },  { "port", "-1", -1, "", true },
        { "port", "abc", -1, "", true },    { "port", "8080x", -1, "", true },
        { "port", " 42", -1, "", true },    { "port", "+42", -1, "", true },
        { "port", "42 ", -1, "", true },    { "port", nullptr, 0, "3321" },
        { "port", "", 0, "3321" },
        // threads: 1..16
        { "threads", "0", -1, "" },         { "threads", "17", -1, "" },
        { "threads", "-1", -1, "", true },  { "threads", "abc", -1, "", true },
        { "threads", "3x", -1, "", true },  { "threads", "16", 0, "16" },
        { "threads", "1", 0, "1" },         { "threads", nullptr, 0, "4" },
        { "threads", "", 0, "4" },
        // max_connections: 1..65536
        { "max_connections", "0", -1, "" },         { "max_connections", "65537", -1, "" },
        { "max_connections", "-1", -1, "", true },  { "max_connections", "abc", -1, "", true },
        { "max_connections", "1", 0, "1" },         { "max_connections", "65536", 0, "65536" },
        { "max_connections", "10000", 0, "10000" }, { "max_connections", nullptr, 0, "1024" },
        { "max_connections", "", 0, "1024" },
        // server_name: 1..64 bytes of UTF-8, stored unchanged
        { "server_name", sname64.c_str(), 0, sname64 }, { "server_name", sname65.c_str(), -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"" + std::string(48, 'n') + "\"..." },
        { "server_name", kana64.c_str(), 0, kana64 }, { "server_name", kana65.c_str(), -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"x" + kana64.substr(1, 45) + "\"..." },
        { "server_name", "my box", 0, "my box" },
        { "server_name", "A & <B> \"q\" 'x'", 0, "A & <B> \"q\" 'x'" },
        { "server_name", "caf\xc3\xa9 \xf0\x9f\x8e\xac", 0, "caf\xc3\xa9 \xf0\x9f\x8e\xac" },
        { "server_name", "caf\xe9", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"caf\\xE9\"" },           // Latin-1, not UTF-8
        { "server_name", "\xc3", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"\\xC3\"" },              // cut short
        { "server_name", "\xc0\xaf", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"\\xC0\\xAF\"" },          // overlong
        { "server_name", "\xed\xa0\x80", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"\\xED\\xA0\\x80\"" },      // a surrogate
        { "server_name", "\xf4\x90\x80\x80", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"\\xF4\\x90\\x80\\x80\"" },  // past U+10FFFF
        { "server_name", "\x80x", -1, "", false, nullptr, "server_name must be 1..64 bytes of UTF-8, not \"\\x80x\"" },             // a stray continuation byte
        // control characters are UTF-8 too: every place the name goes escapes them
        { "server_name", "a\tb\x01", 0, "a\tb\x01" }, { "server_name", "a\xc2\x85", 0, "a\xc2\x85" },
        { "server_name", nullptr, 0, "tovls" }, { "server_name", "", 0, "tovls" },
        // upnp: 0 or 1
        { "upnp", "1", 0, "1" }, { "upnp", "0", 0, "0" }, { "upnp", "2", -1, "" },
        { "upnp", "on", -1, "", true }, { "upnp", nullptr, 0, "0" },
        // device_uuid: 8-4-4-4-12 hex digits, kept in lower case
        { "device_uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 0,
          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" },
        { "device_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 0,
          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0" },
        { "device_uuid", "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", -1, "" },
        { "device_uuid", "0f1e2d3c4b5a697887 96a5b4c3d2e1f0", -1, "" },
        { "device_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", -1, "" },
        { "device_uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", -1, "" },
        { "device_uuid", "0f1e2d3c-4b5a-6978-8796a-5b4c3d2e1f0", -1, "" },
        { "device_uuid", "gf1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", -1, "" },
        { "device_uuid", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", -1, "" },
        { "device_uuid", " 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", -1, "" },
        { "device_uuid", "", 0, "" }, { "device_uuid", nullptr, 0, "" },
        // listing_memory_mib: 1..4096
        { "listing_memory_mib", "0", -1, "" },       { "listing_memory_mib", "4097", -1, "" },
        { "listing_memory_mib", "1", 0, "1" },       { "listing_memory_mib", "4096", 0, "4096" },
        { "listing_memory_mib", nullptr, 0, "64" },  { "listing_memory_mib", "x", -1, "", true },
        // require_key: 0 or 1
        { "require_key", "2", -1, "" },          { "require_key", "-1", -1, "", true },
        { "require_key", "yes", -1, "", true },  { "require_key", "1x", -1, "", true },
        { "require_key", "1", 0, "1" },          { "require_key", "0", 0, "0" },
        { "require_key", nullptr, 0, "0" },
        // server_key: up to 127 bytes, stored unchanged; NULL refused
        { "server_key", key127.c_str(), 0, key127 },
        { "server_key", key128.c_str(), -1, "", false, nullptr,
          "server_key must be at most 127 bytes, not 128" },
        { "server_key", "", 0, "" },
        { "server_key", nullptr, -1, "", false, nullptr,
          "server_key must be text of up to 127 bytes, not NULL" },
        { "server_key", " K e\xc3\xa9 ", 0, " K e\xc3\xa9 " },
        // allowed_hosts: labels of letters, digits and '-' joined by dots, separated by commas
        { "allowed_hosts", "media.lan", 0, "media.lan" },
        { "allowed_hosts", "a.lan, B-2.example ,c", 0, "a.lan, B-2.example ,c" },
        { "allowed_hosts", "a.lan,", -1, "", false, nullptr,
          "allowed_hosts must not hold an empty name, as \"a.lan,\" does" },
        { "allowed_hosts", ",a.lan", -1, "", false, nullptr,
          "allowed_hosts must not hold an empty name, as \",a.lan\" does" },
        { "allowed_hosts", "a, ,b", -1, "", false, nullptr,
          "allowed_hosts must not hold an empty name, as \"a, ,b\" does" },
        { "allowed_hosts", "a lan", -1, "" },      { "allowed_hosts", "a.lan:8080", -1, "" },
        { "allowed_hosts", "a_b", -1, "" },        { "allowed_hosts", "*", -1, "" },
        { "allowed_hosts", "a.lan, b_c ,d", -1, "", false, nullptr,  // the name at fault alone
          "allowed_hosts must be host names separated by commas, labels of letters, digits and '-' "
          "joined by single dots, none starting with '-', not \"b_c\"" },
        { "allowed_hosts", host254.c_str(), -1, "", false, nullptr,
          "allowed_hosts names must be at most 253 bytes, not 254" },
        { "allowed_hosts", long_hosts.c_str(), -1, "", false, nullptr,
          "allowed_hosts must be under 1024 bytes in all, not 1030" },
        { "allowed_hosts", ".", -1, "" },          { "allowed_hosts", "...", -1, "" },
        { "allowed_hosts", "-x.lan", -1, "" },     { "allowed_hosts", "a.-b", -1, "" },
        { "allowed_hosts", "a..b", -1, "" },       { "allowed_hosts", "a.lan.", -1, "" },
        { "allowed_hosts", "", 0, "" },            { "allowed_hosts", nullptr, 0, "" },
        // cors_origin: "*", or an origin exactly as a browser sends it in its Origin header
        { "cors_origin", "*", 0, "*" },
        { "cors_origin", "http://192.168.1.5:8080", 0, "http://192.168.1.5:8080" },
        { "cors_origin", "https://tv.lan", 0, "https://tv.lan" },
        { "cors_origin", "http://my-tv.home.arpa:65535", 0, "http://my-tv.home.arpa:65535" },
        { "cors_origin", "https://x:80", 0, "https://x:80" },
        { "cors_origin", "http://[::1]:3000", 0, "http://[::1]:3000" },
        { "cors_origin", "http://[fe80::1]", 0, "http://[fe80::1]" },
        { "cors_origin", "http://my_tv.lan:8080", 0, "http://my_tv.lan:8080" },
        { "cors_origin", name63.c_str(), 0, name63 },
        { "cors_origin", origin255.c_str(), 0, origin255 },
        { "cors_origin", origin256.c_str(), -1, "", false, nullptr,
          "cors_origin must be under 256 bytes, not 256" },
        { "cors_origin", name64.c_str(), -1, "", false, nullptr,
          std::string("cors_origin ") + HOST +
              ", as an origin a browser sends (such as http://192.168.1.5:8080), not " + cut64 },
        { "cors_origin", "**", -1, "", false, SCHEME },
        { "cors_origin", " *", -1, "", false, SCHEME },
        { "cors_origin", "null", -1, "", false, SCHEME },
        { "cors_origin", "tv.lan", -1, "", false, SCHEME },
        { "cors_origin", "ftp://tv.lan", -1, "", false, SCHEME },
        { "cors_origin", "HTTP://tv.lan", -1, "", false, SCHEME },
        { "cors_origin", "http://TV.lan", -1, "", false, HOST },
        { "cors_origin", "http://tv.lan/", -1, "", false, MORE },
        { "cors_origin", "http://tv.lan/x", -1, "", false, MORE },
        { "cors_origin", "http://tv.lan?x", -1, "", false, MORE },
        { "cors_origin", "http://tv.lan:8080/", -1, "", false, MORE },
        { "cors_origin", "http://[::1]:3000/", -1, "", false, MORE },
        { "cors_origin", "http://tv.lan:80", -1, "", false, OWN },
        { "cors_origin", "https://tv.lan:443", -1, "", false, OWN },
        { "cors_origin", "http://tv.lan:", -1, "", false, PORT },
        { "cors_origin", "http://tv.lan:08080", -1, "", false, PORT },
        { "cors_origin", "http://tv.lan:65536", -1, "", false, PORT },
        { "cors_origin", "http://tv.lan:80a", -1, "", false, PORT },
        { "cors_origin", "http://", -1, "", false, HOST },
        { "cors_origin", "http://:8080", -1, "", false, HOST },
        { "cors_origin", "http://a..b", -1, "", false, HOST },
        { "cors_origin", "http://.a", -1, "", false, HOST },
        { "cors_origin", "http://a.", -1, "", false, HOST },
        { "cors_origin", "http://-a.lan", -1, "", false, HOST },
        { "cors_origin", "http://a-.lan", -1, "", false, HOST },
        { "cors_origin", "http://a_b.lan", 0, "http://a_b.lan" },  // home routers' names
        { "cors_origin", "http://u@tv.lan", -1, "", false, MORE },
        { "cors_origin", "http://tv.lan,http://pc.lan", -1, "", false, MORE },
        { "cors_origin", "http://tv lan", -1, "", false, HOST },
        { "cors_origin", "http://1.2.3.256", -1, "", false, HOST },
        { "cors_origin", "http://1.2.3", -1, "", false, HOST },
        { "cors_origin", "http://01.2.3.4", -1, "", false, HOST },
        { "cors_origin", "http://[::1", -1, "", false, HOST },
        { "cors_origin", "http://[]", -1, "", false, HOST },
        { "cors_origin", "http://[::G]", -1, "", false, HOST },
        { "cors_origin", "http://[::1]x", -1, "", false, MORE },
        { "cors_origin", "http://[1.2.3.4]", -1, "", false, HOST },
        { "cors_origin", "http://tv.lan\r\nX: y", -1, "", false, nullptr,
          std::string("cors_origin ") + HOST +
              ", as an origin a browser sends (such as http://192.168.1.5:8080), not "
              "\"http://tv.lan\\x0D\\x0AX: y\"" },
        { "cors_origin", "", 0, "" },              { "cors_origin", nullptr, 0, "" } };
    // Take port "65536": the prior 8081 is stored, the call returns -1, the message reads port
    // must be 0..65535, not "65536", and the port must still be 8081.
    for (const cfg_case& c : rows) {
        const std::string label = std::string(c.key) + "=" + (c.value ? c.value : "(null)");
        const char* prior = prior_of(c.key, c.stored);
        // An ASSERT, because without a known prior the checks on this row mean nothing; a failure
        // here ends the whole table.
        ASSERT_EQ(0, tovls_config(c.key, prior)) << label;
        EXPECT_EQ(0, tovls_last_code()) << label;  // cleared even after the row before failed
        EXPECT_STREQ("", tovls_last_error()) << label;

        EXPECT_EQ(c.rc, tovls_config(c.key, c.value)) << label;
        EXPECT_EQ(c.rc, tovls_last_code()) << label;
        EXPECT_EQ(!c.rc ? "" : refusal_of(c), tovls_last_error()) << label;
        // The empty key is left out because strstr finds an empty string in any text. The check
        // matters for the key of 128 bytes, whose refusal may give its length but not its text.
        if (c.value && !strcmp(c.key, "server_key") && *c.value) {  // the key is never shown
            EXPECT_EQ(nullptr, strstr(tovls_last_error(), c.value)) << label;
        }
        EXPECT_EQ(c.rc ? std::string(prior) : c.stored, field(c.key)) << label;
    }
}

// bind_ip: up to 8 entries by commas, each an IPv4 address in its one dotted form, an IPv6
// address (a link-local one with its interface) or lan; stored each in its one form. Every
// refusal says what was wrong and leaves the setting as it was.
TEST_F(Config, BindIpList) {
    // Nine entries are one too many; eight is the same list cut at its last comma and must be
    // accepted.
    const std::string nine = "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,"
                             "10.0.0.8,10.0.0.9";
    const std::string eight = nine.substr(0, nine.rfind(','));
    const std::string any4 = "bind_ip 0.0.0.0 would listen on every network, mobile data "
                             "included: use lan for the home network's addresses, or name them";
    const std::string any6 = "bind_ip :: would listen on every network, mobile data included: "
                             "use lan for the home network's addresses, or name them";
    auto bad = [](const char* e) {
        return std::string("bind_ip entry \"") + e + "\" is not an IPv4 or IPv6 address or lan";
    };
    // The rows reach this by a zone on an address that is not link-local, by an empty zone, by a
    // '/' in the name and by "sixteen-letters1", which at 16 characters is one too long.
    const std::string zone = ": only a link-local fe80:: address takes a zone, an interface "
                             "name of 1..15 letters, digits, '-', '_' or '.'";
    // Expected for a comma at the start, at the end or doubled. A value that is empty as a whole
    // is no error: it restores 127.0.0.1.
    const std::string empty = "bind_ip has an empty entry: addresses or lan, separated by "
                              "single commas";
    const std::string cast = " is a broadcast or multicast address, not one of an interface";
    const std::string mapped = " is a multicast or IPv4-mapped address: name an interface's own "
                               "address (an IPv4 one dotted)";
    // want is read by rc: the stored text when rc is 0, the message when it is -1.
    struct bind_case { const char* value; int rc; std::string want; };  // stored, or the message
    const bind_case rows[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"192.168.1.20,10.0.0.1", 0, "192.168.1.20,10.0.0.1"},
        {" 10.0.0.1 , ::1 ", 0, "10.0.0.1,::1"},
        {"lan", 0, "lan"},
        {"LAN,127.0.0.1", 0, "lan,127.0.0.1"},
        {"FD00:0077:0:0:0:0:0:1", 0, "fd00:77::1"},
        {"1:2:3:4:5:6:7:8", 0, "1:2:3:4:5:6:7:8"},
        {"fe80::1%wlan0", 0, "fe80::1%wlan0"},
        {"fe80::1%wlan0,fe80::1%eth0", 0, "fe80::1%wlan0,fe80::1%eth0"},
        {"240.0.0.1", 0, "240.0.0.1"},
        {eight.c_str(), 0, eight},
        {nullptr, 0, "127.0.0.1"},
        {"", 0, "127.0.0.1"},
        {"0.0.0.0", -1, any4},
        {"lan,0.0.0.0", -1, any4},
        {"::", -1, any6},
        {"0:0::0", -1, any6},
        {nine.c_str(), -1, "bind_ip takes at most 8 entries separated by commas"},
        {"127.0.0.1,bogus", -1, bad("bogus")},
        {"[::1]", -1, bad("[::1]")},
        {"localhost", -1, bad("localhost")},
        {"010.0.0.1", -1, bad("010.0.0.1")},
        {"1.2.3.04", -1, bad("1.2.3.04")},
        {"1.2.3", -1, bad("1.2.3")},
        {"1.2.3.4\n", -1, bad("1.2.3.4\n")},
        {"1:2:3:4:5:6:7:8:9", -1, bad("1:2:3:4:5:6:7:8:9")},
        {"1::2::3", -1, bad("1::2::3")},
        {"12345::1", -1, bad("12345::1")},
        {":1::", -1, bad(":1::")},
        {"1:::2", -1, bad("1:::2")},
        {"lan lan", -1, bad("lan lan")},
        {"127.0.0.1,", -1, empty},
        {",127.0.0.1", -1, empty},
        {"127.0.0.1,,::1", -1, empty},
        {"224.0.0.1", -1, "bind_ip 224.0.0.1" + cast},
        {"255.255.255.255", -1, "bind_ip 255.255.255.255" + cast},
        {"ff02::1", -1, "bind_ip ff02::1" + mapped},
        {"::ffff:10.0.0.1", -1, "bind_ip ::ffff:10.0.0.1" + mapped},
        {"fe80::1", -1, "bind_ip fe80::1: a link-local address needs its interface, as in "
                        "fe80::1%wlan0"},
        {"fd00::1%eth0", -1, "bind_ip fd00::1%eth0" + zone},
        {"fe80::1%", -1, "bind_ip fe80::1%" + zone},
        {"fe80::1%a/b", -1, "bind_ip fe80::1%a/b" + zone},
        {"fe80::1%sixteen-letters1", -1, "bind_ip fe80::1%sixteen-letters1" + zone},
        {"10.0.0.1,10.0.0.1", -1, "bind_ip names 10.0.0.1 twice"},
        {"::1,0:0::1", -1, "bind_ip names ::1 twice"},
        {"lan,LAN", -1, "bind_ip names lan twice"},
    };
    for (const bind_case& c : rows) {
        const std::string label = c.value ? c.value : "(null)";
        ASSERT_EQ(0, tovls_config("bind_ip", "10.9.8.7"));
        EXPECT_EQ(c.rc, tovls_config("bind_ip", c.value)) << label;
        EXPECT_EQ(c.rc ? c.want : "", tovls_last_error()) << label;
        EXPECT_EQ(c.rc ? "10.9.8.7" : c.want, field("bind_ip")) << label;
    }
}

TEST_F(Config, VersionClearsTheErrorState) {
    // Makes an error first, so that there is something for tovls_version to clear.
    EXPECT_EQ(-1, tovls_config("threads", "0"));
    const char* v = tovls_version();
    EXPECT_STREQ(TOVLS_EXPECTED_VERSION, v);  // the project's version
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_STREQ("", tovls_last_error());
    // Compares the two pointers, not the text: repeated calls must return the same address.
    EXPECT_EQ(v, tovls_version());  // static text
}

TEST_F(Config, KeySnapshotCopiesThePair) {
    ASSERT_EQ(0, tovls_config("server_key", "s3cret"));
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    // Starts from a value the setting cannot hold, so a call that leaves the flag unwritten is
    // noticed.
    int rk = -1;
    // Room for the longest key, 127 bytes, and its terminating NUL.
    char key[128];
    cfg_key_snapshot(&rk, key, sizeof key);
    EXPECT_EQ(1, rk);
    EXPECT_STREQ("s3cret", key);
}

// The host rewrites the key while a worker reads it: every read must be one whole key.
TEST_F(Config, KeySnapshotIsNeverTorn) {
    // The two keys differ in length, 9 bytes against 120, and share no character, so a read that
    // mixes them equals neither, whichever part comes from which.
    const std::string a = "short-key", b(120, 'L');
    // Set before the writer starts; otherwise an early read could find the default empty key and
    // be counted as torn.
    ASSERT_EQ(0, tovls_config("server_key", a.c_str()));
    std::atomic<bool> done{false};
    // Flag and key are set by separate calls, so the reader may rightly see either key with either
    // flag. The test therefore checks each on its own and not which flag goes with which key.
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            tovls_config("server_key", b.c_str());
            tovls_config("require_key", "1");
            tovls_config("server_key", a.c_str());
            tovls_config("require_key", "0");
        }
        done = true;
    });
    int torn = 0, bad_flag = 0, reads = 0;
    std::string first_torn;
    // Reading goes on until the writer has finished, so that the two overlap, but for at least
    // 1000 reads if the writer is quick and at most 300000 if it is slow.
    for (; reads < 300000 && !(done && reads >= 1000); ++reads) {
        int rk = -1;
        char key[128];
        cfg_key_snapshot(&rk, key, sizeof key);
        if (rk != 0 && rk != 1) ++bad_flag;
        if (a != key && b != key) {
            // The old count is tested before it grows, so only the first torn text is kept for the
            // failure message.
            if (!torn++) first_torn = key;
        }
    }
    // Has to be reached on every path, as destroying a joinable std::thread ends the program. That
    // is why the loop only counts and holds no ASSERT, which would return early. It also stops the
    // writes before TearDown restores the defaults.
    writer.join();
    EXPECT_EQ(0, torn) << "first torn read: " << first_torn;
    EXPECT_EQ(0, bad_flag);
    EXPECT_GE(reads, 1000);
}

// The identity a TV remembers: the UUID set, else one derived from the name and the configured
// port, the same for the same settings and another when either changes.
TEST_F(Config, DeviceIdentityIsStableAndFollowsNameAndPort) {
    char name[SERVER_NAME_BYTES], a[UUID_TEXT_BYTES], b[UUID_TEXT_BYTES];
    cfg_device_identity(name, a);
    EXPECT_STREQ("tovls", name);
    // The derived UUIDs are written out rather than only compared with each other: a changed
    // derivation would still be stable within one run, but a TV would take the server for a new
    // device.
    EXPECT_STREQ("16cbd908-fe85-5a4d-921a-d3cc154f951a", a);  // of "tovls", LF, "3321"
    // Port 0 lets the system choose a port, which may differ at each start. The identity uses the
    // configured text "0" instead, so it stays the same.
    ASSERT_EQ(0, tovls_config("port", "0"));
    cfg_device_identity(name, b);
    EXPECT_STREQ("4651cbe4-9b36-5738-9761-56530411dab7", b);
    // The port goes back to its default first, so the next UUID differs from a by the name alone.
    ASSERT_EQ(0, tovls_config("port", nullptr));
    ASSERT_EQ(0, tovls_config("server_name", "Living room"));
    cfg_device_identity(name, b);
    EXPECT_STREQ("Living room", name);
    EXPECT_STREQ("22e54973-5a15-5cf2-9311-02410b07b260", b);
    // A UUID that is set wins over the derived one, though the name is still "Living room", and
    // comes back in lower case.
    ASSERT_EQ(0, tovls_config("device_uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    cfg_device_identity(name, b);
    EXPECT_STREQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", b);
    ASSERT_EQ(0, tovls_config("device_uuid", ""));
    ASSERT_EQ(0, tovls_config("server_name", nullptr));
    cfg_device_identity(name, b);
    // With both settings back at their defaults the first UUID must return, which shows that it
    // depends on the current settings and not on what was set in between.
    EXPECT_STREQ(a, b);
}

// A TV sends no key: with the key required the media server is never started, and the refusal
// holds nothing, so the same settings with the key off start.
TEST_F(Config, StartRefusesUpnpWhileTheKeyIsRequired) {
    // Port 0 asks for any free port, so the starts below do not depend on 3321 being unused on the
    // machine.
    ASSERT_EQ(0, tovls_config("port", "0"));
    ASSERT_EQ(0, tovls_config("upnp", "1"));
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    // Each setting was accepted on its own above; the conflict is found only when the server
    // starts, so the two can be set in either order.
    EXPECT_EQ(-1, tovls_start());
    EXPECT_EQ(-1, tovls_last_code());
    EXPECT_STREQ("upnp 1 cannot start with require_key 1: a TV cannot send the key",
                 tovls_last_error());
    EXPECT_EQ(0, tovls_is_running());
    // Only the key requirement changes between the two starts, so the success that follows shows
    // both that this pair was the cause and that the refused start left nothing in the way.
    ASSERT_EQ(0, tovls_config("require_key", "0"));
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    EXPECT_EQ(1, tovls_is_running());
    tovls_stop();
    // The opposite half of the pair: upnp off and the key required, so neither setting alone is
    // what stops a start.
    ASSERT_EQ(0, tovls_config("upnp", "0"));
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    EXPECT_EQ(0, tovls_start()) << tovls_last_error();  // the key alone is no conflict
    tovls_stop();
}
