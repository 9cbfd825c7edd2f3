// http_parse_test: the request head parser and the cookie lookup, as tables.
#include "http_parse.h"
#include "text.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Drives the parsers with rows of input and expected output. Each request head is copied into a
// writable string, parse_head fills an http_req from it, the row's fields are compared, and
// req_free then releases what the request holds. The query and cookie tests instead hand in a
// buffer of their own and check the decoded bytes, their length and how much fits. The last test
// checks the tag and validator comparisons that act on header values once they are parsed. An
// allocation limit set with fail_alloc_after outlasts the call it is meant for, so the test that
// sets it also lifts it with -1.
struct head_case {
    std::string head;  // the head with its blank line cut off
    // method is compared in each row; only path, rawpath and query may be left null to skip the
    // comparison.
    const char *method, *path, *rawpath, *query;  // NULL: not compared
    int minor;
    // These are compared even when null: EXPECT_STREQ lets null match only null, so a header that
    // is absent and one with an empty value ("Range:" gives "") stay distinct.
    const char *range, *auth;  // NULL: not kept
};

TEST(ParseHead, RequestLineTargetAndKeptHeaders) {
    const head_case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h", "GET", "/", "/", "", 1, nullptr, nullptr},
        {"GET /a%20b?x=1&y=%41 HTTP/1.0", "GET", "/a b", "/a%20b", "x=1&y=%41", 0, nullptr,
         nullptr},
        {"GET /a+b%4 HTTP/1.1\r\nHost: h", "GET", "/a+b%4", "/a+b%4", "", 1, nullptr, nullptr},
        {"GET /p?a?b HTTP/1.1\r\nHost: h", "GET", "/p", "/p", "a?b", 1, nullptr, nullptr},
        {" / HTTP/1.1\r\nHost: h", "", "/", "/", "", 1, nullptr, nullptr},
        {"GET  HTTP/1.1\r\nHost: h", "GET", "", "", "", 1, nullptr, nullptr},
        {"GET / HTTP/1.1\r\nrange: \t bytes=0-1 \t\r\nHost: h", "GET", "/", "/", "", 1,
         "bytes=0-1", nullptr},
        {"GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nAUTHORIZATION:Bearer b\r\nRange:\r\nHost: h",
         "GET", "/", "/", "", 1, "", "Bearer b"},
        {"ABCDEFGHIJKLMNO /" + std::string(2046, 'x') + " HTTP/1.1\r\nHost: h", "ABCDEFGHIJKLMNO",
         nullptr, nullptr, "", 1, nullptr, nullptr},
        {"GET /?" + std::string(511, 'q') + " HTTP/1.1\r\nHost: h", "GET", "/", "/", nullptr, 1,
         nullptr, nullptr},
    };
    for (const head_case& c : cases) {
        std::string buf = c.head;
        http_req r;
        int bad = 0;
        const std::string label = c.head.substr(0, 60);
        ASSERT_EQ(1, parse_head(&buf[0], buf.size(), &r, &bad)) << label;
        EXPECT_STREQ(c.method, r.method) << label;
        EXPECT_STREQ(c.path ? c.path : r.path, r.path) << label;
        EXPECT_STREQ(c.rawpath ? c.rawpath : r.rawpath, r.rawpath) << label;
        EXPECT_STREQ(c.query ? c.query : r.query, r.query) << label;
        EXPECT_EQ(c.minor, r.minor) << label;
        EXPECT_STREQ(c.range, r.hdr[H_RANGE]) << label;
        EXPECT_STREQ(c.auth, r.hdr[H_AUTHORIZATION]) << label;
        req_free(&r);
        EXPECT_EQ(nullptr, r.hdr[H_RANGE]);
    }
}

struct refusal_case {
    std::string head;
    // The HTTP status that parse_head stores through its last argument when it returns -1.
    int bad;
};

TEST(ParseHead, RefusalsInTheirOrder) {
    const refusal_case cases[] = {
        // Lines end in CR LF alone: a bare LF or CR, anywhere, and a line without a colon are
        // what another reader could take for another request.
        {"GET / HTTP/1.1\nRange: bytes=0-1", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\nContent-Length: 41", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r", 400},
        {"GET / HTTP/1.0\r\nTransfer-Encoding chunked", 400},
        {"GET / HTTP/1.0\r\nRange\r\nRange: bytes=2-3", 400},
        {"GET /%00 HTTP/1.1", 400},
        {"GET /%zz HTTP/1.1\r\nRange: bytes=0-1", 400},
        {"GET /a b HTTP/1.1", 505},
        {"GET / HTTP/1.2", 505},
        {"GET / http/1.1", 505},
        {"GET / HTTP/1.1 ", 505},
        {"GET /", 400},
        {"", 400},
        {"ABCDEFGHIJKLMNOP / x", 400},  // method length is tested before the version
        {"GET /" + std::string(2047, 'x') + " x", 400},
        {"GET /?" + std::string(512, 'q') + " HTTP/1.1", 400},
        // RFC 9112 sections 5.1, 5.2 and 3.2; and a second line of a field that must come once.
        {"GET / HTTP/1.0\r\nRange : bytes=0-1", 400},
        {"GET / HTTP/1.0\r\nContent-Length\t: 5", 400},
        {"GET / HTTP/1.0\r\nRange: bytes=0-1\r\n Range: bytes=2-3", 400},
        {"GET / HTTP/1.0\r\n\tX: 1", 400},
        {"GET / HTTP/1.1", 400},
        {"GET / HTTP/1.1\r\nhost: a\r\nHost: a", 400},
        {"GET / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 0", 400},
        {"GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nTRANSFER-ENCODING: chunked", 400},
    };
    for (const refusal_case& c : cases) {
        std::string buf = c.head;
        http_req r;
        int bad = 0;
        EXPECT_EQ(-1, parse_head(&buf[0], buf.size(), &r, &bad)) << c.head.substr(0, 60);
        EXPECT_EQ(c.bad, bad) << c.head.substr(0, 60);
        req_free(&r);  // a refusal after the header lines may hold copies
    }
}

// The first line break that is not CR LF, with the break at every place of three words and
// the scan started at every place before it (the scan steps over words holding no CR or LF).
TEST(HeadBareBreak, EveryPlaceOfEveryKind) {
    struct kind_case {
        const char* at;  // put at the place
        long found;      // the answer's distance from the place, or -1 for none
    };
    const kind_case kinds[] = {{"\n", 0}, {"\r", 0}, {"\r\n", -1}, {"\rx", 0}, {"\n\n", 0}};
    for (const kind_case& k : kinds) {
        for (size_t at = 0; at < 24; ++at) {
            std::string b = std::string(at, 'a') + k.at + std::string(24, 'b');
            for (size_t from = 0; from <= at; ++from) {
                long want = k.found < 0 ? -1 : (long)at + k.found;
                EXPECT_EQ(want, head_bare_break(b.data(), from, b.size()))
                    << "kind " << (int)(k.at[0]) << (k.at[1] ? (int)k.at[1] : 0) << " at " << at
                    << " from " << from;
            }
            // A CR that ends what has come waits for its next byte.
            std::string cut = std::string(at, 'a') + "\r";
            EXPECT_EQ(-1, head_bare_break(cut.data(), 0, cut.size())) << "cut at " << at;
        }
    }
    // An LF right after the place the scan starts at is bare unless a CR stands before it.
    EXPECT_EQ(-1, head_bare_break("ab\r\ncd", 3, 6));
    EXPECT_EQ(3, head_bare_break("abc\ncd", 3, 6));
}

// A single line costs no allocation; a list whose lines cannot be joined is absent, so a
// condition is never judged on part of it.
TEST(ParseHead, ListThatCannotBeJoinedIsAbsent) {
    // The two If-None-Match lines stand apart, with Range between them and Authorization after
    // them, so the failed join must neither disturb a value already kept nor stop the lines that
    // follow.
    std::string buf = "GET / HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"a\"\r\nRange: bytes=0-1\r\n"
                      "If-None-Match: \"b\"\r\nAuthorization: Bearer k";
    http_req r;
    int bad = 0;
    // Zero refuses the very first allocation. It is set only after buf has been built and lifted
    // before the checks, so that parse_head alone runs under it.
    fail_alloc_after(0);
    int rc = parse_head(&buf[0], buf.size(), &r, &bad);
    fail_alloc_after(-1);
    // Running out of memory for a list does not refuse the request; only that header is lost.
    EXPECT_EQ(1, rc);
    EXPECT_EQ(nullptr, r.hdr[H_IF_NONE_MATCH]);
    EXPECT_STREQ("bytes=0-1", r.hdr[H_RANGE]);
    EXPECT_STREQ("Bearer k", r.hdr[H_AUTHORIZATION]);
    req_free(&r);
}

// Every header the server reads has its slot, the last line winning but for the lists.
TEST(ParseHead, EveryReadHeaderHasItsSlot) {
    struct row {
        const char* lines;
        req_field f;
        const char* want;
    };
    const row rows[] = {
        {"If-Modified-Since: a\r\nif-modified-since: Sun, 06 Nov 1994 08:49:37 GMT",
         H_IF_MODIFIED_SINCE, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Origin: http://a\r\nORIGIN: http://b:81", H_ORIGIN, "http://b:81"},
        {"Connection: keep-alive\r\nconnection: Upgrade", H_CONNECTION, "keep-alive, Upgrade"},
        {"Content-Length: 0", H_CONTENT_LENGTH, "0"},
        {"Transfer-Encoding: gzip, chunked", H_TRANSFER_ENCODING, "gzip, chunked"},
        {"Expect: 100-continue\r\nexpect: x", H_EXPECT, "100-continue, x"},
        {"Access-Control-Request-Method: GET", H_AC_REQUEST_METHOD, "GET"},
        {"Access-Control-Request-Headers: range\r\naccess-control-request-headers: x",
         H_AC_REQUEST_HEADERS, "range, x"},
        {"SoapAction: \"urn:a#B\"", H_SOAPACTION, "\"urn:a#B\""},
        {"getcaptioninfo.sec: 1", H_SEC_GET_CAPTION, "1"},
        {"GETCONTENTFEATURES.DLNA.ORG: 1 ", H_DLNA_GET_FEATURES, "1"},
        {"transferMode.dlna.org: Streaming\r\ntransfermode.dlna.org: Interactive",
         H_DLNA_TRANSFER_MODE, "Interactive"},
        {"X-Other: 1", H_ORIGIN, nullptr},
    };
    for (const row& w : rows) {
        std::string buf = std::string("GET / HTTP/1.0\r\n") + w.lines;
        http_req r;
        int bad = 0;
        ASSERT_EQ(1, parse_head(&buf[0], buf.size(), &r, &bad)) << w.lines;
        EXPECT_STREQ(w.want, r.hdr[w.f]) << w.lines;
        req_free(&r);
    }
}

struct cookie_case {
    const char* header;               // the Cookie value; NULL: no Cookie line
    std::vector<std::string> values;  // every tovls_key value, in order
};

TEST(CookieNext, EveryValueOfTheNameInOrder) {
    const std::string long_value = "tovls_key=" + std::string(60, 'v');
    // Cookie rules differ from query rules: the name must match in exact letter case, '+' stays a
    // plus, and a value that fails to decode is skipped so that a later one can still be found.
    // Quotes around a value are removed, and "tovls_key=" yields one empty value while "tovls_key"
    // without '=' yields none.
    const cookie_case cases[] = {
        {"tovls_key=abc", {"abc"}},
        {"a=1; tovls_key=abc; b=2", {"abc"}},
        {"a=1;tovls_key=abc;b=2", {"abc"}},
        {" tovls_key = abc ;", {"abc"}},
        {"tovls_key=\"a%20b\"", {"a b"}},
        {"tovls_key=a+b%2B", {"a+b+"}},
        {"tovls_key=one; x=2; tovls_key=two", {"one", "two"}},
        {"tovls_key=%zz; tovls_key=ok", {"ok"}},           // one that does not decode is passed
        {long_value.c_str(), {}},                            // nor one that does not fit
        {"tovls_key=", {""}},
        {"tovls_key", {}},
        {"Tovls_key=abc; xtovls_key=abc; tovls_keyx=abc", {}},
        {"a=tovls_key=abc", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const cookie_case& c : cases) {
        const char* label = c.header ? c.header : "(none)";
        std::vector<std::string> got;
        // The cursor that cookie_next moves along the header, so each call resumes after the value
        // found before.
        const char* at = c.header;
        char out[32];
        size_t n = 0;
        // No row expects more than two values; the cap of 10 makes a cursor that fails to advance
        // a failed comparison, not an endless loop.
        for (int i = 0; i < 10 && cookie_next(&at, "tovls_key", out, sizeof out, &n); ++i)
            got.emplace_back(out, n);
        EXPECT_EQ(c.values, got) << label;
    }
}

TEST(ParseHead, ValidatorsHostAndAnnouncedBodies) {
    struct row {
        std::string headers;  // after the request line
        const char *host, *inm, *if_range;
        int body;
        const char* cookie = nullptr;
    };
    // A body counts as announced unless Content-Length is made up of zeros only or is absent, and
    // any Transfer-Encoding announces one, even identity. Repeated Cookie lines join with "; ",
    // the separator within a cookie header, where If-None-Match uses ", ".
    const row rows[] = {
        {"", nullptr, nullptr, nullptr, 0},
        {"\r\nhost:  b.lan:80 ", "b.lan:80", nullptr, nullptr, 0},
        {"\r\nIf-None-Match: \"x\"\r\nif-none-match: W/\"y\", \"z\"", nullptr,
         "\"x\", W/\"y\", \"z\"", nullptr, 0},
        {"\r\nIf-Range: \"a\"\r\nIf-Range: 1700000000", nullptr, nullptr, "1700000000", 0},
        {"\r\nContent-Length: 0", nullptr, nullptr, nullptr, 0},
        {"\r\nContent-Length: 000", nullptr, nullptr, nullptr, 0},
        {"\r\nContent-Length: 5", nullptr, nullptr, nullptr, 1},
        {"\r\ncontent-length:", nullptr, nullptr, nullptr, 1},  // no number: not to be trusted
        {"\r\nContent-Length: x", nullptr, nullptr, nullptr, 1},
        {"\r\nTransfer-Encoding: chunked", nullptr, nullptr, nullptr, 1},
        {"\r\nTRANSFER-ENCODING: identity", nullptr, nullptr, nullptr, 1},
        {"\r\nCookie: a=1; b=2", nullptr, nullptr, nullptr, 0, "a=1; b=2"},
        {"\r\ncookie: a=1\r\nCOOKIE:  b=2 ", nullptr, nullptr, nullptr, 0, "a=1; b=2"},
    };
    for (const row& w : rows) {
        // Each row's headers begin with their own line end, so the row without headers leaves a
        // bare request line.
        std::string buf = "GET / HTTP/1.0" + w.headers;
        http_req r;
        int bad = 0;
        ASSERT_EQ(1, parse_head(&buf[0], buf.size(), &r, &bad)) << w.headers;
        auto same = [](const char* want, const char* got) {
            return want ? (got && std::string(want) == got) : got == nullptr;
        };
        EXPECT_TRUE(same(w.host, r.hdr[H_HOST])) << w.headers;
        EXPECT_TRUE(same(w.inm, r.hdr[H_IF_NONE_MATCH])) << w.headers;
        EXPECT_TRUE(same(w.if_range, r.hdr[H_IF_RANGE])) << w.headers;
        EXPECT_EQ(w.body, r.body_announced) << w.headers;
        EXPECT_TRUE(same(w.cookie, r.hdr[H_COOKIE])) << w.headers;
        req_free(&r);
        EXPECT_EQ(nullptr, r.hdr[H_COOKIE]);
    }
}

TEST(Validators, IfNoneMatchListsAndIfRangeValues) {
    const char* tag = "\"a-b-c\"";
    struct inm_row { const char* list; int match; };
    // If-None-Match compares weakly: a W/ prefix is ignored and "*" matches. The quotes are part
    // of the tag, so a bare or unclosed a-b-c fails, and the comma inside "a,b" does not split the
    // list.
    const inm_row lists[] = {
        {"\"a-b-c\"", 1},         {"W/\"a-b-c\"", 1},   {"\"x\", \"a-b-c\"", 1},
        {" \"x\" ,W/\"a-b-c\" ", 1}, {"*", 1},          {"\"x\", *", 1},
        {"\"a,b\", \"a-b-c\"", 1}, {"\"a-b-c", 0},      {"a-b-c", 0},
        {"\"a-b-cd\"", 0},         {"\"A-B-C\"", 0},    {"", 0},
        {",,", 0},                 {"\"x\"", 0},
    };
    for (const inm_row& w : lists) EXPECT_EQ(w.match, etag_list_has(w.list, tag)) << w.list;
    EXPECT_EQ(0, etag_list_has(nullptr, tag));

    struct ir_row { const char* value; int holds; };
    // If-Range is stricter: a weak tag fails, a trailing space fails, and a time holds only as the
    // exact text given for the file. A missing header sets no condition, so it holds.
    const ir_row values[] = {
        {nullptr, 1},        {"\"a-b-c\"", 1},  {"1700000000", 1},  {"W/\"a-b-c\"", 0},
        {"\"x\"", 0},        {"\"a-b-c\" ", 0}, {"1700000001", 0},  {"Tue, 14 Nov 2023", 0},
        {"", 0},
    };
    for (const ir_row& w : values)
        EXPECT_EQ(w.holds, if_range_holds(w.value, tag, "1700000000")) << (w.value ? w.value : "(none)");
    EXPECT_EQ(0, if_range_holds("\"\"", "", "1"));  // no tag of its own: no tag matches
}
