// resolve: the verdict on a relative path, and a relative path below a folder turned into the
// canonical path it names, examined in the same step. Leans on plat_fs for canonical paths. It
// records nothing: the callers that report a refusal use its code and words.
#include "resolve.h"
#include "../include/tovls.h"  // the result codes
#include <cstdio>
#include <cstring>

int path_is_safe(const char* rel) {
    if (!rel) return TOVLS_EINVAL;
    if (!*rel) return 0;
    size_t n = strlen(rel);
    if (n > REL_MAX_BYTES) return TOVLS_EINVAL;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)rel[i];
        if (c < 0x20 || c == '\\') return TOVLS_EINVAL;
    }
    const char* seg = rel;
    for (;;) {
        const char* end = strchr(seg, '/');
        size_t len = end ? (size_t)(end - seg) : strlen(seg);
        if ((len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.'))
            return TOVLS_EUNSAFE;
        if (!end) return 0;
        seg = end + 1;
    }
}

// A refusal: its code, and its words in out->why.
static int refuse(resolved* out, int code, const char* why) {
    out->why = why;
    return code;
}

// Copies the canonical path src into dst (dstn bytes), or refuses one that does not fit: a
// path cut short could name another object.
static bool put_path(char* dst, size_t dstn, const char* src) {
    size_t len = strlen(src);
    if (len >= dstn) return false;
    memcpy(dst, src, len + 1);
    return true;
}

int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                resolved* out) {
    if (!root_path || !*root_path) return refuse(out, TOVLS_EINVAL, "root path empty");
    if (path_is_safe(relpath) != 0) return refuse(out, TOVLS_EUNSAFE, "unsafe relative path");
    char joined[JOIN_BYTES];
    int k = *relpath ? snprintf(joined, sizeof joined, "%s/%s", root_path, relpath)
                     : snprintf(joined, sizeof joined, "%s", root_path);
    if (k < 0 || (size_t)k >= sizeof joined) return refuse(out, TOVLS_ENOENT, "path too long");
    char canon[CANON_BYTES];
    plat_stat_t st;  // of the canonical path, examined in the same step
    if (plat_canon_stat(joined, canon, sizeof canon, &st) != 0) {
        if (plat_errno_scarce()) return refuse(out, TOVLS_EBUSY, "out of descriptors or memory");
        return refuse(out, TOVLS_ENOENT, "cannot resolve");
    }
    // A link inside the root is followed only as long as it stays inside the root.
    if (!plat_path_under(canon, root_path)) return refuse(out, TOVLS_EUNSAFE, "escapes the root");
    if (!(st.is_dir || st.is_file)) return refuse(out, TOVLS_ENOENT, "no such file or folder");
    if (!put_path(fs_path, fsn, canon)) return refuse(out, TOVLS_ENOENT, "path too long");
    out->is_dir = st.is_dir;
    out->size = st.is_dir ? -1 : st.size;
    out->mtime = st.mtime;
    return 0;
}
