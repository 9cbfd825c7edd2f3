// http_parse: request heads over a byte buffer (no socket): where a head ends, the head
// parser, and the header and cookie lookups dispatch and the gate ask (the query: query.h).
#ifndef TOVLS_HTTP_PARSE_H
#define TOVLS_HTTP_PARSE_H

#include "bounds.h"
#include <cstddef>


// The headers the server reads, each found once while the head is parsed.
enum req_field {
    H_HOST,
    H_RANGE,
    H_IF_RANGE,
    H_IF_NONE_MATCH,       // every line, joined by ", "
    H_IF_MODIFIED_SINCE,
    H_AUTHORIZATION,
    H_COOKIE,              // every line, joined by "; "
    H_ACCEPT,              // every line, joined by ", "
    H_ORIGIN,
    H_CONNECTION,          // every line, joined by ", "
    H_CONTENT_LENGTH,
    H_TRANSFER_ENCODING,   // every line, joined by ", "
    H_EXPECT,              // every line, joined by ", ": 100-continue asks before a body
    H_AC_REQUEST_METHOD,   // Access-Control-Request-Method
    H_AC_REQUEST_HEADERS,  // Access-Control-Request-Headers, every line joined by ", "
    H_SOAPACTION,          // a control request's service and action
    H_SEC_GET_CAPTION,     // getCaptionInfo.sec: a Samsung TV asks for a video's subtitle
    H_DLNA_GET_FEATURES,   // getcontentFeatures.dlna.org: a TV asks what a file offers
    H_DLNA_TRANSFER_MODE,  // transferMode.dlna.org: Streaming, Interactive or Background
    H_CALLBACK,            // an event subscription's delivery URLs, each in angle brackets
    H_NT,                  // an event subscription's notification type
    H_SID,                 // an event subscription's identifier, for a renewal or its end
    H_TIMEOUT,             // an event subscription's wished duration
    H_FIELDS
};

struct http_req {
    char method[METHOD_MAX_BYTES + 1];
    char path[TARGET_MAX_BYTES + 1];     // decoded, no query, no NUL inside
    char rawpath[TARGET_MAX_BYTES + 1];  // as received, query cut off
    char query[QUERY_MAX_BYTES + 1];     // after the first '?', not decoded
    int minor;           // 1 for HTTP/1.1, 0 for HTTP/1.0
    // Each read header's value, trimmed, the last line of its name winning but for the lists
    // that join every line; NULL when absent (or when joining lines ran out of memory). Values
    // point into the parsed buffer, which must outlive the record, or into joined.
    const char* hdr[H_FIELDS];
    char* joined[H_FIELDS];  // owned: the joins of a list that came in several lines
    int body_announced;  // 1: a Content-Length other than 0, or a Transfer-Encoding
    int conn_last;       // 1: the connection's last request (set by the connection, not parsed)
    // Set by the connection, not parsed: the body it read after the head (NULL: none was read,
    // whatever the head announced), the address the request came in on as a URL's host and
    // port join it ("" when the connection was not asked for it), and the one it came from.
    const char* body;
    size_t body_n;
    char local[LOCAL_AUTHORITY_BYTES];
    char peer[LOCAL_AUTHORITY_BYTES];  // the address it came from as text, no port ("": not asked)
};

// Offset of the first CR LF CR LF that starts in b[from, n), or -1.
long head_find_end(const char* b, size_t from, size_t n);
// Offset of the first line break in b[from, n) that is not CR LF: an LF without a CR before it
// (b[from - 1] read when from > 0), or a CR with another byte after it; -1 for none (a CR at
// n - 1 waits for its next byte).
long head_bare_break(const char* b, size_t from, size_t n);
// Parses a complete head held in buf (terminated at len, the CR LF CR LF cut off). 1 with *r
// filled, -1 with *bad 400 or 505: 400 also for a bare CR or LF, a line without a colon, a
// blank before a header's colon, a folded line, a second Host, Content-Length or
// Transfer-Encoding line, and HTTP/1.1 without Host. Writes over separators in buf, and r's
// header values point into it. *r always needs req_free.
int parse_head(char* buf, size_t len, http_req* r, int* bad);
void req_free(http_req* r);
// For a head whose n bytes were copied from from to to: the header values that pointed into
// them point at the same bytes of the copy.
void req_rebase(http_req* r, const char* from, size_t n, const char* to);
// 1 when the Accept value (NULL for none) names text/html: a browser's navigation, which gets
// a page where other clients get a text.
int accept_names_html(const char* accept);
// 1 when the comma-separated list (a Connection value, say) holds token, ASCII case ignored.
int token_list_has(const char* list, const char* token);
// 1 when the If-None-Match list holds "*" or a tag equal to tag under the weak comparison
// (a W/ prefix on either side ignored); tag is quoted, as sent.
int etag_list_has(const char* list, const char* tag);
// 1 when the If-Range value v allows the range: the strong tag itself, or exactly the
// Last-Modified text sent with the file.
int if_range_holds(const char* v, const char* tag, const char* last_modified);

// The next cookie named name (bytes compared exactly) in a Cookie value, from *at on: 1 with
// its value (surrounding quotes cut off, percent-decoded, '+' kept) in out, *out_len bytes,
// and *at moved past it; 0 when no more follow. A value that does not decode or fit is passed
// over. Start with *at the header's value (NULL: none).
int cookie_next(const char** at, const char* name, char* out, size_t outn, size_t* out_len);

#endif  // TOVLS_HTTP_PARSE_H
