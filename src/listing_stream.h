// listing_stream: the HTML page of a folder made in pieces as the socket takes them, never held
// whole: pages of one large folder share its kept names, and every page in flight draws what it
// holds of its own from one budget.
#ifndef TOVLS_LISTING_STREAM_H
#define TOVLS_LISTING_STREAM_H

#include "listing.h"

// The page render_html_page makes, made in pieces, never held whole; pages of one large folder share its kept
// names. 0 with *out and the page's *length, TOVLS_ENOENT (or TOVLS_EBUSY, see dir_open) when
// the folder cannot be opened, TOVLS_ENOMEM when memory is short, TOVLS_EBUSY when the pages in
// flight, this one with them, would hold more than budget bytes of their own (0: no bound),
// WORK_AGAIN while a large folder's entries are examined a slice a loop turn (dir_stats_step:
// asked again in the next turn).
struct html_stream;
int html_stream_open(const node* folder, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length,
                     const list_query* query = nullptr, long long budget = 0, int grid = 0);
// The next at most cap bytes of the page into buf: their count, 0 at the end (or when memory
// ran out). st is the html_stream.
size_t html_stream_read(void* st, char* buf, size_t cap);
void html_stream_close(void* st);  // NULL ignored

#endif  // TOVLS_LISTING_STREAM_H
