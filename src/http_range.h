// http_range: one Range header value (RFC 9110 §14.2) against a file of known size.
#ifndef TOVLS_HTTP_RANGE_H
#define TOVLS_HTTP_RANGE_H

// The count of ranges chosen: 1 for a satisfiable [*a, *b] (inclusive; *partial 1 when a list
// was cut to its first range), 0 when none is given (NULL or ""); TOVLS_EINVAL for a malformed
// value, TOVLS_ENOENT for one no byte of the file satisfies. Every output pointer may be NULL.
int range_parse(const char* hdr, long long size, long long* a, long long* b, int* partial);

#endif  // TOVLS_HTTP_RANGE_H
