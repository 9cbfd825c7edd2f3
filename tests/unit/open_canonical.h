// open_canonical: the regular file at a fixture's path, opened as the server opens a file root's
// file: by its canonical path, through no link. Shared by the platform's unit tests.
#ifndef TOVLS_TEST_OPEN_CANONICAL_H
#define TOVLS_TEST_OPEN_CANONICAL_H

#include "plat_fs.h"
#include "plat_open.h"
#include <cstdlib>
#include <string>

inline plat_file* open_canonical(const std::string& path) {
    char* canon = plat_realpath(path.c_str());
    plat_file* f = canon ? plat_fopen_canonical(canon) : nullptr;
    free(canon);
    return f;
}

#endif  // TOVLS_TEST_OPEN_CANONICAL_H
