// http_range: one Range header value (RFC 9110 §14.2) against a file of known size.
#ifndef TOVLS_HTTP_RANGE_H
#define TOVLS_HTTP_RANGE_H

// 1 none given, 0 satisfiable [*a, *b] (inclusive; *partial 1 when a list was cut to its
// first range), -1 malformed, 416 not satisfiable. Every output pointer may be NULL.
int range_parse(const char* hdr, long long size, long long* a, long long* b, int* partial);

#endif  // TOVLS_HTTP_RANGE_H
