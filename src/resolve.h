// resolve: the verdict on a client-chosen relative path, and the proof by canonical path that
// what a relative path names below a folder, links followed, lies inside that folder: what the
// handles of node lean on where a link lies on the way.
#ifndef TOVLS_RESOLVE_H
#define TOVLS_RESOLVE_H

#include "bounds.h"
#include "plat_fs.h"
#include <cstddef>

// The verdict on a relative path before the disk is asked: 0; TOVLS_EINVAL for a malformed one
// (NULL, too long, a control byte or a backslash); TOVLS_EUNSAFE for a "." or ".." segment.
int path_is_safe(const char* rel);

// What a resolution found, besides the canonical path.
struct resolved {
    int is_dir;         // 1 folder, 0 file
    long long size;     // bytes; -1 for a folder
    long long mtime;    // seconds since 1970 UTC
    const char* why;    // on failure: what was refused, in words, for a message
};

// relpath below the folder at the canonical path root_path, as the canonical path it names:
// 0 with fs_path (fsn bytes) and *out written; or TOVLS_EUNSAFE (the verdict refused the path,
// or a link leads out of the folder), TOVLS_ENOENT (nothing servable there, or a path that does
// not fit), TOVLS_EBUSY (no descriptor or memory was left to look: it may resolve a moment
// later) or TOVLS_EINVAL (no root path), with only out->why written. A link is followed only
// while it stays inside the folder. Nothing is recorded.
int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                resolved* out);

#endif  // TOVLS_RESOLVE_H
