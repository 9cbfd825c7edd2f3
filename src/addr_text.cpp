// addr_text: IP addresses as text, both ways: the one plain dotted IPv4 form, IPv6 text read
// into its 16 bytes and written back in its one recommended form. Leans on nothing but the C
// library.
#include "addr_text.h"
#include <cstdio>

int parse_ipv4(const char* s, size_t n, unsigned* addr) {
    unsigned a = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (i == n || s[i++] != '.')) return 0;
        size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 3 && s[i] >= '0' && s[i] <= '9')
            v = v * 10 + (unsigned)(s[i++] - '0');
        // A leading zero is refused: other readers take "010" as octal, so it names two addresses.
        if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return 0;
        a = (a << 8) | v;
    }
    if (i != n) return 0;  // a fourth digit, a fifth part or anything else after the address
    if (addr) *addr = a;
    return 1;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int parse_ipv6(const char* s, size_t n, unsigned char* out) {
    unsigned g[8];
    int ng = 0;
    int gap = -1;  // the group count where "::" stands, -1 while there is none
    size_t i = 0;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    }
    while (i < n) {
        size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 5 && hex_digit(s[i]) >= 0) v = v * 16 + (unsigned)hex_digit(s[i++]);
        if (i < n && s[i] == '.') {  // the last 32 bits, dotted
            unsigned a4 = 0;
            if (ng > 6 || !parse_ipv4(s + start, n - start, &a4)) return 0;
            g[ng++] = a4 >> 16;
            g[ng++] = a4 & 0xFFFFu;
            i = n;
            break;
        }
        if (i == start || i - start > 4 || ng == 8) return 0;
        g[ng++] = v;
        if (i == n) break;
        if (s[i++] != ':' || i == n) return 0;  // a group ends at ':', and one must follow it
        if (s[i] == ':') {
            if (gap >= 0) return 0;  // "::" only once
            gap = ng;
            ++i;
        }
    }
    if (gap < 0 ? ng != 8 : ng > 7) return 0;
    if (out) {
        int fill = 8 - ng;  // zero groups "::" stands for
        int k = 0;
        for (int j = 0; j < ng; ++j) {
            if (j == gap)
                for (int z = 0; z < fill; ++z) out[2 * k] = out[2 * k + 1] = 0, ++k;
            out[2 * k] = (unsigned char)(g[j] >> 8);
            out[2 * k + 1] = (unsigned char)(g[j] & 0xFFu);
            ++k;
        }
        while (k < 8) out[2 * k] = out[2 * k + 1] = 0, ++k;  // "::" at the end, or alone
    }
    return 1;
}

void format_ipv6(const unsigned char* a, char* out) {
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
    int best = -1, best_len = 1;  // a single zero group is written as "0"
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j > i ? j : i + 1;
    }
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            *p++ = ':';
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len) *p++ = ':';
        p += snprintf(p, 5, "%x", g[i]);
    }
    *p = 0;
}
