// text_test: the builder's growth and its behaviour when the allocator refuses, the escapers,
// percent-decoding, the comparisons, UTF-8, the quoted value and decimal digits.
#include "text.h"
#include "support.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------------------
// String builder

static size_t first_block_over(size_t n) {  // 256, 512, 1024, ...: the first one above n
    // A block must be strictly larger than the text, since the terminator needs a byte: 255 bytes
    // fit in 256, but 256 bytes need 512.
    size_t cap = 256;
    while (cap <= n) cap *= 2;
    return cap;
}

TEST(Sbuf, FreshAndNullAppendsAllocateNothing) {
    sbuf b;
    sb_init(&b);
    // With no block yet, sb_str still gives an empty string and not a null pointer.
    EXPECT_STREQ("", sb_str(&b));
    // A null text counts as success and appends nothing, so the builder stays without a block.
    EXPECT_EQ(0, sb_puts(&b, nullptr));
    EXPECT_EQ(nullptr, b.s);
    EXPECT_EQ(0u, b.n);
    EXPECT_EQ(0u, b.cap);
    EXPECT_STREQ("", sb_str(&b));
    sb_free(&b);  // also fine with no block
    EXPECT_EQ(nullptr, b.s);
}

TEST(Sbuf, FirstAppendSizesTheBlock) {
    struct row { const char* what; size_t len; size_t cap; };
    // A first append of 255 bytes already gets 512, though a 256-byte block filled one byte at a
    // time can hold 255. The first block is therefore chosen with one byte more to spare than
    // later growth needs.
    const row rows[] = { { "empty puts", 0, 256 }, { "one byte", 1, 256 }, { "254 bytes", 254, 256 },
                         { "255 bytes", 255, 512 }, { "300 bytes", 300, 512 },
                         { "1000 bytes", 1000, 1024 } };
    for (const row& r : rows) {
        std::string text(r.len, 'q');
        sbuf b;
        sb_init(&b);
        ASSERT_EQ(0, sb_puts(&b, text.c_str())) << r.what;
        EXPECT_EQ(r.len, b.n) << r.what;
        EXPECT_EQ(r.cap, b.cap) << r.what;
        EXPECT_EQ(text, sb_str(&b)) << r.what;
        sb_free(&b);
    }
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, sb_printf(&b, "%s", ""));  // an empty text still gets its block
    EXPECT_EQ(256u, b.cap);
    EXPECT_EQ(0u, b.n);
    EXPECT_STREQ("", sb_str(&b));
    sb_free(&b);
}

TEST(Sbuf, GrowsByDoublingOnlyWhenTheTerminatorNoLongerFits) {
    sbuf b;
    sb_init(&b);
    std::string want;
    for (size_t i = 0; i < 2100; ++i) {  // passes 254/255, 510/511, 1022/1023, 2046/2047
        char c = (char)('a' + i % 26);
        ASSERT_EQ(0, sb_putc(&b, c));
        want += c;
        // Checked after each byte, so growing too early fails as surely as growing too late: at
        // 255 bytes the block is still 256, at 256 bytes it is 512.
        ASSERT_EQ(first_block_over(b.n), b.cap) << "after " << b.n << " bytes";
        // The terminator is in place after every append, not just at the end.
        ASSERT_EQ(0, b.s[b.n]);
    }
    // Compared by length, so the terminator plays no part in the result.
    EXPECT_EQ(want, std::string(b.s, b.n));  // growth kept every byte
    sb_free(&b);

    sb_init(&b);  // 254 bytes held: one more fits the 256-byte block, the next does not
    ASSERT_EQ(0, sb_puts(&b, std::string(254, 'x').c_str()));
    ASSERT_EQ(0, sb_putc(&b, 'y'));
    EXPECT_EQ(256u, b.cap);
    ASSERT_EQ(0, sb_putc(&b, 'z'));
    EXPECT_EQ(512u, b.cap);
    EXPECT_EQ(256u, b.n);
    sb_free(&b);
}

TEST(Sbuf, AppendsKeepEmbeddedNulAndFormat) {
    sbuf b;
    sb_init(&b);
    // The length is given, so the NUL in the middle is copied like any other byte.
    ASSERT_EQ(0, sb_putn(&b, "a\0b", 3));
    // A length of 0 appends nothing, whatever the pointer refers to.
    ASSERT_EQ(0, sb_putn(&b, "zzz", 0));
    // %-3s pads "x" to three places on the right, and %05.1f pads 2.5 with zeros to five
    // characters, 002.5.
    ASSERT_EQ(0, sb_printf(&b, "[%d|%-3s|%05.1f]", -12, "x", 2.5));
    ASSERT_EQ(0, sb_putc(&b, '\0'));
    ASSERT_EQ(0, sb_puts(&b, "end"));
    const char want[] = "a\0b[-12|x  |002.5]\0end";
    // sizeof counts the literal's own terminator, hence the minus one here; the memcmp below
    // leaves it in on purpose.
    EXPECT_EQ(sizeof want - 1, b.n);
    EXPECT_EQ(0, memcmp(want, b.s, sizeof want));  // the terminator included
    EXPECT_STREQ("a", sb_str(&b));                 // C string view stops at the first NUL
    EXPECT_EQ(0, b.failed);
    sb_free(&b);
    // sb_free puts the pointer, length and capacity back to what sb_init gives, so the builder can
    // be used again at once.
    EXPECT_EQ(nullptr, b.s);
    EXPECT_EQ(0u, b.n);
    EXPECT_EQ(0u, b.cap);
}

// The lambdas in the table capture nothing, which lets them convert to this plain function
// pointer.
struct appender { const char* name; int (*fn)(sbuf*); };
// The last two sizes must be refused before any byte is copied, as their source is only "z".
// SIZE_MAX plus one for the terminator would wrap round to 0, and half the address space is more
// than any allocator can give.
static const appender APPENDERS[] = {
    { "sb_putc", [](sbuf* b) { return sb_putc(b, 'z'); } },
    { "sb_puts", [](sbuf* b) { return sb_puts(b, "zz"); } },
    { "sb_putn", [](sbuf* b) { return sb_putn(b, "z\0z", 3); } },
    { "sb_printf", [](sbuf* b) { return sb_printf(b, "%d-%s", 42, "z"); } },
    { "sb_putn, impossible size", [](sbuf* b) { return sb_putn(b, "z", SIZE_MAX); } },
    { "sb_putn, half the address space", [](sbuf* b) { return sb_putn(b, "z", SIZE_MAX / 2); } } };

TEST(Sbuf, RefusedAppendLeavesTheBuilderAsItWas) {
    for (const appender& a : APPENDERS) {
        for (size_t held : { (size_t)0, (size_t)255 }) {  // no block yet; a full 256-byte block
            sbuf b;
            sb_init(&b);
            const std::string before(held, 'h');
            if (held) {  // 254 at once fit the first block; the 255th byte fills it
                // Skipping the first of the 255 characters leaves 254, the most that a first
                // append can put into a 256-byte block.
                ASSERT_EQ(0, sb_puts(&b, before.c_str() + 1));
                ASSERT_EQ(0, sb_putc(&b, 'h'));
                ASSERT_EQ(256u, b.cap);
            }
            // The old pointer and capacity are kept to show that a refused append neither moves
            // nor frees the block.
            char* s = b.s;
            size_t cap = b.cap;
            // Arms the allocator to refuse the next allocation; -1 turns this off again.
            fail_alloc_after(0);
            int rc = a.fn(&b);
            // Turned off before the checks, since the impossible sizes may fail without reaching
            // the allocator, and the waiting refusal would then hit some later allocation.
            fail_alloc_after(-1);
            EXPECT_EQ(-1, rc) << a.name << " with " << held;
            EXPECT_EQ(s, b.s) << a.name << " with " << held;
            EXPECT_EQ(held, b.n) << a.name << " with " << held;
            EXPECT_EQ(cap, b.cap) << a.name << " with " << held;
            EXPECT_EQ(before, sb_str(&b)) << a.name << " with " << held;
            EXPECT_EQ(1, b.failed) << a.name << " with " << held;

            EXPECT_EQ(0, sb_putc(&b, '!'));  // still usable, and the failure is remembered
            EXPECT_EQ(before + "!", sb_str(&b));
            EXPECT_EQ(1, b.failed);
            sb_free(&b);
            // Appends that succeed later don't clear the flag; sb_free does.
            EXPECT_EQ(0, b.failed);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Escapers: each appends after what the builder holds

struct esc_case { const char* in; const char* out; };
// Control bytes become two-digit upper-case references, such as &#x09; for a tab. 0x7F and the
// bytes of UTF-8 characters pass unchanged.
static const esc_case HTML_CASES[] = {
    { "a<b & c", "a&lt;b &amp; c" }, { "\"'>", "&quot;&#x27;&gt;" },
    { "\t\n\x01\x1f", "&#x09;&#x0A;&#x01;&#x1F;" }, { "\x7f \xc3\xa9 ~", "\x7f \xc3\xa9 ~" },
    { "", "" } };
// Letters, digits and -._~ stay; everything else becomes % and two upper-case digits for each
// byte. A slash is escaped too, and a blank gives %20, never '+'.
static const esc_case URL_CASES[] = {
    { "a b/c~", "a%20b%2Fc~" }, { "\xc3\xa9", "%C3%A9" }, { "AZaz09-._~", "AZaz09-._~" },
    { "%+?#&=", "%25%2B%3F%23%26%3D" }, { "\x01\x7f\xff", "%01%7F%FF" }, { "", "" } };
// An empty key gives no text at all, not a bare "?key=", and the key itself is escaped as in the
// URL table.
static const esc_case KEY_QUERY_CASES[] = {
    { "K", "?key=K" }, { "a b&c=d/\xc3\xa9", "?key=a%20b%26c%3Dd%2F%C3%A9" },
    { "+%?#", "?key=%2B%25%3F%23" }, { "", "" } };
static const esc_case JSON_CASES[] = {
    { "a\"b\\c", "a\\\"b\\\\c" }, { "\t\n\r", "\\t\\n\\r" },
    { "\x01\x1b\x1f\b\f", "\\u0001\\u001b\\u001f\\u0008\\u000c" },
    { "/ \x7f \xc3\xa9 \xff", "/ \x7f \xc3\xa9 \xef\xbf\xbd" }, { "x\ny\"", "x\\ny\\\"" },
    // Well-formed UTF-8 passes; each byte of a broken sequence becomes U+FFFD.
    { "\xf0\x9f\x8e\xb5 \xe2\x82\xac \xf4\x8f\xbf\xbf", "\xf0\x9f\x8e\xb5 \xe2\x82\xac \xf4\x8f\xbf\xbf" },
    { "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd" },          // an overlong '/'
    { "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },  // a surrogate
    { "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },  // past U+10FFFF
    { "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd" },       // cut short by the end
    { "\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx" },           // ... by a plain byte
    { "\x80\xbf", "\xef\xbf\xbd\xef\xbf\xbd" },         // continuation bytes alone
    { "", "" } };

TEST(Escapers, TextPerTable) {
    // sb_html and sb_json_str return nothing and go in directly; the two that return a result are
    // wrapped so that it is checked as well.
    struct table { const char* name; const esc_case* rows; size_t n; void (*fn)(sbuf*, const char*); };
    const table tables[] = {
        { "html", HTML_CASES, sizeof HTML_CASES / sizeof *HTML_CASES, sb_html },
        { "url", URL_CASES, sizeof URL_CASES / sizeof *URL_CASES,
          [](sbuf* b, const char* s) { EXPECT_EQ(0, sb_url_encode(b, s)); } },
        { "json", JSON_CASES, sizeof JSON_CASES / sizeof *JSON_CASES, sb_json_str },
        { "key query", KEY_QUERY_CASES, sizeof KEY_QUERY_CASES / sizeof *KEY_QUERY_CASES,
          [](sbuf* b, const char* s) { EXPECT_EQ(0, sb_key_query(b, s)); } } };
    for (const table& t : tables) {
        for (size_t i = 0; i < t.n; ++i) {
            sbuf b;
            sb_init(&b);
            // With "[" already held, an escaper that overwrote the text instead of appending would
            // be found out.
            sb_puts(&b, "[");
            t.fn(&b, t.rows[i].in);
            EXPECT_EQ(std::string("[") + t.rows[i].out, sb_str(&b)) << t.name << " of " << t.rows[i].in;
            EXPECT_EQ(strlen(sb_str(&b)), b.n);
            sb_free(&b);
        }
        sbuf b;
        sb_init(&b);
        t.fn(&b, nullptr);  // appends nothing, allocates nothing
        EXPECT_EQ(nullptr, b.s) << t.name;
        sb_free(&b);
    }
}

TEST(Escapers, RefusedPieceIsLeftOutAndTheRestFollows) {
    sbuf b;
    sb_init(&b);
    fail_alloc_after(0);  // the first piece (and the builder's first block) is refused
    // The "a" is the refused piece. The next append gets its block, so the text goes on with
    // "&lt;b".
    sb_html(&b, "a<b");
    fail_alloc_after(-1);
    EXPECT_STREQ("&lt;b", sb_str(&b));
    EXPECT_EQ(1, b.failed);
    sb_free(&b);

    fail_alloc_after(0);
    // The result is 0 although the first '%' was lost and "C3%A9" is left. Only b.failed tells
    // that the text is not whole, so a caller has to look at it.
    EXPECT_EQ(0, sb_url_encode(&b, "\xc3\xa9"));
    fail_alloc_after(-1);
    EXPECT_STREQ("C3%A9", sb_str(&b));
    EXPECT_EQ(1, b.failed);
    sb_free(&b);

    fail_alloc_after(0);
    // What text is left is not fixed here, only that the failure is marked and that n still agrees
    // with the terminator.
    sb_json_str(&b, "a\"b\x01");
    fail_alloc_after(-1);
    EXPECT_EQ(1, b.failed);  // a shorter text, but marked as not whole
    EXPECT_EQ(strlen(sb_str(&b)), b.n);
    sb_free(&b);

    fail_alloc_after(0);
    EXPECT_EQ(-1, sb_key_query(&b, "k"));  // a link without its key is not whole either
    fail_alloc_after(-1);
    EXPECT_EQ(1, b.failed);
    sb_free(&b);
}

// ---------------------------------------------------------------------------------------
// Percent-decoding

struct dec_case { const char* in; int plus; size_t outn; int rc; const char* out; size_t len; };
// outn includes the terminator, so "abc" fits in 4 and "abcd" does not. A '%' with fewer than two
// characters after it is kept as text, as in "100%" and "%4". With two or more after it, both must
// be hex digits: "%%41" fails because the first '%' is followed by "%4".
static const dec_case DEC_CASES[] = {
    { "a%2fb", 0, 64, 0, "a/b", 3 },    { "a%2Fb", 0, 64, 0, "a/b", 3 },
    { "%c3%A9", 0, 64, 0, "\xc3\xa9", 2 },
    { "a+b", 0, 64, 0, "a+b", 3 },      { "a+b", 1, 64, 0, "a b", 3 },
    { "%2B+", 1, 64, 0, "+ ", 2 },      // a decoded '+' stays '+'
    { "100%", 0, 64, 0, "100%", 4 },    { "%4", 0, 64, 0, "%4", 2 },
    { "%", 0, 64, 0, "%", 1 },          { "%%", 0, 64, 0, "%%", 2 },
    { "%zz", 0, 64, -1, "", 0 },        { "%%41", 0, 64, -1, "", 0 },
    { "%4g", 0, 64, -1, "", 0 },        { "%g4", 0, 64, -1, "", 0 },
    { "%4%41", 0, 64, -1, "", 0 },
    { "abc", 0, 4, 0, "abc", 3 },       { "abcd", 0, 4, -1, "", 0 },
    { "%41bc", 0, 4, 0, "Abc", 3 },     // an escape is one byte of output
    { "", 0, 1, 0, "", 0 },             { "a", 0, 1, -1, "", 0 },
    { "a%00b", 0, 64, 0, "a\0b", 3 } };

TEST(UrlDecode, ResultPerInput) {
    for (const dec_case& c : DEC_CASES) {
        char out[64];
        // Filled with a letter so that a missing terminator would show in the memcmp.
        memset(out, 'X', sizeof out);
        // 99 is the length of no row, so a len that was never written can't pass for a right
        // answer.
        size_t len = 99;
        EXPECT_EQ(c.rc, url_decode(c.in, out, c.outn, c.plus, &len)) << c.in << " plus " << c.plus;
        EXPECT_EQ(c.len, len) << c.in;  // 0 after a failure
        // After a failure only len is checked; nothing is promised here about the contents of out.
        if (c.rc == 0) {
            EXPECT_EQ(0, memcmp(c.out, out, c.len + 1)) << c.in;  // terminator included
            char again[64];
            // The length pointer may be null, and the decoded bytes must be the same without it.
            EXPECT_EQ(0, url_decode(c.in, again, c.outn, c.plus, nullptr)) << c.in;
            EXPECT_EQ(0, memcmp(out, again, c.len + 1)) << c.in;
        }
    }
    char out[4] = "abc";
    size_t len = 99;
    EXPECT_EQ(-1, url_decode(nullptr, out, sizeof out, 0, &len));
    EXPECT_EQ(99u, len);  // nothing written for a NULL input
    EXPECT_STREQ("abc", out);
}

// ---------------------------------------------------------------------------------------
// Comparisons and copies

TEST(StrIeq, AsciiFoldingOnly) {
    struct row { const char* a; const char* b; int want; };
    // '@' and '`', '[' and '{', and the last bytes of the two accented letters all differ by 0x20,
    // just as 'A' and 'a' do. Folding by that bit alone would wrongly call them equal. Two null
    // pointers are equal, but a null and a text are not.
    const row rows[] = { { nullptr, nullptr, 1 }, { nullptr, "a", 0 }, { "a", nullptr, 0 },
                         { "", "", 1 },           { "a", "ab", 0 },    { "ab", "a", 0 },
                         { "HeLLo", "hello", 1 }, { "Z", "z", 1 },     { "@[", "`{", 0 },
                         { "\xc3\xa9", "\xc3\x89", 0 } };  // é and É differ beyond ASCII
    for (const row& r : rows)
        EXPECT_EQ(r.want, str_ieq(r.a, r.b)) << (r.a ? r.a : "(null)") << " / " << (r.b ? r.b : "(null)");
}

TEST(StrIprefix, PointsPastThePrefix) {
    struct row { const char* s; const char* prefix; int skip; };  // -1: no match
    // An empty prefix matches at once with a skip of 0, and a text that is all prefix gives a
    // pointer to its terminator. A null on either side is no match.
    const row rows[] = { { "BYTES=0-99", "bytes=", 6 }, { "Bearer k", "bearer ", 7 },
                         { "abc", "", 0 },              { "bytes", "BYTES", 5 },
                         { "ab", "abc", -1 },           { "bytex", "bytes", -1 },
                         { "@b", "`b", -1 },            { nullptr, "a", -1 },
                         { "a", nullptr, -1 } };
    for (const row& r : rows) {
        const char* got = str_iprefix(r.s, r.prefix);
        if (r.skip < 0) {
            EXPECT_EQ(nullptr, got) << (r.s ? r.s : "(null)");
        } else {
            EXPECT_EQ(r.s + r.skip, got) << r.s;  // a pointer into s itself
        }
    }
}

TEST(XStrdup, CopiesOrGivesNull) {
    const char* src = "name with \xc3\xa9";
    char* p = x_strdup(src);
    ASSERT_NE(nullptr, p);
    // The copy has a block of its own, which the caller frees.
    EXPECT_NE(src, p);
    EXPECT_STREQ(src, p);
    free(p);
    EXPECT_EQ(nullptr, x_strdup(nullptr));
    fail_alloc_after(0);
    p = x_strdup(src);
    // Shows that the null below comes from the refused allocation; read before the counter is set
    // anew.
    EXPECT_EQ(1, alloc_failures());
    fail_alloc_after(-1);
    EXPECT_EQ(nullptr, p);
}

// Well-formed UTF-8 only: what a name may hold and what a message shows as it is.
TEST(Utf8SeqLen, WellFormedCharactersOnly) {
    // n is the number of bytes that may be read, so a two-byte character with n 1 is incomplete
    // and gives 0.
    struct row { const char* in; size_t n; size_t want; };
    // The rows sit on the edges: F4 8F BF BF is U+10FFFF, the last character, and F4 90 is past
    // it. ED 9F BF is U+D7FF, just before the surrogates, which run from ED A0 80 to ED BF BF. C0
    // AF, E0 80 AF and F0 80 80 AF are overlong forms of '/'. "\xc3" and "a" are separate literals
    // because 'a' would otherwise be read as another hex digit.
    const row rows[] = {
        { "a", 1, 1 },                 { "\x7f", 1, 1 },              { "", 0, 0 },
        { "\xc3\xa9", 2, 2 },          { "\xe3\x83\xa1", 3, 3 },      { "\xf0\x9f\x8e\xac", 4, 4 },
        { "\xf4\x8f\xbf\xbf", 4, 4 },  { "\xef\xbf\xbf", 3, 3 },      { "\xed\x9f\xbf", 3, 3 },
        { "\xc3\xa9", 1, 0 },          { "\xe3\x83", 2, 0 },          { "\x80", 1, 0 },
        { "\xc0\xaf", 2, 0 },          { "\xc1\xbf", 2, 0 },          { "\xe0\x80\xaf", 3, 0 },
        { "\xf0\x80\x80\xaf", 4, 0 },  { "\xed\xa0\x80", 3, 0 },      { "\xed\xbf\xbf", 3, 0 },
        { "\xf4\x90\x80\x80", 4, 0 },  { "\xf5\x80\x80\x80", 4, 0 },  { "\xff", 1, 0 },
        { "\xc3" "a", 2, 0 },          { "\xe3\x83" "a", 3, 0 } };
    for (const row& r : rows)
        EXPECT_EQ((int)r.want, utf8_seq_len(r.in, r.n, nullptr)) << ::testing::PrintToString(std::string(r.in, r.n));
}

TEST(QuoteValue, QuotedEscapedAndCut) {
    // A value of exactly the limit is shown whole, with no dots; one byte more is cut and marked
    // with "..." after the closing quote.
    const std::string at_max(QUOTED_VALUE_MAX_BYTES, 'v'), past = at_max + "w";
    // The three-byte character starts on the last byte allowed. It is left out whole rather than
    // split, so the result is one byte short of the limit.
    const std::string kana_cut = std::string(QUOTED_VALUE_MAX_BYTES - 1, 'v') + "\xe3\x83\xa1";
    const std::string ctl(QUOTED_VALUE_MAX_BYTES + 5, '\x01');
    struct row { const char* in; std::string want; };
    const row rows[] = {
        { nullptr, "NULL" },                          { "", "\"\"" },
        { "colour", "\"colour\"" },                   { "a\"b\\c", "\"a\\x22b\\x5Cc\"" },
        { "t\tn\nr\r\x7f", "\"t\\x09n\\x0Ar\\x0D\\x7F\"" },
        { "\xe3\x83\xa1\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2", "\"\xe3\x83\xa1\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2\"" },
        { "a\xff" "b\xc3", "\"a\\xFFb\\xC3\"" },
        { at_max.c_str(), "\"" + at_max + "\"" },     { past.c_str(), "\"" + at_max + "\"..." },
        { kana_cut.c_str(), "\"" + kana_cut.substr(0, QUOTED_VALUE_MAX_BYTES - 1) + "\"..." } };
    for (const row& r : rows) {
        char out[QUOTED_BYTES];
        quote_value(r.in, out, sizeof out);
        EXPECT_EQ(r.want, out) << (r.in ? r.in : "(null)");
    }
    char out[QUOTED_BYTES];  // the most escapes there can be still fit
    quote_value(ctl.c_str(), out, sizeof out);
    // Two quotes, four characters such as \x01 for each byte kept, and the three dots of the cut.
    EXPECT_EQ(2 + 4 * QUOTED_VALUE_MAX_BYTES + 3, strlen(out));
    // "colour" with its quotes and terminator needs 9 bytes and only 8 are there.
    char small[8] = "xxxxxxx";  // a buffer too small gets nothing but a terminator
    quote_value("colour", small, sizeof small);
    EXPECT_STREQ("", small);
}

TEST(ConstTimeEq, EqualOnlyForSameBytesAndLength) {
    struct row { const char* a; size_t an; const char* b; size_t bn; int want; };
    // The lengths decide how much is compared, not a NUL: "key" and "key\0" differ by length,
    // while "a\0b" and "a\0c" differ after the NUL.
    const row rows[] = { { "key", 3, "key", 3, 1 },   { "key", 3, "kez", 3, 0 },
                         { "key", 3, "Key", 3, 0 },   { "ke", 2, "key", 3, 0 },
                         { "key", 3, "ke", 2, 0 },    { "key", 3, "key\0", 4, 0 },
                         { "", 0, "", 0, 1 },         { "", 0, "k", 1, 0 },
                         { "k", 1, "", 0, 0 },        { "a\0b", 3, "a\0c", 3, 0 },
                         { "a\0b", 3, "a\0b", 3, 1 } };
    for (const row& r : rows)
        EXPECT_EQ(r.want, const_time_eq(r.a, r.an, r.b, r.bn))
            << std::string(r.a, r.an) << " vs " << std::string(r.b, r.bn);
}

// ---------------------------------------------------------------------------------------
// Decimal digits: the one writer behind every number in a head, a size cell and a JSON page

TEST(DecDigits, EveryLongLongWholeAndSigned) {
    struct row { long long v; const char* want; };
    // The smallest value is written as a subtraction because 9223372036854775808 doesn't fit a
    // long long. Its magnitude has no positive long long either, so simply negating it would
    // overflow.
    const row rows[] = {
        { 0, "0" }, { 7, "7" }, { -1, "-1" }, { 1234567890123LL, "1234567890123" },
        { 10, "10" }, { 99, "99" }, { 100, "100" }, { -42, "-42" }, { 1799033359, "1799033359" },
        { 9223372036854775807LL, "9223372036854775807" },
        { -9223372036854775807LL - 1, "-9223372036854775808" } };  // no overflow at the edge
    for (const row& r : rows) {
        char d[DEC_BYTES];
        const char* p = dec_digits(r.v, d);
        // The digits end at the end of d and p points at the first of them, so the length is the
        // distance from p to that end. It is not read as a C string.
        EXPECT_EQ(std::string(r.want), std::string(p, (size_t)(d + DEC_BYTES - p)));
        sbuf b;
        sb_init(&b);
        // The appending form has to give the same text as dec_digits for every row.
        EXPECT_EQ(0, sb_put_dec(&b, r.v));
        EXPECT_STREQ(r.want, sb_str(&b));
        sb_free(&b);
    }
}
