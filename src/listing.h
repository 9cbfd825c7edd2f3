// listing: the HTML page of a folder's listing, made from the folder reader's entries (whole,
// or in pieces as a socket takes them), with the pieces it is written of, and the row record
// every form of a listing shows.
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
// same order and filter when media is set (natural order for the name order), a link to the
// other view (the grid of pictures, or the list) when pictures or grid is set (grid: the
// entries shown as tiles, the links keeping the view),
// the column heads as links sorting by each, a "../" row last below the root's top (query NULL:
// all, by name, as a list).
// The tail: everything after the last row, marked when the listing was cut short.
void put_html_head(sbuf* b, const char* rootname, const char* relpath, int with_base,
                   const list_query* query, int media, int pictures = 0, int grid = 0);
// What a file's row shows of its media, as markup in blocks of its own (each NULL for none):
// its picture at the start of its link, and after the link what is known of its sound and
// pictures.
struct row_media {
    char* pic;    // "<img class=\"pic\" ...>": the picture of it, lazily loaded, its size set
    char* facts;  // " <span class=\"facts\">DURATION · ARTIST – TITLE</span>", each where known
};
void put_html_row(sbuf* b, const tovls_dent* x, const row_media* m = nullptr);
// The bytes put_html_row makes of x, counted without making them (no date is formatted).
size_t html_row_len(const tovls_dent* x, const row_media* m = nullptr);
// What the row of an audio, video or image file x at relpath/NAME in rootname shows of what
// is known of it, into *out: nothing (both NULL) when nothing is known (the file is then
// wished for), for another kind of file, or when memory is short. The picture is the host's
// thumbnail or the one the file holds (cover art, an EXIF thumbnail), at the file's address
// with ?thumb; a small image without one is its own picture.
void row_media_of(const char* rootname, const char* relpath, const tovls_dent* x,
                  row_media* out);
void row_media_free(row_media* m);  // both blocks; m left empty
// Pages of more media files than this show no facts: their lookups would cost their loop
// that many in one go.
#define HTML_FACTS_MAX 4000
void put_html_tail(sbuf* b, int truncated);
// Entry i of l as a row, examined now: 0, or -1 when it is left out (see dir_examine).
int dent_of(const dir_listing* l, int i, tovls_dent* t);
// The whole HTML page of the folder the handle holds into b. 0 (b->failed when
// memory ran short), or TOVLS_ENOENT when the folder cannot be opened.
int render_html_page(sbuf* b, const node* folder, const char* rootname, const char* relpath,
                     int with_base, const list_query* query = nullptr, int grid = 0);
// 1 when a file l shows plays (by its name: nothing is examined): Play all is offered.
int shows_media(const dir_listing* l);
// 1 when a file l shows is a picture or a video: the grid is offered.
int shows_pictures(const dir_listing* l);
// The files l shows whose rows may show facts, counted up to one past HTML_FACTS_MAX: past it,
// its rows show none.
int facts_count(const dir_listing* l);
// The bytes m's blocks hold, their terminators included.
size_t row_media_bytes(const row_media* m);

#endif  // TOVLS_LISTING_H
