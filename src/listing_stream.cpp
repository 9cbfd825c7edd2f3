// listing_stream: the HTML page of a folder made in pieces as the socket takes them, never held
// whole, its length counted first from the same records its rows are made of. Leans on listing
// for the page's pieces and rows, dirread for the entries and their shared records, budget for
// what a page in pieces holds, and text for the builder.
#include "listing_stream.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "budget.h"
#include "codes.h"
#include <cstdlib>
#include <cstring>

// The entries are read and ordered, every one examined once into a compact record, and the
// page's length worked out row by row; then the pieces are made from those same records as
// the socket takes them, so the page is never held whole and its bytes match the length.
// Pages of one large folder share its kept names; every page in flight draws what it holds of
// its own (its records, its piece, the bytes the writer makes of it) from one budget.

#define STREAM_PIECE_BYTES 32768  // rows are added to a piece until it holds this much

struct html_stream {
    dir_listing list; // the folder itself let go once every entry was examined
    dir_stat* rows;          // its own records, for a filter's view; else NULL
    const dir_stat* shared;  // the records shared with the folder's other listings, by dir_index
    long long charged;  // what this page holds of its own, counted in the budget
    char* rootname;
    char* relpath;
    int with_base;    // 1: the page of the address without its slash
    list_query query; // q owned (a copy)
    int media;        // 1: Play all is offered
    int pictures;     // 1: the grid is offered
    int grid;         // 1: shown as the grid
    row_media* facts; // NULL, or by position what each file's row shows as known when it opened
    int phase;        // 0 the head, 1 the rows, 2 the tail, 3 done
    int next_row;
    sbuf piece;       // the piece being handed out
    size_t piece_at;  // bytes of it already handed out
};

// Entry i's record, as shown.
static const dir_stat* row_at(const html_stream* h, int i) {
    return h->shared ? &h->shared[dir_index(&h->list, i)] : &h->rows[i];
}

static tovls_dent dent_at(const html_stream* h, int i) {
    tovls_dent t;
    t.name = dir_ent(&h->list, i)->name;
    t.is_dir = dir_ent(&h->list, i)->is_dir;
    const dir_stat* r = row_at(h, i);
    t.size = r->size;
    t.mtime = r->mtime;
    return t;
}

static void put_stream_row(sbuf* b, const html_stream* h, int i) {
    tovls_dent t = dent_at(h, i);
    put_html_row(b, &t, h->facts ? &h->facts[i] : nullptr);
}

// Makes the next piece into h->piece; false when the page is done or memory ran out, which
// ends it: a piece not made whole is never handed out, so the page stops short of its length.
static bool next_piece(html_stream* h) {
    sb_free(&h->piece);
    h->piece_at = 0;
    if (h->phase == 0) {
        put_html_head(&h->piece, h->rootname, h->relpath, h->with_base, &h->query, h->media,
                      h->pictures, h->grid);
        h->phase = 1;
    } else if (h->phase == 1) {
        // Rows until the piece holds a good handful of bytes.
        while (h->next_row < h->list.n && h->piece.n < STREAM_PIECE_BYTES) {
            if (row_at(h, h->next_row)->listed) put_stream_row(&h->piece, h, h->next_row);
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
    return sb_pieces_read(&h->piece, &h->piece_at, buf, cap,
                          [](void* x) { return next_piece(static_cast<html_stream*>(x)); }, h);
}

void html_stream_close(void* st) {
    html_stream* h = static_cast<html_stream*>(st);
    if (!h) return;
    if (h->facts)  // by position in the list, before the list lets go of its entries
        for (int i = 0; i < h->list.n; ++i) row_media_free(&h->facts[i]);
    free(h->facts);
    budget_give(h->charged);
    dir_close(&h->list);
    free(h->rows);
    free(h->rootname);
    free(h->relpath);
    free(const_cast<char*>(h->query.q));
    sb_free(&h->piece);
    free(h);
}

int html_stream_open(const node* folder, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length,
                     const list_query* query, long long budget, int grid) {
    *out = nullptr;
    *length = 0;
    dir_listing l;
    int rc = dir_open_query(folder, 1, query, &l);  // a large folder's names kept and shared
    if (rc != 0) return rc;
    if (!dir_stats_step(&l)) {  // a large folder is examined a slice a loop turn
        dir_close(&l);
        return WORK_AGAIN;
    }
    // Its own: the records, names read for it alone, a piece of rows (one row past the mark
    // at most, grown by doubling) and the bytes the writer makes from it. Past the budget the
    // page is refused before any of it is made.
    size_t own_rows = l.view ? (size_t)l.n * sizeof(dir_stat) : 0;  // else shared
    long long charge = (long long)(sizeof(html_stream) + own_rows + 2 * STREAM_PIECE_BYTES +
                                   SOURCE_PIECE_BYTES) +
                       dir_own_bytes(&l, !l.view);  // names (and records) no other page shares
    if (!budget_take(charge, budget)) {
        dir_close(&l);
        return TOVLS_EBUSY;
    }
    html_stream* h = static_cast<html_stream*>(calloc(1, sizeof(html_stream)));
    if (!h) {
        budget_give(charge);
        dir_close(&l);
        return TOVLS_ENOMEM;
    }
    h->charged = charge;
    h->list = l;
    sb_init(&h->piece);
    h->rootname = x_strdup(rootname ? rootname : "");
    h->relpath = x_strdup(relpath ? relpath : "");
    h->with_base = with_base;
    if (query) h->query = *query;
    h->query.q = x_strdup(query && query->q ? query->q : "");
    h->media = shows_media(&l);
    h->pictures = shows_pictures(&l);
    h->grid = grid;
    h->shared = dir_stats(&h->list);
    if (!h->shared)
        h->rows = static_cast<dir_stat*>(calloc((size_t)(l.n ? l.n : 1), sizeof(dir_stat)));
    if (!h->rootname || !h->relpath || !h->query.q || (!h->shared && !h->rows)) {
        html_stream_close(h);
        return TOVLS_ENOMEM;
    }
    // Every entry examined once; the length counted from the same records the rows are made of.
    // A piece that could not be made whole would count short, so any refusal fails the page.
    sbuf scratch;
    sb_init(&scratch);
    put_html_head(&scratch, h->rootname, h->relpath, h->with_base, &h->query, h->media,
                  h->pictures, h->grid);
    long long total = (long long)scratch.n;
    bool failed = scratch.failed != 0;
    if (rootname && facts_count(&l) <= HTML_FACTS_MAX) {
        size_t bytes = (size_t)(l.n ? l.n : 1) * sizeof(row_media);
        h->facts = static_cast<row_media*>(calloc(1, bytes));
        if (h->facts) {  // counted as the rows' markup is
            budget_take((long long)bytes, 0);
            h->charged += (long long)bytes;
        }
    }
    for (int i = 0; i < l.n && !failed; ++i) {
        if (!h->shared) {
            dir_stat* r = &h->rows[i];
            r->listed = dir_examine(&h->list, i, &r->size, &r->mtime) == 0;
        }
        if (!row_at(h, i)->listed) continue;
        tovls_dent t = dent_at(h, i);
        row_media* m = h->facts ? &h->facts[i] : nullptr;
        if (m) {  // what is known now, the same in the length and in the row sent
            row_media_of(rootname, relpath, &t, m);
            long long held = (long long)row_media_bytes(m);
            budget_take(held, 0);  // counted, never refused: short lines, a few thousand at most
            h->charged += held;
        }
        total += (long long)html_row_len(&t, m);  // counted, not made: the rows are made as sent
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
