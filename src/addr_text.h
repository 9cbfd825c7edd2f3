// addr_text: IP addresses as text: the one plain dotted IPv4 form read, IPv6 text read into its
// 16 bytes and written back in its one recommended form (no brackets, no zone, no port).
#ifndef TOVLS_ADDR_TEXT_H
#define TOVLS_ADDR_TEXT_H

#include <cstddef>

// 1 when s[0, n) is a dotted IPv4 address in its one plain form: four decimal numbers 0..255,
// each "0" or without leading zeros, nothing before, between or after them but the three dots;
// the address goes to *addr (host byte order) when addr is not NULL. 0 for anything else.
int parse_ipv4(const char* s, size_t n, unsigned* addr);
// 1 when s[0, n) is an IPv6 address as text (RFC 4291 2.2): eight groups of 1..4 hex digits
// separated by ':', one "::" standing for a run of zero groups, the last 32 bits possibly as a
// dotted IPv4 address in parse_ipv4's form; no brackets, no zone, nothing around it. The 16
// bytes go to out (network byte order) when out is not NULL. 0 for anything else.
int parse_ipv6(const char* s, size_t n, unsigned char* out);
#define IPV6_TEXT_BYTES 40  // the longest form format_ipv6 writes, terminator included
// The 16 bytes of an IPv6 address as RFC 5952 4 writes it: lowercase hex digits without
// leading zeros, the longest run of two or more zero groups (the first of equals) as "::".
void format_ipv6(const unsigned char* a, char* out);

#endif  // TOVLS_ADDR_TEXT_H
