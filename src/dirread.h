// dirread: the one reader of a folder. Every listing form is made from what it gives: the
// folder's listed entries in order, and the folder held open so that the entries a form shows
// are examined relative to it.
#ifndef TOVLS_DIRREAD_H
#define TOVLS_DIRREAD_H

#include "bounds.h"
#include "text.h"

struct plat_dir;
struct dir_names;

struct dir_entry {
    const char* name;  // bytes as the file system gives them; held by the listing
    int is_dir;        // 1 folder (of the target, for a link)
};

// A folder open for listing. Its entries are the folder's names but hidden ones (a leading
// '.'), names past LIST_NAME_MAX_BYTES, pipes, sockets and devices, and links whose target
// lies outside the folder itself; at most LIST_MAX_ENTRIES of them, folders first, each group
// in strcmp order.
struct dir_listing {
    const dir_entry* ent;
    int n;
    int truncated;     // 1 when entries were left out for the caps or for memory
    plat_dir* d;       // the folder; NULL once let go
    dir_names* names;  // holds ent
};

// Opens the folder at the canonical path dirpath (a folder on the way swapped for a link since
// is not opened) and gives its entries: the names kept from an earlier listing while the
// folder is unchanged, else read now and, with keep, kept when the folder is large. 0;
// TOVLS_ENOENT when the folder cannot be opened, TOVLS_ENOMEM when memory is short, both with
// nothing held. Memory that runs out while the names are read cuts them short instead.
int dir_open(const char* dirpath, int keep, dir_listing* out);
// dir_open for a page made into page: memory short marks the page failed, so the page's builder
// says it cannot be delivered, and gives 0 with nothing held; 1 with *out open; TOVLS_ENOENT
// when the folder cannot be opened.
int dir_open_page(const char* dirpath, int keep, dir_listing* out, sbuf* page);
// Entry i as it is now, links followed: 0 with its size (bytes; -1 for a folder) and time
// (seconds since 1970 UTC), either pointer NULL for none; -1 when it vanished, can no longer be
// examined or is no folder or file any more since the names were read. Needs the folder.
int dir_examine(const dir_listing* l, int i, long long* size, long long* mtime);
void dir_close_folder(dir_listing* l);  // lets go of the folder; the entries stay
void dir_close(dir_listing* l);         // lets go of everything; again, nothing more
// Lets go of kept names unused for a while (now_ms monotonic); -1: of all that no listing uses.
void dir_trim_names(long long now_ms);

#endif  // TOVLS_DIRREAD_H
