// resolve: the one gate between client-chosen names and the file system: the verdict on a
// relative path, and the resolution of a root name and relative path to the canonical path of
// a folder or file inside that root.
#ifndef TOVLS_RESOLVE_H
#define TOVLS_RESOLVE_H

#include "bounds.h"
#include "plat.h"
#include <cstddef>

// The verdict on a relative path before the disk is asked: 0; TOVLS_EINVAL for a malformed one
// (NULL, too long, a control byte or a backslash); TOVLS_EUNSAFE for a "." or ".." segment.
int path_is_safe(const char* rel);

// What a resolution found, besides the canonical path.
struct resolved {
    int is_dir;         // 1 folder, 0 file
    long long size;     // bytes; -1 for a folder
    long long mtime;    // seconds since 1970 UTC
    plat_file* held;    // with hold, a file inside a folder root held open (else NULL): what is
                        // opened later is what was resolved, whatever was renamed or swapped in
                        // between; the caller releases it with plat_fopen_held or plat_fclose
    const char* why;    // on failure: what was refused, in words, for a message
};

// Both return 0 with fs_path (fsn bytes) and *out written; or TOVLS_EUNSAFE (the verdict
// refused the path, or a link leads out of the root), TOVLS_ENOENT (nothing servable there, no
// such root, or a path that does not fit), TOVLS_EBUSY (no descriptor or memory was left to
// look: it may resolve a moment later) or TOVLS_EINVAL (no root path), with only out->why
// written. A link is followed only while it stays inside the root. Nothing is recorded.
int resolve_request(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                    resolved* out, int hold);
int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                resolved* out, int hold);

#endif  // TOVLS_RESOLVE_H
