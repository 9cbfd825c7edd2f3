// fuzz_ssdp: the search reader on arbitrary datagrams. A search it takes must start with the
// search line and stay within the datagram limit, with an ST of 1..255 bytes free of control
// bytes and an MX of 0..999 or none; reading is the same at every call; the answers the target
// gets fit the answer buffer; the delay stays under the cap. The input is also taken as a
// search target itself, whose answers must be a subset of all of them.
#include "ssdp.h"
#include "text.h"
#include <cstdio>
#include <cstring>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_ssdp: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

static const char UUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

static void check_answers(unsigned targets) {
    CHECK((targets & ~SSDP_ALL_TARGETS) == 0u);
    const ssdp_ident id = {UUID, {4, {192, 168, 1, 5}, 0}, 65535};
    for (int t = 0; t < SSDP_TARGETS; ++t) {
        if (!(targets & (1u << t))) continue;
        sbuf b;
        sb_init(&b);
        CHECK(ssdp_answer(&b, &id, (ssdp_target)t, "Fri, 25 Dec 2026 21:00:00 GMT") == 0 || b.failed);
        CHECK(b.n <= SSDP_ANSWER_BYTES);
        sb_free(&b);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    const char* s = reinterpret_cast<const char*>(d);
    ssdp_search a, b;
    int rc = ssdp_parse_search(s, n, &a);
    CHECK(rc == 0 || rc == -1);
    CHECK(ssdp_parse_search(s, n, &b) == rc);
    if (rc == 0) {
        CHECK(n <= SSDP_DATAGRAM_MAX_BYTES);
        CHECK(memcmp(s, "M-SEARCH * HTTP/1.1\r\n", 21) == 0);
        size_t len = strlen(a.st);
        CHECK(len >= 1 && len <= SSDP_ST_MAX_BYTES);
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = (unsigned char)a.st[i];
            CHECK(c >= 0x20 || c == '\t');
            CHECK(c != 0x7F);
        }
        CHECK(a.st[0] != ' ' && a.st[len - 1] != ' ');
        CHECK(a.mx >= -1 && a.mx <= 999);
        CHECK(strcmp(a.st, b.st) == 0 && a.mx == b.mx);
        check_answers(ssdp_match(a.st, UUID));
        unsigned rnd = n ? (unsigned)d[0] * 16777619u : 0u;
        int delay = ssdp_delay_ms(a.mx, rnd);
        CHECK(delay >= 0 && delay < SSDP_MX_CAP_MS);
        CHECK(a.mx > 0 || delay == 0);
    }
    std::string st(s, n);
    st = st.substr(0, st.find('\0'));
    check_answers(ssdp_match(st.c_str(), UUID));
    return 0;
}
