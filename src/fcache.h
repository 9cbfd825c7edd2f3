// fcache: each loop's table of the files it has open, so a file asked for again costs one
// examination instead of an open: a path is served from the table only when what it names now
// is the very file that was opened (device, inode, size, modification and status change times),
// checked in the loop turn that asked for it. A table belongs to one loop and is used by that
// loop's thread alone.
#ifndef TOVLS_FCACHE_H
#define TOVLS_FCACHE_H

#include "bounds.h"
#include "plat.h"

#define FC_ROOTS 8          // roots a table keeps a copy of

struct fcache;

// A table holding nothing, or NULL when memory is short (the loop then opens every file).
fcache* fcache_new(void);
// Lets go of every file and root it holds; an answer still sending from one keeps it open
// until it ends. NULL ignored.
void fcache_free(fcache* fc);
// A new turn of the loop: every path is examined again before it is served from the table.
void fcache_turn(fcache* fc);
// Once roots were added or removed: the files below roots that are gone, and the copies of the
// roots, are let go (an answer still sending from such a file keeps it until it ends). Called
// by the loop a few times a second, so a removed root's folder is soon held by nothing.
void fcache_sweep(fcache* fc);

// What fcache_open found: a regular file, open for reading, and its status when examined.
struct fc_found {
    plat_file* f;       // one holder: released with plat_fclose
    long long size;     // bytes
    long long mtime;    // seconds since 1970 UTC
    char name[256];     // its own name: the path's last component, or, where that was a link
                        // inside the root, the last component of what it leads to
};

#define FC_ELSEWHERE 1  // not a file below a folder root: resolution by path decides

// The file rel (the target's relative path) of the root named rootname, opened without
// leaving the root: from the table when it still names the same file, else by the confined
// open (and kept), else, where a link lies on the way, as resolution by canonical path
// decides. 0 with *out; FC_ELSEWHERE for a folder, a file root, the root itself or a path the
// verdict refuses (resolution by path gives those their answers); TOVLS_ENOENT (no such root,
// nothing servable there), TOVLS_EUNSAFE (a link leads out of the root) or TOVLS_EBUSY (no
// descriptor or memory left). fc NULL opens without a table.
int fcache_open(fcache* fc, const char* rootname, const char* rel, fc_found* out);

#endif  // TOVLS_FCACHE_H
