// response: an answer as data, decided before a byte is sent: its head, then a body held in
// memory or a file with an offset and a length, and whether the connection closes after it.
// One head builder makes every status's head.
#ifndef TOVLS_RESPONSE_H
#define TOVLS_RESPONSE_H

#include "plat.h"
#include "text.h"
#include <cstddef>

#define SERVER_TOKEN "quenrith-tovls/" TOVLS_VERSION_TEXT
#define ANSWER_HEAD_BYTES 2048     // every head fits: its variable parts are bounded
#define ANSWER_TAIL_BYTES 1024     // lines any head of one answer carries, terminator included

// What a head says, in the order the lines go out.
struct head_spec {
    int code;
    const char* reason;
    const char* ctype;        // Content-Type, or NULL for none
    long long length;         // Content-Length
    int type_first;           // 1: Content-Type before Content-Length (file answers)
    int ranged;               // 1: Content-Range: bytes first-last/size
    long long first, last, size;
    int dated;                // 1: Last-Modified: mtime
    long long mtime;          // seconds since 1970 UTC, written as a number
    const char* etag;         // ETag: the tag, quotes included, or NULL for none
    const char* extra;        // whole header lines, CR LF each, or NULL
    const char* tail;         // more whole lines after extra (the answer's own), or NULL
    int keep;                 // 1: Connection: keep-alive, else close
};

// The head h describes, blank line included, into out (outn bytes, not terminated): its
// length, or 0 when it does not fit. A 204 head has no Content-Length.
size_t head_build(char* out, size_t outn, const head_spec* h);

// A body made in pieces as the socket takes them: read writes up to cap bytes into buf and
// gives their count (0: it has no more, which ends the answer short); close releases st.
struct body_source {
    size_t (*read)(void* st, char* buf, size_t cap);
    void (*close)(void* st);
    void* st;
};

struct answer {
    char head[ANSWER_HEAD_BYTES];
    size_t head_n;
    const char* body;      // bytes sent after the head: static text or page.s; NULL for none
    size_t body_n;
    sbuf page;             // owned page text the body may point into
    plat_file* file;       // owned; the body is read from it when set
    long long file_off;    // the next byte of the file to send
    long long file_left;   // file bytes still to send
    int close_after;       // 1: the connection closes once the answer is sent
    size_t sent;           // bytes of the head and the in-memory body already written
    int file_by_copy;      // 1 once the kernel refused to send this file itself
    char tail[ANSWER_TAIL_BYTES];  // lines added before the head is made (answer_add_lines)
    size_t tail_n;                 // their length; the text is terminated while it is not 0
    body_source src;       // owned; the body is made in pieces when src.read is set
    long long src_left;    // bytes the source still owes
    char* piece;           // the piece being sent (allocated on first need), piece_n bytes
    size_t piece_n;
    size_t piece_off;      // bytes of the piece already sent
};

void answer_init(answer* a);               // an empty answer holding nothing
void answer_free(answer* a);               // releases the page and the file; back to empty

// Lines (whole, CR LF each) that the head of a, whatever its status, carries before its
// Connection line, the 500 that may replace it included: added before an answer_* call makes
// the head. 0, or -1 (nothing added) when they do not fit beside the lines already added.
int answer_add_lines(answer* a, const char* lines, size_t n);
// The cross-origin lines: origin ("*" or one origin) may read the answer and see its length,
// range, ranges and tag headers.
int answer_cors(answer* a, const char* origin);
// A head with an in-memory body of bn bytes at body (not owned; it must outlive the send).
// A HEAD answer (head_only) announces the length and sends no body.
void answer_simple(answer* a, int code, const char* reason, const char* ctype,
                   const char* body, size_t bn, const char* extra, int head_only, int keep);
// The same with a text/plain body, a C string.
void answer_text(answer* a, int code, const char* reason, const char* text, int head_only,
                 int keep);
// 200 with the page taken over (page is left empty); a page that lost a piece to a refused
// allocation becomes the 500 answer instead.
void answer_page(answer* a, sbuf* page, const char* ctype, int head_only, int keep);
// 200 with a body of length bytes that src makes in pieces (taken over; closed at once for a
// HEAD answer or when the head cannot be made).
void answer_stream(answer* a, const char* ctype, long long length, body_source src,
                   int head_only, int keep);
// The answer when a head or page could not be made whole: a fixed text, then the close.
void answer_500(answer* a, int head_only);
// The file f (taken over) named name, of size bytes, as the Range value asks: 200 whole, 206
// one range, 416 when it cannot be satisfied (f is then released). etag (or NULL) is the
// file's entity tag, sent after Last-Modified.
void answer_file(answer* a, const char* range, const char* name, plat_file* f, long long size,
                 long long mtime, const char* etag, int head_only, int keep);
// 304 for a file the client holds already: its validators, no body.
void answer_not_modified(answer* a, long long size, long long mtime, const char* etag, int keep);

#endif  // TOVLS_RESPONSE_H
