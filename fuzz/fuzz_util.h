// Pieces the fuzz targets' models share: the value of a hex digit and ASCII case-blind equality,
// each written out plainly so that a model never leans on the library code it checks.
#pragma once
#include <cstring>
#include <string>

// 0..15 for a hex digit of either case, -1 for anything else.
static inline int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// a and b hold the same bytes once ASCII letters are folded to lower case.
static inline bool ieq(const std::string& a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
