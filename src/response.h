// response: an answer as data, decided before a byte is sent: its head and a list of body
// pieces (memory, a range of a file, or a source that makes bytes as they are taken), and
// whether the connection stays open after it. One builder makes every head, with the lines
// every answer carries; one writer (writer) sends every answer.
#ifndef TOVLS_RESPONSE_H
#define TOVLS_RESPONSE_H

#include "bounds.h"
#include "plat_fs.h"
#include "text.h"
#include <cstddef>

#define SERVER_TOKEN "quenrith-tovls/" TOVLS_VERSION_TEXT

// The reason phrase of a status this server sends ("OK", "Not Found", ...).
const char* status_reason(int code);

// A body made in pieces as the socket takes them: read writes up to cap bytes into buf and
// gives their count (0: it has no more, which ends the answer short); close releases st.
struct body_source {
    size_t (*read)(void* st, char* buf, size_t cap);
    void (*close)(void* st);
    void* st;
};

// What a source says of its next bytes before they are made, each time those made are all sent:
// SPAN_FILE, a range of an open file the source need not see (its descriptor, offset and
// length), which the writer hands to the kernel and reports through sent (only when kernel is
// 1: the kernel can send files); SPAN_MAKE, they come through read; SPAN_BUSY, the source did a
// bounded step of work towards them and has none yet, so the writer yields its turn and asks
// again in the next.
#define SPAN_MAKE 0
#define SPAN_FILE 1
#define SPAN_BUSY 2
struct body_span {
    int (*next)(void* st, int kernel, int* fd, long long* off, long long* n);
    void (*sent)(void* st, size_t n);
};

enum piece_kind {
    PIECE_MEM,     // bytes in memory: borrowed, or owned by the piece
    PIECE_FILE,    // a range of an open file
    PIECE_SOURCE,  // bytes a source makes
};

struct body_piece {
    piece_kind kind;
    const char* mem;     // PIECE_MEM: the bytes (into own, or text that outlives the answer)
    char* own;           // PIECE_MEM: a block freed with the answer, or NULL
    plat_file* file;     // PIECE_FILE: owned
    body_source src;     // PIECE_SOURCE: owned
    body_span span;      // PIECE_SOURCE: its file ranges for the kernel, or none
    char* made;          // PIECE_SOURCE: the bytes made and not yet sent (SOURCE_PIECE_BYTES)
    size_t made_n;       // ... their count
    long long at;        // the next byte to send: of mem or the file; of made for a source
    long long left;      // bytes not yet sent (a source: not yet made)
};

// An answer's record. Its list of pieces starts in the record itself (most answers have one
// piece or none) and moves to the heap when more are added, so a record is never copied.
struct answer {
    char head[ANSWER_HEAD_BYTES];
    size_t head_n;                    // 0 until the head is made
    size_t head_sent;
    body_piece* piece;                // the list: &first, or a heap block past one piece
    int pieces;
    int piece_cap;                    // pieces the list has room for
    body_piece first;                 // the list while it holds one piece at most
    int cur;                          // the piece being sent
    int head_only;                    // 1: a HEAD request's answer: the head and no body
    int pending;                      // 1: not known yet (NODE_PENDING): the request waits and
                                      //    is asked again once an answer arrived
    int again;                        // 1: not made yet, the work towards it goes on in the
                                      //    loop's next turn: the request is asked again then
    unsigned ticket;                  // with again: the request's place among the requests that
                                      //    wait for that work, given back when it is asked again
                                      //    (0 the first time)
    int keep;                         // 1: the connection stays open after this answer
    int wants_page;                   // 1: a browser's navigation asked, which gets its errors
                                      // as pages
    int by_copy;                      // 1 once the kernel refused to send a file of it itself
    long long sent;                   // bytes of it sent, head included
    char lines[ANSWER_LINES_BYTES];   // lines added before the head is made
    size_t lines_n;
};

// An empty answer holding nothing, for a request of the method HEAD (head_only 1) or not, after
// which the connection stays open (keep 1) or closes.
void answer_init(answer* a, int head_only, int keep);
void answer_free(answer* a);          // releases every piece; the answer is then empty

// Lines (whole, CR LF each) that the head of a, whatever its status, carries before its
// Connection line, the 500 that may replace it included: added before the head is made. 0, or
// -1 (nothing added) when they do not fit beside the lines already added.
int answer_add_lines(answer* a, const char* lines, size_t n);

// The makers. Each makes the head, with the cross-origin lines while cors_origin is set and the
// lines added, and the body's pieces; a HEAD answer announces the length and holds no body.
// A head that cannot be made becomes the 500 answer.

// code with bn bytes at body (borrowed: they must outlive the send) of type ctype (or none);
// extra is whole header lines (CR LF each) or NULL. With body NULL the head announces bn bytes
// and the body is added after it, piece by piece (answer_add_mem, answer_add_file).
void answer_simple(answer* a, int code, const char* ctype, const char* body, size_t bn,
                   const char* extra);
// The same with a text/plain body, a C string.
void answer_text(answer* a, int code, const char* text);
// 200 with the page taken over (page is left empty); a page that lost a piece to a refused
// allocation becomes the 500 answer instead.
void answer_page(answer* a, sbuf* page, const char* ctype);
// The same with the status code and extra (whole header lines, CR LF each, or NULL).
void answer_page_status(answer* a, int code, sbuf* page, const char* ctype, const char* extra);
// 200 with a body of length bytes that src makes in pieces (taken over; closed at once for a
// HEAD answer or when the head cannot be made).
void answer_stream(answer* a, const char* ctype, long long length, body_source src);
// A body of size bytes that src makes (taken over), as the Range value asks: 200 whole, 206
// one range (the first of a list: range_parse), for which start(src.st, first) is called before the first read, 416 when it
// cannot be satisfied; span (or NULL) says which of its bytes the kernel may send. etag (or
// NULL) is sent after the length; extra is whole header lines (CR LF each) or NULL.
void answer_source(answer* a, const char* range, const char* ctype, long long size,
                   const char* etag, const char* extra, body_source src,
                   void (*start)(void* st, long long first), const body_span* span);
// The answer when a head or page could not be made whole: a fixed text, then the close.
void answer_500(answer* a);
// The file f (taken over) named name, of size bytes, as the Range value asks (range_list): 200
// whole (also for more ranges than one answer sends as parts), 206 with one range, or with
// several as the parts of a multipart/byteranges body of a length known in advance, 416 when
// it cannot be satisfied (f is then released). etag (or NULL) is the file's entity tag, sent
// after Last-Modified. bytes (or NULL): the file's size bytes as read, the body of a whole
// file or one range then a copy of them, sent with the head, rather than read from f.
void answer_file(answer* a, const char* range, const char* name, plat_file* f, long long size,
                 long long mtime, const char* etag,
                 const char* bytes = nullptr);
// 200 with the bytes [at, at + len) of the file f (taken over) as a body of its own of type
// ctype (a picture a file holds, or a picture file), with validators of its own (etag quoted,
// or NULL) and the file's time; sandboxed as a file answer is.
void answer_part(answer* a, plat_file* f, long long at, long long len, const char* ctype,
                 long long mtime, const char* etag);
// 304 for a file the client holds already: its validators, no body.
void answer_not_modified(answer* a, long long size, long long mtime, const char* etag);

// Pieces added after the head is made, at the end of a's body, for a body in many parts; a
// HEAD answer takes none (and lets go of what it is given). 0, or -1 when memory is short: the
// piece is then not added and what it was to hold let go, so the answer must not be sent.
// n bytes at mem (borrowed: they must outlive the send, unless own, the block they lie in, is
// set: it is then freed with the answer).
int answer_add_mem(answer* a, const char* mem, size_t n, char* own);
// n bytes of f (taken over) from offset off.
int answer_add_file(answer* a, plat_file* f, long long off, long long n);

#endif  // TOVLS_RESPONSE_H
