// response: answer records and the one head builder. An answer is filled in by the makers
// without touching a socket; the writer (writer) then sends its head and pieces. Leans on text
// for digits and the date, mime for the media type, http_range for the Range grammar, config
// for the cross-origin lines and plat_fs for the files an answer holds.
#include "response.h"
#include "config.h"
#include "dates.h"
#include "http_range.h"
#include "mime.h"
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

struct status_text {
    int code;
    const char* reason;
};

static const status_text STATUSES[] = {
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

const char* status_reason(int code) {
    for (const status_text& s : STATUSES)
        if (s.code == code) return s.reason;
    return "Unknown";
}

// ---------------------------------------------------------------------------------------
// The head

// What a head says, in the order the lines go out.
struct head_spec {
    int code;
    const char* ctype;        // Content-Type, or NULL for none
    long long length;         // Content-Length
    int type_first;           // 1: Content-Type before Content-Length (file answers)
    int ranged;               // 1: Content-Range: bytes first-last/size
    long long first, last, size;
    int dated;                // 1: Last-Modified: mtime
    long long mtime;          // seconds since 1970 UTC, written as an HTTP date
    const char* etag;         // ETag: the tag, quotes included, or NULL for none
    const char* extra;        // whole header lines, CR LF each, or NULL
};

// A head in a fixed block: pieces are appended while they fit, and one that does not marks
// the whole head as failed.
struct head_out {
    char* p;
    size_t n;
    size_t cap;
    bool failed;
};

static void put(head_out* o, const char* s, size_t n) {
    if (o->failed || n > o->cap - o->n) {
        o->failed = true;
        return;
    }
    memcpy(o->p + o->n, s, n);
    o->n += n;
}

static void put_str(head_out* o, const char* s) {
    if (s) put(o, s, strlen(s));
}

static void put_dec(head_out* o, long long v) {
    char d[DEC_BYTES];
    const char* p = dec_digits(v, d);
    put(o, p, (size_t)(d + DEC_BYTES - p));
}

#define PUT_LIT(o, lit) put((o), (lit), sizeof(lit) - 1)

static void put_type(head_out* o, const char* ctype) {
    if (!ctype) return;
    PUT_LIT(o, "Content-Type: ");
    put_str(o, ctype);
    PUT_LIT(o, "\r\n");
}

// The lines every answer carries while cors_origin is set: that origin ("*" or one origin) may
// read the answer and see its length, range, ranges and tag headers.
static void put_cors(head_out* o) {
    char origin[CORS_ORIGIN_BYTES];
    if (cfg_cors_origin(origin, sizeof origin) == 0) return;
    PUT_LIT(o, "Access-Control-Allow-Origin: ");
    put_str(o, origin);
    PUT_LIT(o, "\r\nAccess-Control-Expose-Headers: Content-Length, Content-Range, "
               "Accept-Ranges, ETag\r\n");
}

// The head h describes, then the lines every answer carries and a's own lines, blank line
// included, into a->head; false (a left without a head) when it does not fit.
static bool set_head(answer* a, const head_spec* h) {
    head_out o = {a->head, 0, sizeof a->head, false};
    PUT_LIT(&o, "HTTP/1.1 ");
    put_dec(&o, h->code);
    PUT_LIT(&o, " ");
    put_str(&o, status_reason(h->code));
    PUT_LIT(&o, "\r\nSERVER: " SERVER_TOKEN "\r\nDATE: ");
    put_str(&o, date_now());
    PUT_LIT(&o, "\r\n");
    if (h->type_first) put_type(&o, h->ctype);
    if (h->code != 204) {  // no content: no length either
        PUT_LIT(&o, "Content-Length: ");
        put_dec(&o, h->length);
        PUT_LIT(&o, "\r\n");
    }
    if (!h->type_first) put_type(&o, h->ctype);
    PUT_LIT(&o, "Accept-Ranges: bytes\r\n");
    PUT_LIT(&o, "X-Content-Type-Options: nosniff\r\n");  // a body is only what its type says
    if (h->ranged) {
        PUT_LIT(&o, "Content-Range: bytes ");
        put_dec(&o, h->first);
        PUT_LIT(&o, "-");
        put_dec(&o, h->last);
        PUT_LIT(&o, "/");
        put_dec(&o, h->size);
        PUT_LIT(&o, "\r\n");
    }
    if (h->dated) {
        PUT_LIT(&o, "Last-Modified: ");
        put_str(&o, date_of_kept(h->mtime));
        PUT_LIT(&o, "\r\n");
    }
    if (h->etag) {
        PUT_LIT(&o, "ETag: ");
        put_str(&o, h->etag);
        PUT_LIT(&o, "\r\n");
    }
    put_str(&o, h->extra);
    put_cors(&o);
    put(&o, a->lines, a->lines_n);
    if (a->keep)
        PUT_LIT(&o, "Connection: keep-alive\r\n\r\n");
    else
        PUT_LIT(&o, "Connection: close\r\n\r\n");
    a->head_n = o.failed ? 0 : o.n;
    return !o.failed;
}

static head_spec spec_of(int code, const char* ctype, long long length, const char* extra) {
    head_spec h;
    memset(&h, 0, sizeof h);
    h.code = code;
    h.ctype = ctype;
    h.length = length;
    h.extra = extra;
    return h;
}

// ---------------------------------------------------------------------------------------
// Answer records

static void piece_free(body_piece* p) {
    free(p->own);
    plat_fclose(p->file);
    if (p->src.close) p->src.close(p->src.st);
    free(p->made);
}

// A new piece at the end of a's list, all of it empty; NULL when the list cannot grow. The
// first piece is the record's own, so every maker's one piece is always had.
static body_piece* piece_add(answer* a, piece_kind kind, long long length) {
    if (a->pieces == a->piece_cap) {
        int cap = a->piece_cap * 4;
        if (cap > INT_MAX / (int)sizeof(body_piece)) return nullptr;
        body_piece* grown;
        if (a->piece == &a->first) {
            grown = static_cast<body_piece*>(malloc(sizeof(body_piece) * (size_t)cap));
            if (grown) grown[0] = a->first;
        } else {
            grown = static_cast<body_piece*>(realloc(a->piece, sizeof(body_piece) * (size_t)cap));
        }
        if (!grown) return nullptr;
        a->piece = grown;
        a->piece_cap = cap;
    }
    body_piece* p = &a->piece[a->pieces++];
    memset(p, 0, sizeof *p);
    p->kind = kind;
    p->left = length;
    return p;
}

void answer_init(answer* a, int head_only, int keep) {
    a->head_n = 0;
    a->head_sent = 0;
    a->piece = &a->first;
    a->pieces = 0;
    a->piece_cap = 1;
    a->cur = 0;
    a->head_only = head_only;
    a->pending = 0;
    a->again = 0;
    a->ticket = 0;
    a->keep = keep;
    a->by_copy = 0;
    a->sent = 0;
    a->lines_n = 0;
}

void answer_free(answer* a) {
    for (int i = 0; i < a->pieces; ++i) piece_free(&a->piece[i]);
    if (a->piece != &a->first) free(a->piece);
    answer_init(a, a->head_only, a->keep);
}

int answer_add_lines(answer* a, const char* lines, size_t n) {
    if (n > sizeof a->lines - a->lines_n) return -1;
    memcpy(a->lines + a->lines_n, lines, n);
    a->lines_n += n;
    return 0;
}

void answer_500(answer* a) {
    static const char BODY[] = "error\n";
    for (int i = 0; i < a->pieces; ++i) piece_free(&a->piece[i]);
    a->pieces = 0;
    a->keep = 0;
    head_spec h = spec_of(500, "text/plain", sizeof BODY - 1, nullptr);
    set_head(a, &h);  // fixed pieces, one date and lines that fitted a head: it always fits
    if (!a->head_only) piece_add(a, PIECE_MEM, sizeof BODY - 1)->mem = BODY;
}

void answer_simple(answer* a, int code, const char* ctype, const char* body, size_t bn,
                   const char* extra) {
    head_spec h = spec_of(code, ctype, (long long)bn, extra);
    if (!set_head(a, &h)) return answer_500(a);
    if (!a->head_only && bn > 0 && body) piece_add(a, PIECE_MEM, (long long)bn)->mem = body;
}

void answer_text(answer* a, int code, const char* text) {
    answer_simple(a, code, "text/plain", text, strlen(text), nullptr);
}

void answer_stream(answer* a, const char* ctype, long long length, body_source src) {
    head_spec h = spec_of(200, ctype, length, nullptr);
    bool made = set_head(a, &h);
    if (!made || a->head_only || length <= 0) {
        if (src.close) src.close(src.st);  // nothing of it is sent
        if (!made) answer_500(a);
        return;
    }
    piece_add(a, PIECE_SOURCE, length)->src = src;
}

void answer_page(answer* a, sbuf* page, const char* ctype) {
    answer_page_status(a, 200, page, ctype, nullptr);
}

void answer_page_status(answer* a, int code, sbuf* page, const char* ctype, const char* extra) {
    if (page->failed) {
        sb_free(page);
        return answer_500(a);
    }
    answer_simple(a, code, ctype, sb_str(page), page->n, extra);
    if (a->pieces == 1 && a->piece[0].mem == page->s) {
        a->piece[0].own = page->s;  // the piece owns the page's block now
        sb_init(page);
    }
    sb_free(page);
}

void answer_not_modified(answer* a, long long size, long long mtime, const char* etag) {
    // The length a 200 would announce, as a client may compare it; no body follows.
    head_spec h = spec_of(304, nullptr, size, nullptr);
    h.dated = 1;
    h.mtime = mtime;
    h.etag = etag;
    if (!set_head(a, &h)) answer_500(a);
}

int answer_add_mem(answer* a, const char* mem, size_t n, char* own) {
    body_piece* p = a->head_only ? nullptr : piece_add(a, PIECE_MEM, (long long)n);
    if (!p) {
        free(own);
        return a->head_only ? 0 : -1;
    }
    p->mem = mem;
    p->own = own;
    return 0;
}

int answer_add_file(answer* a, plat_file* f, long long off, long long n) {
    body_piece* p = a->head_only ? nullptr : piece_add(a, PIECE_FILE, n);
    if (!p) {
        plat_fclose(f);
        return a->head_only ? 0 : -1;
    }
    p->file = f;
    p->at = off;
    return 0;
}

// 416 for a body of size bytes no byte of which the Range value asks.
static void answer_unsatisfiable(answer* a, long long size) {
    char cr[64] = "Content-Range: bytes */";
    char d[DEC_BYTES];
    const char* p = dec_digits(size, d);
    size_t at = strlen(cr);
    size_t k = (size_t)(d + DEC_BYTES - p);
    memcpy(cr + at, p, k);
    memcpy(cr + at + k, "\r\n", 3);
    answer_simple(a, 416, "text/plain", nullptr, 0, cr);
}

// 1 for the types a browser opens in its media viewer: audio, video and the HLS playlist. That
// viewer fetches the file again from the document's origin, in CORS mode; a sandboxed document's
// origin is opaque, so the fetch is refused and nothing plays. No script runs in it, and nosniff
// keeps the type from being taken for a page, so these alone go without the sandbox.
static bool opens_in_media_viewer(const char* type) {
    return strncmp(type, "audio/", 6) == 0 || strncmp(type, "video/", 6) == 0 ||
           strcmp(type, "application/vnd.apple.mpegurl") == 0;
}

// The boundary between the parts of one answer: "tovls" and 16 hex digits mixed from the
// file's size and time and a count of such answers, so two answers seldom share one. A
// delimiter line begins "--" where every line of a part's header begins "Content-": no header
// line can be taken for one.
#define PART_BOUNDARY_BYTES 22  // terminator included
static void part_boundary(char (&out)[PART_BOUNDARY_BYTES], long long size, long long mtime) {
    static std::atomic<unsigned long long> answers{0};
    unsigned long long x = ((unsigned long long)size * 0x9E3779B97F4A7C15ull) ^
                           (unsigned long long)mtime ^ (answers.fetch_add(1) << 32);
    x ^= x >> 31;  // a 64-bit mix, so that near values give unlike tokens
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    memcpy(out, "tovls", 5);
    for (int i = 0; i < 16; ++i) out[5 + i] = "0123456789abcdef"[(x >> (60 - 4 * i)) & 15];
    out[21] = 0;
}

// The n ranges r (2..RANGE_PARTS_MAX, sorted, apart) of the file held (which stays held's: each
// part takes a holder of its own) as one multipart/byteranges body (RFC 9110 §14.6), with the
// head h says but for its type and length. The parts' headers, the closing delimiter and so
// the length are made first: the body is never sent in chunks.
static void answer_parts(answer* a, head_spec* h, file_scope* held, const byte_range* r, int n) {
    char boundary[PART_BOUNDARY_BYTES];
    part_boundary(boundary, h->size, h->mtime);
    sbuf_scope heads;  // every part's header, then the closing delimiter, in one block
    sbuf* b = &heads.b;
    size_t at[RANGE_PARTS_MAX + 2];  // where each part's header begins, the end last
    long long length = 0;
    for (int i = 0; i < n; ++i) {
        at[i] = b->n;
        sb_puts(b, i ? "\r\n--" : "--");  // the line break before a delimiter belongs to it
        sb_puts(b, boundary);
        sb_puts(b, "\r\nContent-Type: ");
        sb_puts(b, h->ctype);
        sb_puts(b, "\r\nContent-Range: bytes ");
        sb_put_dec(b, r[i].first);
        sb_putc(b, '-');
        sb_put_dec(b, r[i].last);
        sb_putc(b, '/');
        sb_put_dec(b, h->size);
        sb_puts(b, "\r\n\r\n");
        length += r[i].last - r[i].first + 1;
    }
    at[n] = b->n;
    sb_puts(b, "\r\n--");
    sb_puts(b, boundary);
    sb_puts(b, "--\r\n");
    at[n + 1] = b->n;
    if (b->failed) return answer_500(a);
    static const char MULTIPART[] = "multipart/byteranges; boundary=";
    char ctype[sizeof MULTIPART + PART_BOUNDARY_BYTES];
    memcpy(ctype, MULTIPART, sizeof MULTIPART - 1);
    memcpy(ctype + sizeof MULTIPART - 1, boundary, sizeof boundary);
    h->ctype = ctype;
    h->length = length + (long long)b->n;
    h->ranged = 0;  // each part says its own range
    if (!set_head(a, h)) return answer_500(a);
    if (a->head_only) return;  // nothing of it is sent
    char* block = b->s;
    for (int i = 0; i <= n; ++i) {
        body_piece* p = piece_add(a, PIECE_MEM, (long long)(at[i + 1] - at[i]));
        if (!p) return answer_500(a);
        p->mem = block + at[i];
        if (i == 0) {  // the first piece owns the block from now on
            p->own = block;
            sb_init(b);
        }
        if (i == n) break;
        p = piece_add(a, PIECE_FILE, r[i].last - r[i].first + 1);
        if (!p) return answer_500(a);
        p->file = plat_file_share(held->f);
        p->at = r[i].first;
    }
}

void answer_file(answer* a, const char* range, const char* name, plat_file* f, long long size,
                 long long mtime, const char* etag, const char* bytes) {
    file_scope held(f);  // let go unless a piece takes it
    byte_range r[RANGE_PARTS_MAX];
    int parts = range_list(range, size, r);
    if (parts < 0) return answer_unsatisfiable(a, size);  // malformed or past the end
    if (parts > RANGE_PARTS_MAX) parts = 0;  // too many to send as parts: the whole file
    int code = parts > 0 ? 206 : 200;
    long long first = parts > 0 ? r[0].first : 0;
    long long last = parts > 0 ? r[0].last : size - 1;
    if (size <= 0) {
        first = 0;
        last = -1;
    }
    long long len = last - first + 1;
    const char* type = mime_of(name);
    // A file in a shared folder may come from anywhere, and a browser runs script from more types
    // than a page's (XML holding elements of a page's namespace): every document made of a file
    // runs without script, in an origin of its own, so it cannot read the listings, files or key
    // of this one. An <img> or a <video> is no document and loads as before.
    const char* sandbox =
        opens_in_media_viewer(type) ? nullptr : "Content-Security-Policy: sandbox\r\n";
    head_spec h = spec_of(code, type, len, sandbox);
    h.type_first = 1;
    h.ranged = code == 206;
    h.first = first;
    h.last = last;
    h.size = size;
    h.dated = 1;
    h.mtime = mtime;
    h.etag = etag;
    if (parts > 1) return answer_parts(a, &h, &held, r, parts);
    if (!set_head(a, &h)) return answer_500(a);
    if (a->head_only || len <= 0) return;  // nothing of it is sent
    char* own = bytes ? static_cast<char*>(malloc((size_t)len)) : nullptr;
    if (own) {  // a small file's bytes as read: no read of the file, the body beside the head
        memcpy(own, bytes + first, (size_t)len);
        body_piece* p = piece_add(a, PIECE_MEM, len);
        if (!p) {
            free(own);
            return answer_500(a);
        }
        p->mem = own;
        p->own = own;
        return;
    }
    body_piece* p = piece_add(a, PIECE_FILE, len);
    p->file = held.f;
    p->at = first;
    held.f = nullptr;
}

void answer_part(answer* a, plat_file* f, long long at, long long len, const char* ctype,
                 long long mtime, const char* etag) {
    file_scope held(f);
    head_spec h = spec_of(200, ctype, len, "Content-Security-Policy: sandbox\r\n");
    h.type_first = 1;
    h.dated = 1;
    h.mtime = mtime;
    h.etag = etag;
    if (!set_head(a, &h)) return answer_500(a);
    if (a->head_only || len <= 0) return;
    body_piece* p = piece_add(a, PIECE_FILE, len);
    p->file = held.f;
    p->at = at;
    held.f = nullptr;
}

void answer_source(answer* a, const char* range, const char* ctype, long long size,
                   const char* etag, const char* extra, body_source src,
                   void (*start)(void* st, long long first), const body_span* span) {
    long long first = 0, last = size - 1;
    int rr = range_parse(range, size, &first, &last, nullptr);
    if (rr < 0) {
        if (src.close) src.close(src.st);
        return answer_unsatisfiable(a, size);
    }
    if (rr == 1 && !start) rr = 0;  // a source that starts nowhere but at 0: the whole body
    if (rr != 1) {
        first = 0;
        last = size - 1;
    }
    long long len = last - first + 1;
    head_spec h = spec_of(rr == 1 ? 206 : 200, ctype, len, extra);
    h.ranged = rr == 1;
    h.first = first;
    h.last = last;
    h.size = size;
    h.etag = etag;
    bool made = set_head(a, &h);
    if (!made || a->head_only || len <= 0) {
        if (src.close) src.close(src.st);  // nothing of it is sent
        if (!made) answer_500(a);
        return;
    }
    if (rr == 1) start(src.st, first);
    body_piece* p = piece_add(a, PIECE_SOURCE, len);
    p->src = src;
    if (span) p->span = *span;
}
