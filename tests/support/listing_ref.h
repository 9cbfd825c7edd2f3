// listing_ref: what the library's listings are compared with. A folder read whole into rows by
// plain system calls, what a listing shows decided by its rules written out once more, and the
// two renderers over rows in memory, made of the library's own pieces. The tests, the render
// fuzz target and the listing benchmark use it; it needs no test framework.
#ifndef TOVLS_LISTING_REF_H
#define TOVLS_LISTING_REF_H

#include "listing.h"
#include "listing_json.h"

// The rows of the folder at dirpath, sorted by dent_cmp, in a block the caller releases with
// free_dents: every name but hidden ones (a leading '.'), names past LIST_NAME_MAX_BYTES (which
// set *truncated), what is neither folder nor file once links are followed, and links whose
// target lies outside the folder; at most LIST_MAX_ENTRIES (more set *truncated). 0, or
// TOVLS_ENOENT when the folder cannot be opened, TOVLS_ENOMEM when memory is short, both with
// nothing held.
int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated);
void free_dents(tovls_dent* e, int n);       // NULL e ignored
int dent_cmp(const void* a, const void* b);  // folders first, then strcmp

// The HTML page of the rows e[0, n): head, a row each, tail. Always 0.
int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated, int with_base);
// The JSON page at offset of at most limit of the rows e[0, n). Always 0.
int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit, int truncated);

#endif  // TOVLS_LISTING_REF_H
