// fuzz_range: tovls_parse_range and range_list on an arbitrary header value against a size
// taken from the first 8 input bytes. The result must be one of the four, a satisfiable range
// must lie on the content, and each answer must match a small model of the grammar written from
// its contract: the first range, and the whole list sorted and joined.
#include "http_range.h"
#include "text.h"
#include "tovls.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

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

// The whole list as range_list's contract tells it: the ranges it gives, or its code.
static int model_list(const char* hdr, long long size, std::vector<byte_range>* out) {
    if (!*hdr) return 0;
    const char* set = str_iprefix(hdr, "bytes=");
    if (!set) return TOVLS_EINVAL;
    std::string rest(set);
    std::vector<byte_range> got;
    int given = 0;
    size_t from = 0;
    for (;;) {
        size_t comma = rest.find(',', from);
        std::string one = rest.substr(from, comma == std::string::npos ? std::string::npos
                                                                      : comma - from);
        size_t lead = one.find_first_not_of(" \t");
        if (lead != std::string::npos) {
            one = one.substr(lead, one.find_last_not_of(" \t") - lead + 1);
            ++given;
            range_out o = {0, 0, 0, 0};
            int rc = model_single(one.c_str(), size, &o);
            if (rc == -1) return TOVLS_EINVAL;
            if (rc == 0) got.push_back({o.a, o.b});
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (given == 0) return TOVLS_EINVAL;
    if (got.size() > RANGE_LIST_MAX) return RANGE_PARTS_MAX + 1;
    if (got.empty()) return TOVLS_ENOENT;
    std::sort(got.begin(), got.end(),
              [](const byte_range& x, const byte_range& y) { return x.first < y.first; });
    for (const byte_range& r : got) {
        if (!out->empty() && r.first <= out->back().last + 1)
            out->back().last = std::max(out->back().last, r.last);
        else
            out->push_back(r);
    }
    return out->size() > RANGE_PARTS_MAX ? RANGE_PARTS_MAX + 1 : (int)out->size();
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

    // The whole list: sorted, apart, on the content, and as the model has it.
    byte_range parts[RANGE_PARTS_MAX];
    int k = range_list(v.c_str(), size, parts);
    std::vector<byte_range> want;
    CHECK(k == model_list(v.c_str(), size, &want));
    CHECK(k == TOVLS_EINVAL || k == TOVLS_ENOENT || (0 <= k && k <= RANGE_PARTS_MAX + 1));
    for (int i = 0; k <= RANGE_PARTS_MAX && i < k; ++i) {
        CHECK(0 <= parts[i].first && parts[i].first <= parts[i].last && parts[i].last < size);
        CHECK(i == 0 || parts[i].first > parts[i - 1].last + 1);
        CHECK(parts[i].first == want[(size_t)i].first && parts[i].last == want[(size_t)i].last);
    }

    // The outputs are optional, and leaving them out changes nothing.
    CHECK(tovls_parse_range(v.c_str(), size, nullptr, nullptr, nullptr) == rc);
    long long a2 = 0;
    CHECK(tovls_parse_range(v.c_str(), size, &a2, nullptr, nullptr) == rc && a2 == a);
    return 0;
}
