// resolve: turns a root name and a client-chosen relative path into the canonical path of a
// folder or file inside that root, examined in the same step. Leans on roots for the copy of
// the root, plat for canonical paths and the held file, error for what it refuses.
#include "resolve.h"
#include "error.h"
#include "roots.h"
#include <cstdio>
#include <cstring>

int path_is_safe(const char* rel) {
    if (!rel) return 400;
    if (!*rel) return 0;
    size_t n = strlen(rel);
    if (n > REL_MAX_BYTES) return 400;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)rel[i];
        if (c < 0x20 || c == '\\') return 400;
    }
    const char* seg = rel;
    for (;;) {
        const char* end = strchr(seg, '/');
        size_t len = end ? (size_t)(end - seg) : strlen(seg);
        if ((len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.')) return 404;
        if (!end) return 0;
        seg = end + 1;
    }
}

// Copies the canonical path src into dst (dstn bytes), or refuses one that does not fit: a
// path cut short could name another object.
static int put_path(char* dst, size_t dstn, const char* src) {
    size_t len = strlen(src);
    if (len >= dstn) {
        set_error(TOVLS_ENOENT, "path too long");
        return -1;
    }
    memcpy(dst, src, len + 1);
    return 0;
}

static int resolve_rel_held(const char* root_path, const char* relpath, char* fs_path,
                            size_t fsn, int* is_dir, long long* size, long long* mtime,
                            plat_file** held);

int resolve_request(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                    int* is_dir, long long* size, long long* mtime) {
    return resolve_request_held(rootname, relpath, fs_path, fsn, is_dir, size, mtime, nullptr);
}

int resolve_request_held(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                         int* is_dir, long long* size, long long* mtime, plat_file** held) {
    if (held) *held = nullptr;
    // The root is copied out of the registry, and the file system is asked after the lock is
    // released: resolutions on other threads and registry changes never wait for its calls.
    char root_path[ROOT_COPY_BYTES];
    int is_file = 0;
    int rc = roots_find(rootname, root_path, sizeof root_path, &is_file);
    if (rc == 404) return 404;
    if (rc != 0) {
        set_error(TOVLS_ENOENT, "path too long");
        return 404;
    }
    if (!is_file)
        return resolve_rel_held(root_path, relpath, fs_path, fsn, is_dir, size, mtime, held);
    // A file root serves one name; its kind was settled when it was added, only its size and
    // time are new.
    char served[SERVED_NAME_BYTES];
    root_key_of(root_path, served, sizeof served);
    if (!relpath || strcmp(relpath, served) != 0) {
        set_error(TOVLS_ENOENT, "a file root serves only %s", served);
        return 404;
    }
    if (put_path(fs_path, fsn, root_path) != 0) return 404;
    plat_stat_t st;
    if (plat_stat(fs_path, &st, 1) != 0) {
        set_error(TOVLS_ENOENT, "no such file or folder");
        return 404;
    }
    if (is_dir) *is_dir = 0;
    if (size) *size = st.size;
    if (mtime) *mtime = st.mtime;
    return 0;
}

int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                int* is_dir, long long* size, long long* mtime) {
    return resolve_rel_held(root_path, relpath, fs_path, fsn, is_dir, size, mtime, nullptr);
}

static int resolve_rel_held(const char* root_path, const char* relpath, char* fs_path,
                            size_t fsn, int* is_dir, long long* size, long long* mtime,
                            plat_file** held) {
    if (!root_path || !*root_path) { set_error(TOVLS_EINVAL, "root path empty"); return -1; }
    int verdict = path_is_safe(relpath);
    if (verdict != 0) {
        set_error(TOVLS_EUNSAFE, "unsafe relative path");
        return verdict;
    }
    char joined[JOIN_BYTES];
    int k = *relpath ? snprintf(joined, sizeof joined, "%s/%s", root_path, relpath)
                     : snprintf(joined, sizeof joined, "%s", root_path);
    if (k < 0 || (size_t)k >= sizeof joined) {
        set_error(TOVLS_ENOENT, "path too long");
        return 404;
    }
    char canon[CANON_BYTES];
    plat_stat_t st;  // of the canonical path, examined in the same step
    plat_file* found = nullptr;
    if (plat_canon_stat(joined, canon, sizeof canon, &st, held ? &found : nullptr) != 0) {
        set_error(TOVLS_ENOENT, "cannot resolve %s", joined);
        return 404;
    }
    file_scope keep(found);  // let go on every refusal below
    // A link inside the root is followed only as long as it stays inside the root.
    if (!plat_path_under(canon, root_path)) {
        set_error(TOVLS_EUNSAFE, "escapes the root");
        return 404;
    }
    if (!(st.is_dir || st.is_file)) {
        set_error(TOVLS_ENOENT, "no such file or folder");
        return 404;
    }
    if (put_path(fs_path, fsn, canon) != 0) return 404;
    if (held) {
        *held = keep.f;
        keep.f = nullptr;
    }
    if (is_dir) *is_dir = st.is_dir;
    if (size) *size = st.is_dir ? -1 : st.size;
    if (mtime) *mtime = st.mtime;
    return 0;
}
