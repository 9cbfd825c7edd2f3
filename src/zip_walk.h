// zip_walk: the lists of folders' archives, made and checked again in slices of a loop's turn,
// and each loop's store of the lists it keeps, so a folder's tree is never walked in one go
// inside a loop and a list asked for again is examined rather than read again.
#ifndef TOVLS_ZIP_WALK_H
#define TOVLS_ZIP_WALK_H

#include "zip.h"

// The archive of the folder the handle holds, its list made at once and kept nowhere (the
// handle is taken over and left empty either way): every listed entry below it, its folders
// followed (a link that stays inside the folder it lies in, never into a folder it is already
// in), paths relative to it, folders first and each group in the names' byte order. Only
// entries are examined; no file is opened. 0 with *out set (closed with zip_close);
// TOVLS_ENOENT, TOVLS_ENOMEM, TOVLS_EBUSY (a folder below could not be opened for lack of
// descriptors or memory), ZIP_OVER_ENTRIES or ZIP_OVER_DEPTH with nothing held.
int zip_open(node* folder, zip_archive** out);

// The list of the folder the handle holds as it is now, from the calling loop's store: made,
// or a kept one checked again (every entry examined; any that changed, or a folder whose
// entries changed, and it is made again as a new list), one slice of the loop's turn at a
// time, shared by every request of the loop for the same folder. *ticket is 0 for a request
// asked the first time and is set then; the caller keeps it while the request waits, so the
// request is answered from a list made or checked after it came. limit bounds the bytes the
// lists and walks hold (with every other answer's, budget's count; <= 0 none). 0 with *out
// held (zip_list_put, or handed to zip_archive_of) and the handle as it was; WORK_AGAIN while
// the work goes on (ask again in the next turn; the handle may have been taken over); else
// what zip_open gives, TOVLS_EBUSY also past limit.
int zip_list_get(node* folder, long long limit, unsigned* ticket, zip_list** out);
// A new turn of the calling loop: one more slice of work may be done.
void zip_walk_turn(void);
// Lets go of the lists and walks of the calling loop's store unused since now_ms -
// ZIP_KEPT_IDLE_MS (monotonic), an answer still sending one keeping it; -1: of all of them,
// and of the store. 1 while some are kept (a later trim has work), else 0.
int zip_walk_trim(long long now_ms);
// The lists one loop keeps.
#define ZIP_KEPT_LISTS 4
#define ZIP_KEPT_IDLE_MS 10000

#endif  // TOVLS_ZIP_WALK_H
