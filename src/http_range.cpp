// http_range: the byte-range grammar: "bytes=" with one first-last, first- or -suffix range,
// of which a list keeps only its first. Leans on text for the case-blind unit.
#include "http_range.h"
#include "../include/tovls.h"  // the result codes
#include "text.h"
#include <cstdlib>
#include <cstring>

// One range (the text after "bytes=") against size bytes, with range_parse's results; *a and
// *b are written only for a satisfiable one.
static int parse_one_range(const char* set, long long size, long long* a, long long* b) {
    if (size <= 0) {
        *a = -1;
        return TOVLS_ENOENT;
    }
    char* end = nullptr;
    if (set[0] == '-') {  // suffix: the last N bytes
        if (!set[1]) return TOVLS_EINVAL;
        long long n = strtoll(set + 1, &end, 10);
        if (*end) return TOVLS_EINVAL;
        if (n <= 0) return TOVLS_ENOENT;
        *a = n <= size ? size - n : 0;
        *b = size - 1;
        return 1;
    }
    long long f = strtoll(set, &end, 10);
    if (end == set || *end != '-') return TOVLS_EINVAL;
    const char* lp = end + 1;
    long long l = -1;  // open
    if (*lp) {
        l = strtoll(lp, &end, 10);
        if (*end) return TOVLS_EINVAL;
    }
    if (f < 0 || l < -1) return TOVLS_EINVAL;
    if (f >= size) {
        *a = -1;
        return TOVLS_ENOENT;
    }
    if (l == -1 || l >= size) l = size - 1;
    if (l < f) return TOVLS_ENOENT;
    *a = f;
    *b = l;
    return 1;
}

int range_parse(const char* hdr, long long size, long long* a, long long* b, int* partial) {
    long long first = 0, last = 0;
    if (partial) *partial = 0;
    if (a) *a = 0;
    if (b) *b = 0;
    if (!hdr || !*hdr) return 0;
    const char* set = str_iprefix(hdr, "bytes=");
    if (!set) return TOVLS_EINVAL;
    int rc;
    const char* comma = strchr(set, ',');
    if (comma) {  // only the first range of a list is served
        char one[64];
        size_t k = (size_t)(comma - set);
        if (k > sizeof one - 1) k = sizeof one - 1;
        memcpy(one, set, k);
        one[k] = 0;
        rc = parse_one_range(one, size, &first, &last);
        if (rc == 1 && partial) *partial = 1;
    } else {
        rc = parse_one_range(set, size, &first, &last);
    }
    if (a) *a = first;
    if (b) *b = last;
    return rc;
}
