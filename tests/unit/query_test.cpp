// query_test: the query read once into its parameters: which pair decides, the decoding, the
// room each value has, and the numbers, as tables.
#include "query.h"
#include "text.h"
#include "support.h"
#include <gtest/gtest.h>
#include <climits>
#include <string>

struct query_case {
    const char* query;
    const char* value;  // format's; NULL: none
    bool named;         // format named at all
};

TEST(QueryParse, FirstMatchingPairDecoded) {
    const std::string v15(15, 'j'), v16(16, 'j');
    const std::string q15 = "format=" + v15, q16 = "format=" + v16;
    const query_case cases[] = {
        {"a=1&&Format=json&format=html", "json", true},
        {"format=", "", true},
        {"format", nullptr, true},
        {"format&x=1", nullptr, true},
        {"format&format=b", "b", true},
        {"formatx=json&xformat=1", nullptr, false},
        {"a=1&", nullptr, false},
        {"format=a+b%20c%2B", "a b c+", true},
        {"format=%zz&format=json", nullptr, true},
        {"format=ab%4&x", "ab%4", true},
        {"a&format=1=2", "1=2", true},
        {q15.c_str(), v15.c_str(), true},
        {q16.c_str(), nullptr, true},
        {"", nullptr, false},
        {nullptr, nullptr, false},
    };
    for (const query_case& c : cases) {
        req_query qp;
        query_parse(c.query, &qp);
        const char* label = c.query ? c.query : "(null)";
        EXPECT_EQ(c.named, qp.format.named) << label;
        if (c.value) {
            ASSERT_NE(nullptr, qp.format.v) << label;
            EXPECT_STREQ(c.value, qp.format.v) << label;
        } else {
            EXPECT_EQ(nullptr, qp.format.v) << label;
        }
    }
}

// The decoded length shows what a C string would hide: a %00 inside the value.
TEST(QueryParse, LengthCountsEveryDecodedByte) {
    struct row { const char* query; bool has; size_t len; };
    const row rows[] = { {"key=abc", true, 3}, {"key=a%00bc", true, 4}, {"key=a+b", true, 3},
                         {"key=", true, 0},    {"x=1", false, 0} };
    for (const row& w : rows) {
        req_query qp;
        query_parse(w.query, &qp);
        EXPECT_EQ(w.has, qp.key.v != nullptr) << w.query;
        if (w.has) {
            EXPECT_EQ(w.len, qp.key.n) << w.query;
        }
    }
}

// Every parameter at the longest its room takes, in one query: no value runs into another's.
TEST(QueryParse, EveryParameterAtItsLongestAtOnce) {
    const std::string word(15, 'w'), num = "-" + std::string(22, '7'), key(127, 'k');
    const std::string q(QUERY_MAX_BYTES - 300, 'q');
    const std::string text = "key=" + key + "&sort=" + word + "&format=" + word + "&order=" +
                             word + "&cursor=" + num + "&limit=" + num + "&q=" + q;
    req_query qp;
    query_parse(text.c_str(), &qp);
    for (const query_param* p : {&qp.format, &qp.sort, &qp.order})
        EXPECT_EQ(word, p->v ? p->v : "(none)");
    EXPECT_EQ(key, qp.key.v ? qp.key.v : "(none)");
    EXPECT_EQ(q, qp.q.v ? qp.q.v : "(none)");
    EXPECT_EQ(INT_MIN, query_int(&qp.cursor, 0));
    EXPECT_EQ(INT_MIN, query_int(&qp.limit, 0));
}

// A number is read as it always was: a sign, blanks and trailing bytes allowed, clamped; the
// default only when no value came or it did not fit.
TEST(QueryParse, NumbersReadLeniently) {
    struct row { const char* query; int value; };
    const std::string long_digits = "cursor=" + std::string(24, '1');
    const row rows[] = {
        {"cursor=12", 12},          {"cursor=12abc", 12},        {"cursor=-5", -5},
        {"cursor=+7", 7},           {"cursor=%2B7", 7},          {"cursor=abc", 0},
        {"cursor=", 0},             {"cursor=99999999999", INT_MAX},
        {"cursor=-99999999999", INT_MIN}, {"x=1", 42}, {"cursor", 42},
        {long_digits.c_str(), 42},  {"CURSOR=3&cursor=4", 3},
    };
    for (const row& w : rows) {
        req_query qp;
        query_parse(w.query, &qp);
        EXPECT_EQ(w.value, query_int(&qp.cursor, 42)) << w.query;
    }
}

// What a player sends back from a link made with sb_key_query is the key, byte for byte,
// whatever bytes it holds.
TEST(QueryParse, KeyQueryOfALinkReadsBackAsTheKey) {
    std::string every;
    for (int c = 1; c < 128; ++c) every += (char)c;
    for (const std::string& key : {std::string("plain"), std::string("a b+c&key=x%20;"),
                                   std::string("\xc3\xa9\xff\x80"), every}) {
        sbuf b;
        sb_init(&b);
        sb_puts(&b, "/Movies/a%20b.mp4");
        ASSERT_EQ(0, sb_key_query(&b, key.c_str()));
        const std::string link = sb_str(&b);
        sb_free(&b);
        size_t q = link.find('?');
        ASSERT_EQ("/Movies/a%20b.mp4", link.substr(0, q));
        EXPECT_EQ(std::string::npos, link.find_first_of(" &#\"", q + 5)) << link;
        req_query qp;
        query_parse(link.c_str() + q + 1, &qp);
        ASSERT_NE(nullptr, qp.key.v) << link;
        EXPECT_EQ(key, std::string(qp.key.v, qp.key.n)) << link;
    }
}
