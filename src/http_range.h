// http_range: one Range header value (RFC 9110 §14.2) against a file of known size: its first
// range, or the whole list as the ranges an answer sends.
#ifndef TOVLS_HTTP_RANGE_H
#define TOVLS_HTTP_RANGE_H

#define RANGE_PARTS_MAX 16  // ranges one answer sends as parts; more are answered whole
#define RANGE_LIST_MAX 64   // satisfiable ranges one value is read for; more: answered whole

// One range of bytes, both ends inclusive.
struct byte_range {
    long long first, last;
};

// The count of ranges chosen: 1 for a satisfiable [*a, *b] (inclusive; *partial 1 when a list
// was cut to its first range), 0 when none is given (NULL or ""); TOVLS_EINVAL for a malformed
// value, TOVLS_ENOENT for one no byte of the file satisfies. Every output pointer may be NULL.
int range_parse(const char* hdr, long long size, long long* a, long long* b, int* partial);

// Every range of the value against size bytes, as an answer sends them: those no byte of the
// file satisfies dropped, the rest sorted by their first byte and those that overlap or touch
// joined into one, in out (room for RANGE_PARTS_MAX). Their count, 1..RANGE_PARTS_MAX; 0 when
// none is given (NULL or ""); RANGE_PARTS_MAX + 1 when more remain, or the value lists more
// than RANGE_LIST_MAX satisfiable ones (out then holds nothing to use); TOVLS_EINVAL when any
// range is malformed or there is none (a list's empty elements and the blanks around its
// commas are allowed), TOVLS_ENOENT when none is satisfiable.
int range_list(const char* hdr, long long size, byte_range* out);

#endif  // TOVLS_HTTP_RANGE_H
