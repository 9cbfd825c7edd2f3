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
    char* host;          // owned copy of the last Host value, or NULL
    char* if_none_match; // owned copy of every If-None-Match line joined by ", ", or NULL
    char* if_range;      // owned copy of the last If-Range value, or NULL
    char* cookie;        // owned copy of every Cookie line joined by "; ", or NULL
    int body_announced;  // 1: a Content-Length other than 0, or a Transfer-Encoding
};

// Offset of the first CR LF CR LF that starts in b[from, n), or -1.
long head_find_end(const char* b, size_t from, size_t n);
// Parses a complete head held in buf (terminated at len, the CR LF CR LF cut off). 1 with *r
// filled, -1 with *bad 400 or 505. Writes over separators in buf. *r always needs req_free.
int parse_head(char* buf, size_t len, http_req* r, int* bad);
// The kept value of the header name (ASCII case ignored): Range, Authorization, Host,
// If-None-Match, If-Range or Cookie; NULL when absent or not kept.
const char* req_hdr(const http_req* r, const char* name);
void req_free(http_req* r);
// 1 when the If-None-Match list holds "*" or a tag equal to tag under the weak comparison
// (a W/ prefix on either side ignored); tag is quoted, as sent.
int etag_list_has(const char* list, const char* tag);
// 1 when the If-Range value v allows the range: the strong tag itself, or exactly the
// Last-Modified text sent with the file.
int if_range_holds(const char* v, const char* tag, const char* last_modified);

// The value of key (ASCII case ignored) in the query text, percent- and plus-decoded into out.
int query_val(const char* query, const char* key, char* out, size_t outn);  // 0 or -1
// The same, with the decoded length in *out_len (a %00 shows as a length past strlen).
int query_val_n(const char* query, const char* key, char* out, size_t outn, size_t* out_len);
// The next cookie named name (bytes compared exactly) in a Cookie value, from *at on: 1 with
// its value (surrounding quotes cut off, percent-decoded, '+' kept) in out, *out_len bytes,
// and *at moved past it; 0 when no more follow. A value that does not decode or fit is passed
// over. Start with *at the header's value (NULL: none).
int cookie_next(const char** at, const char* name, char* out, size_t outn, size_t* out_len);
// A decimal query value as an int (clamped), or dflt when the key is absent or its value too long.
int query_int(const char* query, const char* key, int dflt);

#endif  // TOVLS_HTTP_PARSE_H
