// listing: the forms of a folder's listing, made from the folder reader's entries: the HTML
// page (whole, or in pieces as a socket takes them) and the pages of the JSON form, with the
// pieces each is written of.
#ifndef TOVLS_LISTING_H
#define TOVLS_LISTING_H

#include "bounds.h"
#include "dirread.h"
#include "text.h"

struct tovls_dent {    // one row of a listing: an entry and what examining it found
    const char* name;  // bytes as the file system gives them; not owned
    int is_dir;        // 1 folder (of the target, for a link)
    long long size;    // -1 for a folder, else bytes
    long long mtime;   // seconds since 1970 UTC
};

// The pieces of the HTML page, in its order. The head: everything before the first entry row
// (with a <base> naming the folder's address with its trailing slash when with_base is set,
// for a page served at the address without it, whose relative links would otherwise resolve
// one level up), the filter form holding query's text, a Play all link to the playlist in the
// same order and filter when media is set (natural order for the name order), the column heads
// as links sorting by each, a "../" row last below the root's top (query NULL: all, by name).
// The tail: everything after the last row, marked when the listing was cut short.
void put_html_head(sbuf* b, const char* rootname, const char* relpath, int with_base,
                   const list_query* query, int media);
void put_html_row(sbuf* b, const tovls_dent* x);
// The bytes put_html_row makes of x, counted without making them (no date is formatted).
size_t html_row_len(const tovls_dent* x);
void put_html_tail(sbuf* b, int truncated);
// The pieces of a JSON page, in its order: the head, an item per row of the window (first set
// for the first one shown), and the tail with the next cursor (null for a window ending at n)
// and "truncated":true when the listing was cut short.
void put_json_head(sbuf* b);
struct media_info;
// m: what is known of the file's media (NULL or nothing known: no "media" object).
void put_json_item(sbuf* b, const tovls_dent* x, int first, const media_info* m = nullptr);
void put_json_tail(sbuf* b, int end, int n, int truncated);

// The JSON page at offset of at most limit entries of the folder the handle holds,
// of the entries query asks for (NULL: all, by name; offset a position in that order), at the
// cost of the page's own entries: the folder's names are read and ordered (a large
// folder's kept while it is unchanged) and only the entries the page shows are examined (their
// records taken from the folder's other listings when those hold them, see dir_stats_made). 0
// (b->failed when memory ran short), or TOVLS_ENOENT when the folder cannot be opened. With
// rootname (the folder being relpath inside that root), each audio, video or image file's item
// carries a "media" object with what is known of it (the host's facts, or its own headers
// once read; a file not read yet is wished for, and a later page shows it).
int render_json_page(sbuf* b, const node* folder, int offset, int limit,
                     const list_query* query = nullptr, const char* rootname = nullptr,
                     const char* relpath = nullptr);
// The same page as an answer holds it while it is sent: made whole (it is bounded by its
// entries) and counted against budget (0: no bound) for as long as it is held, with what the
// writer makes of it. 0 with *out and the page's *length; the codes of render_json_page as
// html_stream_open gives them (TOVLS_ENOMEM for memory short), and TOVLS_EBUSY past the
// budget, with nothing held.
struct json_page;
int json_page_open(const node* folder, int offset, int limit, const list_query* query,
                   long long budget, json_page** out, long long* length,
                   const char* rootname = nullptr, const char* relpath = nullptr);
size_t json_page_read(void* st, char* buf, size_t cap);  // as html_stream_read
void json_page_close(void* st);                          // NULL ignored
// The whole HTML page of the folder the handle holds into b. 0 (b->failed when
// memory ran short), or TOVLS_ENOENT when the folder cannot be opened.
int render_html_page(sbuf* b, const node* folder, const char* rootname, const char* relpath,
                     int with_base, const list_query* query = nullptr);
// The same page made in pieces, never held whole; pages of one large folder share its kept
// names. 0 with *out and the page's *length, TOVLS_ENOENT (or TOVLS_EBUSY, see dir_open) when
// the folder cannot be opened, TOVLS_ENOMEM when memory is short, TOVLS_EBUSY when the pages in
// flight, this one with them, would hold more than budget bytes of their own (0: no bound),
// WORK_AGAIN while a large folder's entries are examined a slice a loop turn (dir_stats_step:
// asked again in the next turn).
struct html_stream;
int html_stream_open(const node* folder, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length,
                     const list_query* query = nullptr, long long budget = 0);
// The next at most cap bytes of the page into buf: their count, 0 at the end (or when memory
// ran out). st is the html_stream.
size_t html_stream_read(void* st, char* buf, size_t cap);
void html_stream_close(void* st);  // NULL ignored

#endif  // TOVLS_LISTING_H
