// listing_json: the JSON pages of a folder's listing, each examining only the entries it
// shows, with what is known of its media files, and the pieces a page is written of.
#ifndef TOVLS_LISTING_JSON_H
#define TOVLS_LISTING_JSON_H

#include "listing.h"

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
// Any page made whole by make(b, ctx) (0 or a code, as render_json_page's), held as a JSON page
// is, with the same codes.
int page_hold_open(long long budget, int (*make)(sbuf* b, void* ctx), void* ctx,
                   json_page** out, long long* length);
size_t json_page_read(void* st, char* buf, size_t cap);  // the next bytes, 0 at the end
void json_page_close(void* st);                          // NULL ignored

#endif  // TOVLS_LISTING_JSON_H
