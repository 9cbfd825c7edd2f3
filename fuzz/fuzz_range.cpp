// fuzz_range: tovls_parse_range on an arbitrary header value against a size taken from the
// first 8 input bytes. The result must be one of the four, a satisfiable range must lie on the
// content, and the answer must match a small model of the grammar written from its contract.
#include "http_range.h"
#include "text.h"
#include "tovls.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_range: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

struct range_out { int rc; long long a, b; int partial; };

// A number as the parser reads one: base 10, white space and one sign allowed in front,
// saturating at the 64-bit limits. *end is where reading stopped (s itself when no digit).
static long long read_ll(const char* s, const char** end) {
    char* e = nullptr;
    errno = 0;
    long long v = strtoll(s, &e, 10);
    *end = e;
    return v;
}

static int model_single(const char* set, long long size, range_out* o) {
    if (size <= 0) { o->a = -1; return 416; }
    const char* end = nullptr;
    if (set[0] == '-') {
        if (!set[1]) return -1;
        long long n = read_ll(set + 1, &end);
        if (*end) return -1;
        if (n <= 0) return 416;
        o->a = n <= size ? size - n : 0;
        o->b = size - 1;
        return 0;
    }
    long long f = read_ll(set, &end);
    if (end == set || *end != '-') return -1;
    const char* l_at = end + 1;
    long long l = -1;
    if (*l_at) {
        l = read_ll(l_at, &end);
        if (*end) return -1;
    }
    if (f < 0) return -1;
    if (l < -1) return -1;
    if (f >= size) { o->a = -1; return 416; }
    if (l == -1 || l >= size) l = size - 1;
    if (l < f) return 416;
    o->a = f;
    o->b = l;
    return 0;
}

static range_out model(const char* hdr, long long size) {
    range_out o = {0, 0, 0, 0};
    if (!*hdr) { o.rc = 1; return o; }
    const char* set = str_iprefix(hdr, "bytes=");
    if (!set) { o.rc = -1; return o; }
    const char* comma = strchr(set, ',');
    if (!comma) { o.rc = model_single(set, size, &o); return o; }
    std::string first(set, (size_t)(comma - set));
    if (first.size() > 63) first.resize(63);
    o.rc = model_single(first.c_str(), size, &o);
    if (o.rc == 0) o.partial = 1;
    return o;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 8) return 0;
    unsigned long long u = 0;
    for (int i = 0; i < 8; ++i) u |= (unsigned long long)d[i] << (8 * i);
    long long size = (long long)u;
    // Small sizes are where the edges are: a top byte of 0x7E to 0x81 keeps the whole 64-bit
    // value (near both limits), any other folds the size into -2..65533.
    if ((d[7] & 0xFE) != 0x7E && (d[7] & 0xFE) != 0x80) size = (long long)(u & 0xFFFF) - 2;
    std::string v(reinterpret_cast<const char*>(d + 8), n - 8);  // adds the terminator

    long long a = 7, b = 7;
    int part = 7;
    int rc = tovls_parse_range(v.c_str(), size, &a, &b, &part);
    CHECK(rc == 1 || rc == 0 || rc == -1 || rc == 416);
    if (rc == 0) CHECK(0 <= a && a <= b && b < size);  // range off the content
    CHECK(part == 0 || (part == 1 && rc == 0));
    CHECK(tovls_last_code() == 0 && tovls_last_error()[0] == 0);
    CHECK((rc == 1) == (v.c_str()[0] == 0));

    range_out m = model(v.c_str(), size);
    CHECK(rc == m.rc);
    CHECK(a == m.a && b == m.b && part == m.partial);

    // The outputs are optional, and leaving them out changes nothing.
    CHECK(tovls_parse_range(v.c_str(), size, nullptr, nullptr, nullptr) == rc);
    long long a2 = 0;
    CHECK(tovls_parse_range(v.c_str(), size, &a2, nullptr, nullptr) == rc && a2 == a);
    return 0;
}
