// fuzz_gena: a SUBSCRIBE read from arbitrary text (its CALLBACK, TIMEOUT, NT and the address it
// came from, one per line). The answer must be one of the four; a subscription taken must have
// a SID of the UUID form, a duration of 1..1800 s, and a first callback URL that is an http URL
// naming the very address the request came from, its path free of anything that would break
// the notification's request line. The table is emptied after each input.
#include "fuzz_util.h"
#include "addr_text.h"
#include "gena.h"
#include "uuid.h"
#include <cstdio>
#include <cstdlib>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_gena: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

// The 16 bytes of an address as text (IPv4 in the first four), a "%zone" cut off: true, or
// false when it is none.
static bool bytes_of(const std::string& t, unsigned char* out) {
    std::string a = t.substr(0, t.find('%'));
    unsigned v = 0;
    memset(out, 0, 16);
    if (t.find('%') == std::string::npos && parse_ipv4(a.data(), a.size(), &v)) {
        for (int i = 0; i < 4; ++i) out[i] = (unsigned char)(v >> (24 - 8 * i));
        return true;
    }
    return parse_ipv6(a.data(), a.size(), out) == 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    std::string in(reinterpret_cast<const char*>(d), n);
    std::string f[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t nl = in.find('\n', at);
        f[i] = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    for (std::string& s : f) s = s.c_str();  // up to a NUL, as a header value would be
    const std::string nt = f[2].empty() ? "upnp:event" : f[2];
    const std::string peer = f[3].empty() ? "127.0.0.1" : f[3];
    gena_request rq = {"SUBSCRIBE", peer.c_str(), f[0].c_str(), nt.c_str(), nullptr,
                       f[1].empty() ? nullptr : f[1].c_str()};
    gena_answer a;
    gena_answer_at(UPNP_CDS, &rq, 1000, &a);
    CHECK(a.code == 200 || a.code == 400 || a.code == 412 || a.code == 503);
    CHECK(a.code != 400 && a.code != 503);  // no SID, and one subscription at a time
    if (a.code == 200) {
        CHECK(strncmp(a.sid, "uuid:", 5) == 0 && uuid_text_ok(a.sid + 5, strlen(a.sid + 5)));
        CHECK(a.timeout_s >= 1 && a.timeout_s <= GENA_TIMEOUT_MAX_S);
        CHECK(nt == "upnp:event");
        const std::string& cb = f[0];
        size_t close = cb.find('>');
        CHECK(cb[0] == '<' && close != std::string::npos);
        std::string url = cb.substr(1, close - 1);
        CHECK(ieq(url.substr(0, 7), "http://"));
        for (char c : url) CHECK((unsigned char)c > 0x20 && c != 0x7f);
        std::string rest = url.substr(7), host;
        if (!rest.empty() && rest[0] == '[') {
            host = rest.substr(1, rest.find(']') - 1);
            host = host.substr(0, host.find('%'));
        } else {
            host = rest.substr(0, rest.find_first_of(":/"));
        }
        unsigned char want[16], got[16];
        CHECK(bytes_of(peer, want) && bytes_of(host, got) && memcmp(want, got, 16) == 0);
        CHECK(gena_count() == 1);
    }
    gena_stop();
    CHECK(gena_count() == 0);
    return 0;
}
