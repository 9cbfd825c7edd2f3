// response: answer records and the head builder. Nothing here touches a socket: an answer is
// filled in, then a writer sends it. Leans on text for digits and the date, mime for the
// media type, http_range for the Range grammar, plat for the file an answer holds.
#include "response.h"
#include "http_range.h"
#include "mime.h"
#include <cstdlib>
#include <cstring>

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

size_t head_build(char* out, size_t outn, const head_spec* h) {
    head_out o = {out, 0, outn, false};
    PUT_LIT(&o, "HTTP/1.1 ");
    put_dec(&o, h->code);
    PUT_LIT(&o, " ");
    put_str(&o, h->reason);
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
        put_dec(&o, h->mtime);
        PUT_LIT(&o, "\r\n");
    }
    if (h->etag) {
        PUT_LIT(&o, "ETag: ");
        put_str(&o, h->etag);
        PUT_LIT(&o, "\r\n");
    }
    put_str(&o, h->extra);
    put_str(&o, h->tail);
    if (h->keep)
        PUT_LIT(&o, "Connection: keep-alive\r\n\r\n");
    else
        PUT_LIT(&o, "Connection: close\r\n\r\n");
    return o.failed ? 0 : o.n;
}

void answer_init(answer* a) {
    a->head_n = 0;
    a->body = nullptr;
    a->body_n = 0;
    sb_init(&a->page);
    a->file = nullptr;
    a->file_off = 0;
    a->file_left = 0;
    a->close_after = 0;
    a->sent = 0;
    a->file_by_copy = 0;
    a->tail_n = 0;
    a->src.read = nullptr;
    a->src.close = nullptr;
    a->src.st = nullptr;
    a->src_left = 0;
    a->piece = nullptr;
    a->piece_n = 0;
    a->piece_off = 0;
}

void answer_free(answer* a) {
    sb_free(&a->page);
    plat_fclose(a->file);
    if (a->src.close) a->src.close(a->src.st);
    free(a->piece);
    answer_init(a);
}

int answer_add_lines(answer* a, const char* lines, size_t n) {
    if (n >= sizeof a->tail - a->tail_n) return -1;
    memcpy(a->tail + a->tail_n, lines, n);
    a->tail_n += n;
    a->tail[a->tail_n] = 0;
    return 0;
}

int answer_cors(answer* a, const char* origin) {
    static const char ALLOW[] = "Access-Control-Allow-Origin: ";
    static const char EXPOSE[] =
        "\r\nAccess-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges, ETag\r\n";
    size_t on = strlen(origin);
    if (sizeof ALLOW - 1 + on + sizeof EXPOSE - 1 >= sizeof a->tail - a->tail_n) return -1;
    answer_add_lines(a, ALLOW, sizeof ALLOW - 1);
    answer_add_lines(a, origin, on);
    answer_add_lines(a, EXPOSE, sizeof EXPOSE - 1);
    return 0;
}

static head_spec spec_of(int code, const char* reason, const char* ctype, long long length,
                         const char* extra, int keep) {
    head_spec h;
    memset(&h, 0, sizeof h);
    h.code = code;
    h.reason = reason;
    h.ctype = ctype;
    h.length = length;
    h.extra = extra;
    h.keep = keep;
    return h;
}

// The head of spec h and the answer's own lines into a; false (a left untouched) when it
// does not fit.
static bool set_head(answer* a, const head_spec* h) {
    head_spec with = *h;
    with.tail = a->tail_n ? a->tail : nullptr;
    size_t n = head_build(a->head, sizeof a->head, &with);
    if (n == 0) return false;
    a->head_n = n;
    a->close_after = h->keep ? 0 : 1;
    return true;
}

void answer_500(answer* a, int head_only) {
    static const char BODY[] = "error\n";
    size_t tail_n = a->tail_n;
    answer_free(a);
    a->tail_n = tail_n;  // the added lines stay: answer_init clears the count, not the bytes
    head_spec h = spec_of(500, "Internal Server Error", "text/plain", sizeof BODY - 1, nullptr, 0);
    set_head(a, &h);  // fixed pieces and one date: it always fits
    a->body = head_only ? nullptr : BODY;
    a->body_n = head_only ? 0 : sizeof BODY - 1;
    a->close_after = 1;
}

void answer_simple(answer* a, int code, const char* reason, const char* ctype,
                   const char* body, size_t bn, const char* extra, int head_only, int keep) {
    head_spec h = spec_of(code, reason, ctype, (long long)bn, extra, keep);
    if (!set_head(a, &h)) {
        answer_500(a, head_only);
        return;
    }
    bool with_body = !head_only && bn > 0 && body;
    a->body = with_body ? body : nullptr;
    a->body_n = with_body ? bn : 0;
}

void answer_text(answer* a, int code, const char* reason, const char* text, int head_only,
                 int keep) {
    answer_simple(a, code, reason, "text/plain", text, strlen(text), nullptr, head_only, keep);
}

void answer_stream(answer* a, const char* ctype, long long length, body_source src,
                   int head_only, int keep) {
    head_spec h = spec_of(200, "OK", ctype, length, nullptr, keep);
    if (!set_head(a, &h)) {
        if (src.close) src.close(src.st);
        answer_500(a, head_only);
        return;
    }
    a->body = nullptr;
    a->body_n = 0;
    if (head_only || length <= 0) {
        if (src.close) src.close(src.st);  // nothing of it is sent
        return;
    }
    a->src = src;
    a->src_left = length;
}

void answer_page(answer* a, sbuf* page, const char* ctype, int head_only, int keep) {
    if (page->failed) {
        sb_free(page);
        answer_500(a, head_only);
        return;
    }
    sb_free(&a->page);
    a->page = *page;
    sb_init(page);
    answer_simple(a, 200, "OK", ctype, sb_str(&a->page), a->page.n, nullptr, head_only, keep);
}

void answer_not_modified(answer* a, long long size, long long mtime, const char* etag, int keep) {
    // The length a 200 would announce, as a client may compare it; no body follows.
    head_spec h = spec_of(304, "Not Modified", nullptr, size, nullptr, keep);
    h.dated = 1;
    h.mtime = mtime;
    h.etag = etag;
    if (!set_head(a, &h)) answer_500(a, 1);
}

void answer_file(answer* a, const char* range, const char* name, plat_file* f, long long size,
                 long long mtime, const char* etag, int head_only, int keep) {
    long long first = 0, last = 0;
    int partial = 0;
    int rr = range_parse(range, size, &first, &last, &partial);
    if (rr == 416 || rr < 0) {
        plat_fclose(f);
        char cr[64] = "Content-Range: bytes */";
        char d[DEC_BYTES];
        const char* p = dec_digits(size, d);
        size_t at = strlen(cr);
        size_t k = (size_t)(d + DEC_BYTES - p);
        memcpy(cr + at, p, k);
        memcpy(cr + at + k, "\r\n", 3);
        answer_simple(a, 416, "Range Not Satisfiable", "text/plain", nullptr, 0, cr, head_only,
                      keep);
        return;
    }
    int code = rr == 0 ? 206 : 200;
    if (rr != 0) {
        first = 0;
        last = size - 1;
    }
    if (size <= 0) {
        first = 0;
        last = -1;
    }
    long long len = last - first + 1;
    head_spec h = spec_of(code, code == 206 ? "Partial Content" : "OK", mime_of(name), len,
                          nullptr, keep);
    h.type_first = 1;
    h.ranged = code == 206;
    h.first = first;
    h.last = last;
    h.size = size;
    h.dated = 1;
    h.mtime = mtime;
    h.etag = etag;
    if (!set_head(a, &h)) {
        plat_fclose(f);
        answer_500(a, head_only);
        return;
    }
    if (head_only || len <= 0) {
        plat_fclose(f);  // nothing of it is sent
        return;
    }
    a->file = f;
    a->file_off = first;
    a->file_left = len;
}
