// fuzz_subtitle: the SubRip to WebVTT converter on arbitrary bytes in each encoding. The first
// input byte picks the encoding and how the rest is cut into feeds; the WebVTT must not depend
// on the cuts, must be UTF-8 throughout, start with its header, hold every byte it counted,
// give a suffix alone when its start is skipped, and hold "-->" only on cues' times lines.
#include "subtitle.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_subtitle: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

// The text converted in enc, fed in pieces of step bytes (0: whole), its first skip bytes
// dropped; *made: what the converter counted.
static std::string convert(const char* in, size_t n, int enc, size_t step, long long skip,
                           long long* made) {
    static sub_conv c;  // a few KiB: off the stack
    sbuf out;
    sb_init(&out);
    sub_init(&c, enc, &out, skip);
    for (size_t i = 0; i < n;) {
        size_t k = step && n - i > step ? step : n - i;
        sub_feed(&c, in + i, k);
        i += k;
    }
    sub_end(&c);
    CHECK(!out.failed);
    std::string s(out.s ? out.s : "", out.n);
    *made = c.made;
    sb_free(&out);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 1) return 0;
    static const int ENCS[] = {SUB_UTF8, SUB_UTF16LE, SUB_UTF16BE, SUB_CP1252, SUB_LATIN1};
    int enc = ENCS[(d[0] & 7) % 5];
    size_t step = (size_t)(d[0] >> 3) + 1;  // 1..32
    const char* in = reinterpret_cast<const char*>(d + 1);
    n -= 1;

    long long made = 0, made_cut = 0, made_skip = 0;
    std::string whole = convert(in, n, enc, 0, 0, &made);
    CHECK((long long)whole.size() == made);
    CHECK(whole.compare(0, 8, "WEBVTT\n\n") == 0);
    CHECK(convert(in, n, enc, step, 0, &made_cut) == whole);
    CHECK(made_cut == made);
    long long skip = (long long)(n % (whole.size() + 1));
    CHECK(convert(in, n, enc, step, skip, &made_skip) == whole.substr((size_t)skip));
    CHECK(made_skip == made);

    for (size_t i = 0; i < whole.size();) {  // UTF-8 throughout, no NUL
        int len = utf8_seq_len(whole.data() + i, whole.size() - i, nullptr);
        CHECK(len > 0);
        CHECK(whole[i] != 0);
        i += (size_t)len;
    }
    // Each line holding "-->" is a times line: HH:MM:SS.mmm --> HH:MM:SS.mmm, after a blank.
    for (size_t at = 8; at < whole.size();) {
        size_t end = whole.find('\n', at);
        CHECK(end != std::string::npos);  // every line ends
        std::string line = whole.substr(at, end - at);
        size_t arrow = line.find("-->");
        if (arrow != std::string::npos) {
            CHECK(arrow >= 12 && line.size() >= arrow + 16);
            CHECK(line.compare(arrow - 1, 5, " --> ") == 0);
            CHECK(line[arrow - 5] == '.' && line[line.size() - 4] == '.');
            CHECK(at == 8 || (at >= 2 && whole[at - 2] == '\n'));
        }
        at = end + 1;
    }
    return 0;
}
