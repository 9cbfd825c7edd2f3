// http_parse: request heads over a byte buffer (no socket): where a head ends, the head
// parser, and the header and query lookups dispatch asks.
#ifndef TOVLS_HTTP_PARSE_H
#define TOVLS_HTTP_PARSE_H

#include <cstddef>

#define HEAD_MAX_BYTES 32768
#define METHOD_MAX_BYTES 15
#define TARGET_MAX_BYTES 2047
#define QUERY_MAX_BYTES 511

struct http_req {
    char method[16];
    char path[2048];     // decoded, no query, no NUL inside
    char rawpath[2048];  // as received, query cut off
    char query[512];     // after the first '?', not decoded
    int minor;           // 1 for HTTP/1.1, 0 for HTTP/1.0
    char* range;         // owned copy of the last Range value, or NULL
    char* auth;          // owned copy of the last Authorization value, or NULL
};

// Offset of the first CR LF CR LF that starts in b[from, n), or -1.
long head_find_end(const char* b, size_t from, size_t n);
// Parses a complete head held in buf (terminated at len, the CR LF CR LF cut off). 1 with *r
// filled, -1 with *bad 400 or 505. Writes over separators in buf. *r always needs req_free.
int parse_head(char* buf, size_t len, http_req* r, int* bad);
const char* req_hdr(const http_req* r, const char* name);  // "Range" or "Authorization"
void req_free(http_req* r);

// The value of key (ASCII case ignored) in the query text, percent- and plus-decoded into out.
int query_val(const char* query, const char* key, char* out, size_t outn);  // 0 or -1
// A decimal query value as an int (clamped), or dflt when the key is absent or its value too long.
int query_int(const char* query, const char* key, int dflt);

#endif  // TOVLS_HTTP_PARSE_H
