// subtitle_test: SubRip forms against the WebVTT bytes they must give, as a table: line ends,
// byte-order marks, encodings guessed and named, times, markup, escapes; each fed whole and
// byte by byte, so no cut between feeds changes a byte.
#include "subtitle.h"
#include <gtest/gtest.h>
#include <string>

// The text read in enc, fed in pieces of step bytes (0: whole), and what it gave. guess: the
// encoding guessed as the server does (UTF-8 when all of it is).
static std::string convert(const std::string& in, int enc, size_t step) {
    // sub_sniff goes first and may itself return SUB_GUESS when it can't tell; only then is the
    // whole text tried as UTF-8.
    if (enc == SUB_GUESS) {
        enc = sub_sniff(in.data(), in.size());
        if (enc == SUB_GUESS) {
            // This converter has no output buffer and is run only for its bad flag. One byte that
            // is not valid UTF-8 sets it, and the text is then read as Windows-1252.
            sub_conv probe;
            sub_init(&probe, SUB_UTF8, nullptr, 0);
            sub_feed(&probe, in.data(), in.size());
            sub_end(&probe);
            enc = probe.bad ? SUB_CP1252 : SUB_UTF8;
        }
    }
    sbuf out;
    sb_init(&out);
    sub_conv* c = new sub_conv;
    sub_init(c, enc, &out, 0);
    // With step 0 the loop runs once over everything. An empty input never enters it, so the
    // converter then sees only sub_init and sub_end.
    for (size_t i = 0; i < in.size(); i += step ? step : in.size())
        sub_feed(c, in.data() + i, step && in.size() - i > step ? step : in.size() - i);
    // Must come before the output is read: a last line without a newline is only given out here.
    sub_end(c);
    std::string got(out.s ? out.s : "", out.n);
    // Nothing is skipped in this call, so the count of bytes made has to equal the bytes received.
    EXPECT_EQ((long long)got.size(), c->made);
    delete c;
    sb_free(&out);
    return got;
}

// srt is a std::string because the UTF-16 and NUL cases hold zero bytes, which would end a C
// string early.
struct vtt_case {
    const char* what;
    std::string srt;
    int enc;
    std::string vtt;  // after "WEBVTT\n\n"
};

// Right for ASCII only: each character becomes its own byte and a zero byte, the zero last in
// little-endian order and first in big-endian order.
static std::string u16(const std::string& ascii, bool le) {  // with its mark
    std::string s = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char ch : ascii) {
        if (le) s += ch, s += '\0';
        else s += '\0', s += ch;
    }
    return s;
}

// The form that "00:00:01,000 --> 00:00:02,500" must take: the decimal commas become dots and the
// cue number is gone.
static const std::string CUE = "00:00:01.000 --> 00:00:02.500\n";

TEST(Subtitle, FormsGiveTheirWebVtt) {
    // The malformed cues each break one rule: the arrow, minutes above 59, three decimals, an end
    // before its start, or no time at all. They vanish with their text, and the good cue after
    // them must survive. Position settings after the end time are dropped, and hours may have
    // three digits. The NUL case gives its length, 36, to keep the bytes after the NUL.
    const vtt_case cases[] = {
        {"LF", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n", SUB_GUESS, CUE + "Hello\n\n"},
        {"CRLF", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nthere\r\n\r\n", SUB_GUESS,
         CUE + "Hello\nthere\n\n"},
        {"CR", "1\r00:00:01,000 --> 00:00:02,500\rHello\r\r", SUB_GUESS, CUE + "Hello\n\n"},
        {"no last newline", "1\n00:00:01,000 --> 00:00:02,500\nHello", SUB_GUESS,
         CUE + "Hello\n\n"},
        {"dot decimals", "1\n00:00:01.000 --> 00:00:02.500\nHi\n", SUB_GUESS, CUE + "Hi\n\n"},
        {"two cues, no number, blank lines around",
         "\n\n00:00:01,000 --> 00:00:02,500\nA\n\n\n2\n01:02:03,004 --> 101:00:00,000 X1:1 Y1:2\nB\n",
         SUB_GUESS, CUE + "A\n\n01:02:03.004 --> 101:00:00.000\nB\n\n"},
        {"UTF-8 BOM", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,500\n\xC3\xA9t\xC3\xA9\n",
         SUB_GUESS, CUE + "\xC3\xA9t\xC3\xA9\n\n"},
        {"UTF-8 without BOM", "1\n00:00:01,000 --> 00:00:02,500\n\xE2\x80\x9Cok\xE2\x80\x9D \xF0\x9F\x98\x80\n",
         SUB_GUESS, CUE + "\xE2\x80\x9Cok\xE2\x80\x9D \xF0\x9F\x98\x80\n\n"},
        {"Windows-1252", "1\n00:00:01,000 --> 00:00:02,500\n\x93" "caf\xE9\x94 \x80 \x81\n",
         SUB_GUESS, CUE + "\xE2\x80\x9C" "caf\xC3\xA9\xE2\x80\x9D \xE2\x82\xAC \xC2\x81\n\n"},
        {"UTF-16LE BOM", u16("1\r\n00:00:01,000 --> 00:00:02,500\r\nHi\r\n", true), SUB_GUESS,
         CUE + "Hi\n\n"},
        {"UTF-16BE BOM", u16("1\n00:00:01,000 --> 00:00:02,500\nHi\n", false), SUB_GUESS,
         CUE + "Hi\n\n"},
        {"named Latin-1", "1\n00:00:01,000 --> 00:00:02,500\n\x93\xE9\n", SUB_LATIN1,
         CUE + "\xC2\x93\xC3\xA9\n\n"},
        {"named Windows-1252 over valid UTF-8", "1\n00:00:01,000 --> 00:00:02,500\n\xC3\xA9\n",
         SUB_CP1252, CUE + "\xC3\x83\xC2\xA9\n\n"},
        {"named UTF-8 over bytes that are none", "1\n00:00:01,000 --> 00:00:02,500\na\xE9z\xE2\x82\n",
         SUB_UTF8, CUE + "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\n\n"},  // U+FFFD a byte
        {"kept tags", "1\n00:00:01,000 --> 00:00:02,500\n<i>a</i> <B>b</B> <u>c</u>\n", SUB_GUESS,
         CUE + "<i>a</i> <b>b</b> <u>c</u>\n\n"},
        {"font tags dropped", "1\n00:00:01,000 --> 00:00:02,500\n<font color=\"#ff0000\">red</FONT> <font>x</font>\n",
         SUB_GUESS, CUE + "red x\n\n"},
        {"style codes dropped, a line of them alone too",
         "1\n00:00:01,000 --> 00:00:02,500\n{\\an8}top {\\i1}x{\\i0}\n{\\an2}\n{not a code}\n",
         SUB_GUESS, CUE + "top x\n{not a code}\n\n"},
        {"escapes", "1\n00:00:01,000 --> 00:00:02,500\nA & B < C > D --> E <span>\n", SUB_GUESS,
         CUE + "A &amp; B &lt; C > D --&gt; E &lt;span>\n\n"},
        {"malformed times skipped",
         "1\n00:00:01,000 -> 00:00:02,500\nno\n\n2\n00:61:01,000 --> 00:00:02,500\nno\n\n"
         "3\n00:00:01,00 --> 00:00:02,500\nno\n\n4\n00:00:03,000 --> 00:00:02,500\nno\n\n"
         "5\nnot a time\nno\n\n6\n00:00:01,000 --> 00:00:02,500\nyes\n",
         SUB_GUESS, CUE + "yes\n\n"},
        {"NUL in text", std::string("1\n00:00:01,000 --> 00:00:02,500\na\0b\n", 36), SUB_GUESS,
         CUE + "a\xEF\xBF\xBD" "b\n\n"},
        {"empty", "", SUB_GUESS, ""},
    };
    for (const vtt_case& c : cases) {
        std::string want = "WEBVTT\n\n" + c.vtt;
        EXPECT_EQ(want, convert(c.srt, c.enc, 0)) << c.what;
        // One byte at a time cuts inside CR LF pairs, byte-order marks, multibyte characters, tags
        // and arrows, so the converter has to carry its state over from feed to feed.
        EXPECT_EQ(want, convert(c.srt, c.enc, 1)) << c.what << ", byte by byte";
    }
}

TEST(Subtitle, LongLineLosesItsTailOnly) {
    // 100 bytes more than a line may hold; those are lost, while the next line, "end", must still
    // come out in the same cue.
    std::string text(SUB_LINE_BYTES + 100, 'x');
    std::string got = convert("1\n00:00:01,000 --> 00:00:02,500\n" + text + "\nend\n", SUB_UTF8, 0);
    EXPECT_EQ("WEBVTT\n\n" + CUE + std::string(SUB_LINE_BYTES, 'x') + "\nend\n\n", got);
}

TEST(Subtitle, SkippedBytesAreCountedNotGiven) {
    const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\nHello\n";
    std::string whole = convert(srt, SUB_UTF8, 0);
    // 3 stops inside the header, and 8 is exactly the length of "WEBVTT\n\n". The last two leave a
    // single byte and nothing.
    for (size_t skip : {(size_t)0, (size_t)3, (size_t)8, whole.size() - 1, whole.size()}) {
        sbuf out;
        sb_init(&out);
        sub_conv* c = new sub_conv;
        sub_init(c, SUB_UTF8, &out, (long long)skip);
        sub_feed(c, srt.data(), srt.size());
        sub_end(c);
        EXPECT_EQ(whole.substr(skip), std::string(out.s ? out.s : "", out.n)) << skip;
        // made counts the skipped bytes as well, so it gives the full length whatever the skip.
        EXPECT_EQ((long long)whole.size(), c->made);
        delete c;
        sb_free(&out);
    }
}

TEST(Subtitle, CharsetNames) {
    // Names match in either case; an unknown, empty or null name gives -1, which is no encoding.
    EXPECT_EQ(SUB_UTF8, sub_charset("UTF-8"));
    EXPECT_EQ(SUB_UTF16LE, sub_charset("utf-16le"));
    EXPECT_EQ(SUB_UTF16BE, sub_charset("UTF-16BE"));
    EXPECT_EQ(SUB_CP1252, sub_charset("Windows-1252"));
    EXPECT_EQ(SUB_LATIN1, sub_charset("ISO-8859-1"));
    EXPECT_EQ(-1, sub_charset("koi8-r"));
    EXPECT_EQ(-1, sub_charset(""));
    EXPECT_EQ(-1, sub_charset(nullptr));
}
