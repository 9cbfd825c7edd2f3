// plat_open: the opens that keep to what resolution found: a file or folder at a canonical
// path reached through no link, and a path below a folder's descriptor opened without leaving
// it (openat2 where the kernel offers it, else a walk with one open per component). It keeps
// one state, which way the open below a folder goes, and records no error.
#ifndef TOVLS_PLAT_OPEN_H
#define TOVLS_PLAT_OPEN_H

#include "plat_fs.h"

// The regular file at a canonical path, reached without following any link, so a folder on
// the way swapped for a link since the path was resolved cannot lead elsewhere; NULL when
// that happened, when it is no regular file (a pipe is never opened, so nothing waits), or
// when it cannot be opened.
plat_file* plat_fopen_canonical(const char* path);
// The folder at a canonical path as a descriptor that names it without opening it for reading
// (O_PATH on Linux), reached through no link; -1 when it cannot be. Closed by plat_close_fd.
int plat_open_dirfd(const char* path);
// What plat_open_beneath found: a regular file open for reading, or a folder open for reading
// its entries, with its identity as examined then.
struct plat_found {
    plat_file* file;    // PLAT_BENEATH_FILE: one holder (plat_fclose), its identity inside
    int dir;            // PLAT_BENEATH_DIR: the folder's descriptor (plat_close_fd); else -1
    plat_ident dir_id;  // PLAT_BENEATH_DIR: the folder's identity
};
// What rel (a relative path the verdict accepted; "" for the folder itself) names below the
// folder descriptor dirfd, opened for reading without leaving the folder and without following
// any link: PLAT_BENEATH_FILE or PLAT_BENEATH_DIR with it in *out; PLAT_BENEATH_LINK when a
// link, or a component that is no folder, lies on the way: only a proof by canonical path can
// say where it leads; -1 with errno when nothing is there, when it is a special file (refused
// once examined: ENOENT), or when no descriptor or memory is left. Linux 5.6 and later do it
// in one call; elsewhere (and on Android, where that call is not made at all) it is a walk
// with one open per component.
#define PLAT_BENEATH_FILE 0
#define PLAT_BENEATH_DIR 1
#define PLAT_BENEATH_LINK 2
int plat_open_beneath(int dirfd, const char* rel, plat_found* out);
// plat_open_beneath of a path a proof by canonical path just gave (no link on the way unless
// one was swapped in since): the same open, whichever way the test hook below sends the
// others.
int plat_open_proven(int dirfd, const char* rel, plat_found* out);
// Test hooks: which way plat_open_beneath goes (the one-call open, the walk, or always the
// caller's proof); PLAT_OPEN_AUTO is the default. plat_has_openat2 says whether the one-call
// open is there to be forced.
#define PLAT_OPEN_AUTO 0
#define PLAT_OPEN_OPENAT2 1
#define PLAT_OPEN_WALK 2
#define PLAT_OPEN_PROOF 3
void plat_set_open_mode(int mode);
int plat_has_openat2(void);

#endif  // TOVLS_PLAT_OPEN_H
