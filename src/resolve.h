// resolve: the one gate between client-chosen names and the file system: the verdict on a
// relative path, and the resolution of a root name and relative path to the canonical path of
// a folder or file inside that root.
#ifndef TOVLS_RESOLVE_H
#define TOVLS_RESOLVE_H

#include "bounds.h"
#include "plat.h"
#include <cstddef>

int path_is_safe(const char* rel);                   // 0, 400 or 404

// Both return 0, 400, 404 or -1 with the failure recorded; fs_path and the optional outputs
// are written on success. A link is followed only while it stays inside the root.
int resolve_request(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                    int* is_dir, long long* size, long long* mtime);
int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                int* is_dir, long long* size, long long* mtime);
// resolve_request, and for a file inside a folder root the file itself held in *held (else
// NULL; the caller releases it with plat_fopen_held or plat_fclose): what is opened later is
// what was resolved, whatever was renamed or swapped in between.
int resolve_request_held(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                         int* is_dir, long long* size, long long* mtime, plat_file** held);

#endif  // TOVLS_RESOLVE_H
