// http_range: the byte-range grammar: "bytes=" with first-last, first- or -suffix ranges, read
// as the first of them or as the whole list, sorted and joined. Leans on text for the
// case-blind unit.
#include "http_range.h"
#include "../include/tovls.h"  // the result codes
#include "text.h"
#include <cstdlib>
#include <cstring>

// One range, the text from set up to end, against size bytes, with range_parse's results; *a
// and *b are written only for a satisfiable one. The byte at end is the terminator, or a comma
// or blank after a last byte that is none: no number read from inside runs on past end.
static int parse_one_range(const char* set, const char* end, long long size, long long* a,
                           long long* b) {
    if (size <= 0) {
        *a = -1;
        return TOVLS_ENOENT;
    }
    char* stop = nullptr;
    if (set[0] == '-') {  // suffix: the last N bytes
        if (set + 1 == end) return TOVLS_EINVAL;
        long long n = strtoll(set + 1, &stop, 10);
        if (stop != end) return TOVLS_EINVAL;
        if (n <= 0) return TOVLS_ENOENT;
        *a = n <= size ? size - n : 0;
        *b = size - 1;
        return 1;
    }
    long long f = strtoll(set, &stop, 10);
    if (stop == set || *stop != '-') return TOVLS_EINVAL;
    const char* lp = stop + 1;
    long long l = -1;  // open
    if (lp != end) {
        l = strtoll(lp, &stop, 10);
        if (stop != end) return TOVLS_EINVAL;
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

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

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
        rc = parse_one_range(one, one + k, size, &first, &last);
        if (rc == 1 && partial) *partial = 1;
    } else {
        rc = parse_one_range(set, set + strlen(set), size, &first, &last);
    }
    if (a) *a = first;
    if (b) *b = last;
    return rc;
}

int range_list(const char* hdr, long long size, byte_range* out) {
    if (!hdr || !*hdr) return 0;
    const char* set = str_iprefix(hdr, "bytes=");
    if (!set) return TOVLS_EINVAL;
    byte_range got[RANGE_LIST_MAX];
    int n = 0, given = 0;
    bool many = false;
    for (const char* p = set;;) {
        while (is_blank(*p)) ++p;
        const char* end = p;
        while (*end && *end != ',') ++end;
        const char* next = end;
        while (end > p && is_blank(end[-1])) --end;
        if (end > p) {  // an empty element says nothing
            ++given;
            long long a = 0, b = 0;
            int rc = parse_one_range(p, end, size, &a, &b);
            if (rc == TOVLS_EINVAL) return rc;
            if (rc == 1 && n == RANGE_LIST_MAX) many = true;
            if (rc == 1 && !many) got[n++] = {a, b};
        }
        if (!*next) break;
        p = next + 1;
    }
    if (given == 0) return TOVLS_EINVAL;
    if (many) return RANGE_PARTS_MAX + 1;
    if (n == 0) return TOVLS_ENOENT;
    for (int i = 1; i < n; ++i) {  // a few dozen at most: insertion sort by first byte
        byte_range r = got[i];
        int j = i;
        for (; j > 0 && got[j - 1].first > r.first; --j) got[j] = got[j - 1];
        got[j] = r;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // last < size, so last + 1 cannot overflow: a range that begins at or before the byte
        // after the one kept last overlaps or touches it.
        if (kept > 0 && got[i].first <= got[kept - 1].last + 1) {
            if (got[i].last > got[kept - 1].last) got[kept - 1].last = got[i].last;
            continue;
        }
        got[kept++] = got[i];
    }
    if (kept > RANGE_PARTS_MAX) return RANGE_PARTS_MAX + 1;
    memcpy(out, got, sizeof got[0] * (size_t)kept);
    return kept;
}
