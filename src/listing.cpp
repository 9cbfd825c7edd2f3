// listing: the forms of a folder's listing, made from the folder reader's entries: the HTML
// page, whole or in pieces as a socket takes them, and the pages of the JSON form, each
// examining only the entries it shows. Leans on dirread for the entries and text for the
// builder, escaping and dates.
#include "listing.h"
#include "../include/tovls.h"  // the result codes
#include "dirread.h"
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// The pieces of the pages

static const char HTML_HEAD_1[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
static const char HTML_TITLE[] = "  <title>Index of ";
static const char HTML_HEAD_2[] =
    "</title>\n  <style>\n"
    "    body { font-family: \"Segoe UI\", sans-serif; font-size: 14px; }\n"
    "    #index { border-collapse: collapse; }\n"
    "    #index th, #index td { padding: 3px 10px; text-align: left; }\n"
    "    #index td.length, #index td.modified { text-align: right; }\n"
    "    a { color: #1ba1e2; text-decoration: none; }\n"
    "  </style>\n</head>\n<body>\n  <section id=\"main\">\n    <header><h1>Index of ";
static const char HTML_HEAD_3[] =
    "</h1></header>\n    <table id=\"index\">\n    <thead>\n"
    "      <tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th>"
    "<th abbr=\"Modified\">Last Modified</th></tr>\n    </thead>\n    <tbody>\n";
static const char HTML_PARENT_ROW[] =
    "      <tr class=\"parent\">\n        <td class=\"name\"><a href=\"../\">../</a></td>\n"
    "        <td class=\"length\"></td>\n        <td class=\"modified\"></td>\n      </tr>\n";
static const char HTML_TABLE_END[] = "    </tbody>\n    </table>\n";
static const char HTML_TRUNCATED[] = "    <!-- listing truncated -->\n";
static const char HTML_TAIL[] = "  </section>\n</body>\n</html>\n";

// The display path "/root" or "/root/rel", HTML-escaped. Escaping works byte by byte, so the
// pieces are escaped one after the other and the whole path is never assembled.
static void put_display_path(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_html(b, rootname);
    if (relpath && *relpath) {
        sb_putc(b, '/');
        sb_html(b, relpath);
    }
}

// The folder's own address with its trailing slash, "/root/" or "/root/rel/", every name in it
// percent-encoded as the rows' links are.
static void put_folder_href(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_url_encode(b, rootname);
    sb_putc(b, '/');
    if (!relpath || !*relpath) return;
    for (const char* p = relpath; *p; ++p) {
        const char one[2] = {*p, 0};
        if (*p == '/') sb_putc(b, '/');
        else sb_url_encode(b, one);
    }
    sb_putc(b, '/');
}

// The size with a ',' before every group of three digits counted from the right.
static void put_grouped(sbuf* b, long long v) {
    char d[DEC_BYTES];
    const char* num = dec_digits(v, d);
    int k = (int)(d + DEC_BYTES - num);
    char out[48];
    size_t o = 0;
    for (int i = 0; i < k; ++i) {
        if (i > 0 && (k - i) % 3 == 0) out[o++] = ',';
        out[o++] = num[i];
    }
    sb_putn(b, out, o);
}

void put_html_head(sbuf* b, const char* rootname, const char* relpath, int with_base) {
    sb_puts(b, HTML_HEAD_1);
    if (with_base) {
        sb_puts(b, "  <base href=\"");
        put_folder_href(b, rootname, relpath);
        sb_puts(b, "\">\n");
    }
    sb_puts(b, HTML_TITLE);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_2);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_3);
    if (relpath && relpath[strspn(relpath, "/")]) sb_puts(b, HTML_PARENT_ROW);
}

void put_html_row(sbuf* b, const tovls_dent* x) {
    sb_puts(b, x->is_dir ? "      <tr class=\"directory\">\n        <td class=\"name\"><a href=\"./"
                         : "      <tr class=\"file\">\n        <td class=\"name\"><a href=\"./");
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? "/\">" : "\">");
    sb_html(b, x->name);
    if (x->is_dir) {
        sb_puts(b, "/</a></td>\n        <td class=\"length\"></td>\n");
    } else {
        sb_puts(b, "</a></td>\n        <td class=\"length\">");
        put_grouped(b, x->size);
        sb_puts(b, "</td>\n");
    }
    char when[DATE_CELL_BYTES];
    date_cell(x->mtime, when);
    sb_puts(b, "        <td class=\"modified\">");
    sb_puts(b, when);
    sb_puts(b, "</td>\n      </tr>\n");
}

void put_html_tail(sbuf* b, int truncated) {
    sb_puts(b, HTML_TABLE_END);
    if (truncated) sb_puts(b, HTML_TRUNCATED);
    sb_puts(b, HTML_TAIL);
}

void page_window(int n, int offset, int limit, int* start, int* end) {
    *start = offset > 0 ? offset : 0;
    *end = n;
    if (*start < n) {
        int want = (limit >= 1 && limit <= JSON_PAGE_MAX_ITEMS) ? limit : JSON_PAGE_MAX_ITEMS;
        if (n - *start > want) *end = *start + want;
    } else {
        *start = n;
    }
}

void put_json_head(sbuf* b) { sb_puts(b, "{\"items\":["); }

void put_json_item(sbuf* b, const tovls_dent* x, int first) {
    sb_puts(b, first ? "{\"name\":\"" : ",{\"name\":\"");
    sb_json_str(b, x->name);
    if (x->is_dir) {
        sb_printf(b, "\",\"kind\":\"dir\",\"mtime_unix\":%lld,\"href\":\"", x->mtime);
    } else {
        sb_printf(b, "\",\"kind\":\"file\",\"size\":%lld,\"mtime_unix\":%lld,\"href\":\"",
                  x->size, x->mtime);
    }
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? "/\"}" : "\"}");
}

void put_json_tail(sbuf* b, int end, int n, int truncated) {
    sb_puts(b, "],\"next\":");
    if (end < n)
        sb_printf(b, "\"%d\"", end);
    else
        sb_puts(b, "null");
    if (truncated) sb_puts(b, ",\"truncated\":true");
    sb_puts(b, "}");
}

// Entry i of l as a row, examined now; -1 when it is left out (see dir_examine).
static int row_of(const dir_listing* l, int i, tovls_dent* t) {
    t->name = l->ent[i].name;
    t->is_dir = l->ent[i].is_dir;
    return dir_examine(l, i, &t->size, &t->mtime);
}

// ---------------------------------------------------------------------------------------
// Whole pages

int render_json_page(sbuf* b, const char* dirpath, int offset, int limit) {
    dir_listing l;
    int rc = dir_open_page(dirpath, 1, &l, b);
    if (rc != 1) return rc;
    int start, end;
    page_window(l.n, offset, limit, &start, &end);
    put_json_head(b);
    bool first = true;
    for (int i = start; i < end; ++i) {
        // An entry that vanished or cannot be examined since the names were read is left out
        // of its page; the cursors stay positions in the names.
        tovls_dent t;
        if (row_of(&l, i, &t) != 0) continue;
        put_json_item(b, &t, first);
        first = false;
    }
    put_json_tail(b, end, l.n, l.truncated);
    dir_close(&l);
    return 0;
}

int render_html_page(sbuf* b, const char* dirpath, const char* rootname, const char* relpath,
                     int with_base) {
    dir_listing l;
    int rc = dir_open_page(dirpath, 0, &l, b);
    if (rc != 1) return rc;
    put_html_head(b, rootname, relpath, with_base);
    for (int i = 0; i < l.n; ++i) {
        tovls_dent t;
        if (row_of(&l, i, &t) == 0) put_html_row(b, &t);
    }
    put_html_tail(b, l.truncated);
    dir_close(&l);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The HTML page in pieces
//
// The entries are read and ordered, every one examined once into a compact record, and the
// page's length worked out row by row; then the pieces are made from those same records as
// the socket takes them, so the page is never held whole and its bytes match the length.

struct row_stat {
    long long size;   // -1 for a folder
    long long mtime;
    int listed;       // 0: vanished or unexaminable since the names were read
};

struct html_stream {
    dir_listing list; // the folder itself let go once every entry was examined
    row_stat* rows;
    char* rootname;
    char* relpath;
    int with_base;    // 1: the page of the address without its slash
    int phase;        // 0 the head, 1 the rows, 2 the tail, 3 done
    int next_row;
    sbuf piece;       // the piece being handed out
    size_t piece_at;  // bytes of it already handed out
};

static void put_stream_row(sbuf* b, const html_stream* h, int i) {
    tovls_dent t;
    t.name = h->list.ent[i].name;
    t.is_dir = h->list.ent[i].is_dir;
    t.size = h->rows[i].size;
    t.mtime = h->rows[i].mtime;
    put_html_row(b, &t);
}

// Makes the next piece into h->piece; false when the page is done or memory ran out, which
// ends it: a piece not made whole is never handed out, so the page stops short of its length.
static bool next_piece(html_stream* h) {
    sb_free(&h->piece);
    h->piece_at = 0;
    if (h->phase == 0) {
        put_html_head(&h->piece, h->rootname, h->relpath, h->with_base);
        h->phase = 1;
    } else if (h->phase == 1) {
        // Rows until the piece holds a good handful of bytes.
        while (h->next_row < h->list.n && h->piece.n < 32768) {
            if (h->rows[h->next_row].listed) put_stream_row(&h->piece, h, h->next_row);
            h->next_row += 1;
        }
        if (h->next_row >= h->list.n) h->phase = 2;
        if (h->piece.n == 0 && !h->piece.failed) return next_piece(h);  // all rows unlisted
    } else if (h->phase == 2) {
        put_html_tail(&h->piece, h->list.truncated);
        h->phase = 3;
    } else {
        return false;
    }
    if (!h->piece.failed) return true;
    sb_free(&h->piece);
    h->phase = 3;
    return false;
}

size_t html_stream_read(void* st, char* buf, size_t cap) {
    html_stream* h = static_cast<html_stream*>(st);
    size_t out = 0;
    while (out < cap) {
        if (h->piece_at == h->piece.n && !next_piece(h)) break;
        size_t k = h->piece.n - h->piece_at;
        if (k > cap - out) k = cap - out;
        memcpy(buf + out, sb_str(&h->piece) + h->piece_at, k);
        h->piece_at += k;
        out += k;
    }
    return out;
}

void html_stream_close(void* st) {
    html_stream* h = static_cast<html_stream*>(st);
    if (!h) return;
    dir_close(&h->list);
    free(h->rows);
    free(h->rootname);
    free(h->relpath);
    sb_free(&h->piece);
    free(h);
}

int html_stream_open(const char* dirpath, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length) {
    *out = nullptr;
    *length = 0;
    dir_listing l;
    int rc = dir_open(dirpath, 0, &l);
    if (rc != 0) return rc;
    html_stream* h = static_cast<html_stream*>(calloc(1, sizeof(html_stream)));
    if (!h) {
        dir_close(&l);
        return TOVLS_ENOMEM;
    }
    h->list = l;
    sb_init(&h->piece);
    h->rootname = x_strdup(rootname ? rootname : "");
    h->relpath = x_strdup(relpath ? relpath : "");
    h->with_base = with_base;
    h->rows = static_cast<row_stat*>(calloc((size_t)(l.n ? l.n : 1), sizeof(row_stat)));
    if (!h->rootname || !h->relpath || !h->rows) {
        html_stream_close(h);
        return TOVLS_ENOMEM;
    }
    // Every entry examined once; the length counted from the same records the rows are made of.
    // A piece that could not be made whole would count short, so any refusal fails the page.
    sbuf scratch;
    sb_init(&scratch);
    put_html_head(&scratch, h->rootname, h->relpath, h->with_base);
    long long total = (long long)scratch.n;
    bool failed = scratch.failed != 0;
    for (int i = 0; i < l.n && !failed; ++i) {
        row_stat* r = &h->rows[i];
        if (dir_examine(&h->list, i, &r->size, &r->mtime) != 0) continue;
        r->listed = 1;
        sb_free(&scratch);
        put_stream_row(&scratch, h, i);
        total += (long long)scratch.n;
        failed = scratch.failed != 0;
    }
    dir_close_folder(&h->list);
    sb_free(&scratch);
    put_html_tail(&scratch, l.truncated);
    total += (long long)scratch.n;
    failed = failed || scratch.failed;
    sb_free(&scratch);
    if (failed) {
        html_stream_close(h);
        return TOVLS_ENOMEM;
    }
    *out = h;
    *length = total;
    return 0;
}
