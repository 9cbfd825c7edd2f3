// listing: reading one folder into sorted entries, and the two renderers of a listing: the
// HTML page and a window of the JSON paging form.
#ifndef TOVLS_LISTING_H
#define TOVLS_LISTING_H

#include "text.h"

#define LIST_MAX_ENTRIES 100000
#define LIST_NAME_MAX_BYTES 1024
#define JSON_PAGE_MAX_ITEMS 500

struct tovls_dent {
    char* name;        // owned; bytes as the file system gives them
    int is_dir;        // 1 folder (of the target, for a link)
    long long size;    // -1 for a folder, else bytes
    long long mtime;   // seconds since 1970 UTC
};

// The visible entries of the folder at the canonical path dirpath, sorted by dent_cmp (owned
// by the caller until free_dents); *truncated 1 when some were left out for the caps or for
// memory. 0, or TOVLS_ENOENT when the folder cannot be opened.
int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated);
void free_dents(tovls_dent* e, int n);               // NULL e ignored
int dent_cmp(const void* a, const void* b);          // folders first, then strcmp

// The HTML page of a folder, a "../" row first below the root's top. with_base 1 adds a <base>
// naming the folder's address with its trailing slash, for a page served at the address without
// it, whose relative links would otherwise resolve one level up. Always 0.
int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated, int with_base);       // always 0
// The page at offset of at most limit entries (out of range: 500) of the JSON paging form, with
// "truncated":true when the caps cut the listing short; always 0.
int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit, int truncated);
// The same page of the folder at the canonical path dirpath, the bytes render_json gives for
// list_dir's entries, at the cost of the page's own entries: the folder's names are read and
// ordered (large folders' names kept while the folder is unchanged) and only the entries the
// page shows are examined. 0 (b->failed when memory ran short), or TOVLS_ENOENT when the
// folder cannot be opened.
int render_json_page(sbuf* b, const char* dirpath, int offset, int limit);
// The HTML page of the folder at the canonical path dirpath, made in pieces: the bytes
// render_html gives for list_dir's entries, never held whole. 0 with *out and the page's
// *length, TOVLS_ENOENT when the folder cannot be opened, TOVLS_ENOMEM when memory is short.
struct html_stream;
int html_stream_open(const char* dirpath, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length);
// The next at most cap bytes of the page into buf: their count, 0 at the end (or when memory
// ran out). st is the html_stream.
size_t html_stream_read(void* st, char* buf, size_t cap);
void html_stream_close(void* st);  // NULL ignored
// Lets go of kept names unused for a while (now_ms monotonic); -1: of all that no page uses.
void listing_trim(long long now_ms);

#endif  // TOVLS_LISTING_H
