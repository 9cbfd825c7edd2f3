// content: the root registry, request path resolution, folder listing and the two listing
// renderers; the one gate between client-chosen names and the file system. File status and
// folder reading go through plat_; text goes through sbuf.
#include "internal.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define JOIN_BYTES 2200          // root path, '/', relative path, terminator
#define SERVED_NAME_BYTES 260    // the served name of a file root, terminator included
#define LIST_FIRST_CAP 64        // entries allocated with the first one; doubles when full
#define PATH_SLACK_BYTES 256     // room for a name kept with the first path block
#define CANON_BYTES 4096         // a canonical path: the system's path limit
#define FOLDER_COPY_BYTES 4096   // a folder root's path, copied out of the registry

// The one registry of the process; zero (empty) at load, its lock made on first use.
static struct roots REG;

static void reg_init_objects(void) { plat_mutex_init(&REG.lock); }

static bool name_byte_ok(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

// Slot of the first root named `name` (byte-exact), or -1. Caller holds R->lock.
static int find_root(const struct roots* R, const char* name) {
    if (!name) return -1;
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i)
        if (strcmp(R->root[i].name, name) == 0) return i;
    return -1;
}

// ---------------------------------------------------------------------------------------
// Root registry

struct roots* roots_get(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, reg_init_objects);  // exactly once, also under a race
    return &REG;
}

int roots_add(struct roots* R, const char* name, const char* path) {
    if (!path || !*path) { set_error(-1, "path required"); return -1; }
    if (strlen(path) > ROOT_PATH_MAX_BYTES) { set_error(-1, "path too long"); return -1; }
    if (!root_name_ok(name)) {
        set_error(-1, "root name must be 1..128 URL-safe chars");
        return -1;
    }
    // The file system is examined before the lock is taken; only the tests and the append
    // below run under it.
    char* canon = plat_realpath(path);
    if (!canon) { set_error(-4, "cannot resolve %s", path); return -4; }
    plat_stat_t st;
    if (plat_stat(canon, &st, 1) != 0 || !(st.is_dir || st.is_file)) {
        free(canon);
        set_error(-4, "%s is not a file or folder", path);
        return -4;
    }
    lock_scope hold(&R->lock);
    if (find_root(R, name) >= 0) {
        free(canon);
        set_error(-1, "root name already used: %s", name);
        return -1;
    }
    if (R->n >= ROOTS_MAX) {
        free(canon);
        set_error(-6, "too many roots");
        return -6;
    }
    char* copy = x_strdup(name);
    if (!copy) {
        free(canon);
        set_error(-5, "out of memory");
        return -5;
    }
    tovls_root* slot = &R->root[R->n];
    slot->name = copy;
    slot->path = canon;
    slot->is_file = st.is_dir ? 0 : 1;
    R->n += 1;
    return 0;
}

int roots_remove(struct roots* R, const char* name) {
    if (!name) { set_error(-1, "name required"); return -1; }
    lock_scope hold(&R->lock);
    int i = find_root(R, name);
    if (i < 0) { set_error(-4, "no root named %s", name); return -4; }
    free(R->root[i].name);
    free(R->root[i].path);
    // The others keep their order: later slots move down by one.
    memmove(&R->root[i], &R->root[i + 1], (size_t)(R->n - i - 1) * sizeof(tovls_root));
    R->n -= 1;
    R->root[R->n].name = nullptr;
    R->root[R->n].path = nullptr;
    R->root[R->n].is_file = 0;
    return 0;
}

void roots_clear(struct roots* R) {
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        free(R->root[i].name);
        free(R->root[i].path);
        R->root[i].name = nullptr;
        R->root[i].path = nullptr;
        R->root[i].is_file = 0;
    }
    R->n = 0;
}

int root_name_ok(const char* name) {
    if (!name || !*name) return 0;
    if (name[0] == '-' || name[0] == '.') return 0;
    size_t i = 0;
    for (; name[i]; ++i) {
        if (i >= ROOT_NAME_MAX_BYTES) return 0;
        if (!name_byte_ok((unsigned char)name[i])) return 0;
    }
    return 1;
}

void root_key_of(const char* path, char* out, size_t n) {
    if (n == 0) return;
    if (!path || !*path) {
        snprintf(out, n, "%s", "root");
        return;
    }
    const char* last = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p + 1;
    snprintf(out, n, "%s", last);
}

// ---------------------------------------------------------------------------------------
// Request path resolution

// Copies the canonical path src into dst (dstn bytes), or refuses one that does not fit: a
// path cut short could name another object.
static int put_path(char* dst, size_t dstn, const char* src) {
    size_t len = strlen(src);
    if (len >= dstn) {
        set_error(-4, "path too long");
        return -1;
    }
    memcpy(dst, src, len + 1);
    return 0;
}

// The part of resolve_request made under the registry's lock. The file system is asked after
// the release, so resolutions on other threads and registry changes never wait for its calls:
// for a folder root the stored path is copied into folder (FOLDER_COPY_BYTES) and *examine is
// 2; for a file root it is copied into fs_path and *examine is 1.
static int resolve_locked(struct roots* R, const char* rootname, const char* relpath,
                          char* fs_path, size_t fsn, int* is_dir, long long* size,
                          long long* mtime, char* folder, int* examine) {
    lock_scope hold(&R->lock);
    int i = find_root(R, rootname);
    if (i < 0) {
        set_error(-4, "no root named %s", rootname ? rootname : "(null)");
        return 404;
    }
    const tovls_root* r = &R->root[i];
    if (!r->is_file) {
        size_t n = strlen(r->path);
        if (n >= FOLDER_COPY_BYTES)  // no room for the copy: resolved under the lock
            return resolve_rel(r->path, relpath, fs_path, fsn, is_dir, size, mtime);
        memcpy(folder, r->path, n + 1);
        *examine = 2;
        return 0;
    }
    char served[SERVED_NAME_BYTES];
    root_key_of(r->path, served, sizeof served);
    if (!relpath || strcmp(relpath, served) != 0) {
        set_error(-4, "a file root serves only %s", served);
        return 404;
    }
    if (put_path(fs_path, fsn, r->path) != 0) return 404;
    *examine = 1;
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
    int examine = 0;
    char folder[FOLDER_COPY_BYTES];
    int rc = resolve_locked(roots_get(), rootname, relpath, fs_path, fsn, is_dir, size, mtime,
                            folder, &examine);
    if (rc != 0 || !examine) return rc;
    if (examine == 2)
        return resolve_rel_held(folder, relpath, fs_path, fsn, is_dir, size, mtime, held);
    // A file root: its kind was settled when it was added; only its size and time are new.
    plat_stat_t st;
    if (plat_stat(fs_path, &st, 1) != 0) {
        set_error(-4, "no such file or folder");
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
    if (!root_path || !*root_path) { set_error(-1, "root path empty"); return -1; }
    int verdict = path_is_safe(relpath);
    if (verdict != 0) {
        set_error(-7, "unsafe relative path");
        return verdict;
    }
    char joined[JOIN_BYTES];
    int k = *relpath ? snprintf(joined, sizeof joined, "%s/%s", root_path, relpath)
                     : snprintf(joined, sizeof joined, "%s", root_path);
    if (k < 0 || (size_t)k >= sizeof joined) {
        set_error(-4, "path too long");
        return 404;
    }
    char canon[CANON_BYTES];
    plat_stat_t st;  // of the canonical path, examined in the same step
    plat_file* found = nullptr;
    if (plat_canon_stat(joined, canon, sizeof canon, &st, held ? &found : nullptr) != 0) {
        set_error(-4, "cannot resolve %s", joined);
        return 404;
    }
    file_scope keep(found);  // let go on every refusal below
    // A link inside the root is followed only as long as it stays inside the root.
    if (!plat_path_under(canon, root_path)) {
        set_error(-7, "escapes the root");
        return 404;
    }
    if (!(st.is_dir || st.is_file)) {
        set_error(-4, "no such file or folder");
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

// ---------------------------------------------------------------------------------------
// Folder listing

// The full path of one entry, built in one block reused for every entry of a listing: the
// folder's path and its '/' stay in place, only the name after them is rewritten.
struct path_block {
    char* s;
    size_t cap;
    size_t dirlen;  // bytes of the folder's path; the '/' follows at s[dirlen]
};

// Points pb->s at "dir/name"; -1 when the block cannot grow to hold it.
static int path_set(path_block* pb, const char* dir, const char* name, size_t namelen) {
    size_t need = pb->dirlen + 1 + namelen + 1;
    if (need > pb->cap) {
        size_t cap = need + PATH_SLACK_BYTES;
        char* p = static_cast<char*>(realloc(pb->s, cap));
        if (!p) return -1;
        if (!pb->s) {
            memcpy(p, dir, pb->dirlen);
            p[pb->dirlen] = '/';
        }
        pb->s = p;
        pb->cap = cap;
    }
    memcpy(pb->s + pb->dirlen + 1, name, namelen + 1);
    return 0;
}

int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated) {
    // dirpath is canonical: a folder on the way swapped for a link since must not be listed.
    plat_dir* d = plat_opendir_canonical(dirpath);
    *out = nullptr;
    *count = 0;
    *truncated = 0;
    if (!d) {
        set_error(-4, "cannot open %s", dirpath ? dirpath : "(null)");
        return -4;
    }
    path_block pb = {nullptr, 0, strlen(dirpath)};
    tovls_dent* e = nullptr;
    int n = 0;
    int cap = 0;
    // Memory that runs out cuts the listing short; the entries read so far are kept and the
    // listing is marked incomplete.
    for (const char* name = plat_readdir(d); name; name = plat_readdir(d)) {
        if (name[0] == '.') continue;  // hidden entries are never listed
        size_t namelen = strlen(name);
        if (namelen > LIST_NAME_MAX_BYTES) {
            *truncated = 1;
            continue;
        }
        plat_stat_t st;
        if (plat_dir_stat(d, name, &st, 1) != 0) continue;  // broken link, no permission, gone
        if (!st.is_dir && !st.is_file) continue;            // pipes, sockets, devices
        if (st.is_link) {
            // A link is listed only when its target lies in the listed folder itself.
            if (path_set(&pb, dirpath, name, namelen) != 0) {
                *truncated = 1;
                break;
            }
            char* canon = plat_realpath(pb.s);
            bool inside = canon && plat_path_under(canon, dirpath);
            free(canon);
            if (!inside) continue;
        }
        if (n >= LIST_MAX_ENTRIES) {
            *truncated = 1;
            break;
        }
        if (n == cap) {
            int ncap = cap ? cap * 2 : LIST_FIRST_CAP;
            tovls_dent* g = static_cast<tovls_dent*>(realloc(e, (size_t)ncap * sizeof *e));
            if (!g) {
                *truncated = 1;
                break;
            }
            e = g;
            cap = ncap;
        }
        char* copy = static_cast<char*>(malloc(namelen + 1));
        if (!copy) {
            *truncated = 1;
            break;
        }
        memcpy(copy, name, namelen + 1);
        tovls_dent* x = &e[n++];
        x->name = copy;
        x->is_dir = st.is_dir;
        x->size = st.is_dir ? -1 : st.size;
        x->mtime = st.mtime;
        x->href = nullptr;
    }
    free(pb.s);
    plat_closedir(d);
    if (n >= 2) qsort(e, (size_t)n, sizeof *e, dent_cmp);
    *out = e;
    *count = n;
    return 0;
}

void free_dents(tovls_dent* e, int n) {
    if (!e) return;
    for (int i = 0; i < n; ++i) {
        free(e[i].name);
        free(e[i].href);
    }
    free(e);
}

int dent_cmp(const void* a, const void* b) {
    const tovls_dent* x = static_cast<const tovls_dent*>(a);
    const tovls_dent* y = static_cast<const tovls_dent*>(b);
    if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
    return strcmp(x->name, y->name);
}

// ---------------------------------------------------------------------------------------
// Listing renderers

static const char HTML_HEAD_1[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <title>Index of ";
static const char HTML_HEAD_2[] =
    "</title>\n  <style>\n"
    "    body { font-family: \"Segoe UI\", sans-serif; font-size: 14px; }\n"
    "    #index { border-collapse: collapse; }\n"
    "    #index th, #index td { padding: 3px 10px; text-align: left; }\n"
    "    #index td.length, #index td.modified { text-align: right; }\n"
    "    a { color: #1ba1e2; text-decoration: none; }\n"
    "  </style>\n</head>\n<body>\n  <section id=\"main\">\n    <header><h1>Index of ";
static const char HTML_HEAD_3[] =
    "</h1></header>\n    <table id=\"index\">\n    <thead>\n"
    "      <tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th>"
    "<th abbr=\"Modified\">Last Modified</th></tr>\n    </thead>\n    <tbody>\n";
static const char HTML_TABLE_END[] = "    </tbody>\n    </table>\n";
static const char HTML_TRUNCATED[] = "    <!-- listing truncated -->\n";
static const char HTML_TAIL[] = "  </section>\n</body>\n</html>\n";

// The display path "/root" or "/root/rel", HTML-escaped. Escaping works byte by byte, so the
// pieces are escaped one after the other and the whole path is never assembled.
static void put_display_path(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_html(b, rootname);
    if (relpath && *relpath) {
        sb_putc(b, '/');
        sb_html(b, relpath);
    }
}

// The size with a ',' before every group of three digits counted from the right.
static void put_grouped(sbuf* b, long long v) {
    char num[32];
    int k = 0;
    if (v >= 0) {  // the digits without printf
        char d[24];
        unsigned long long u = (unsigned long long)v;
        do {
            d[k++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        for (int i = 0; i < k; ++i) num[i] = d[k - 1 - i];
    } else {
        k = snprintf(num, sizeof num, "%lld", v);
        if (k < 0) return;
    }
    char out[48];
    size_t o = 0;
    for (int i = 0; i < k; ++i) {
        if (i > 0 && (k - i) % 3 == 0) out[o++] = ',';
        out[o++] = num[i];
    }
    sb_putn(b, out, o);
}

static void put_html_row(sbuf* b, const tovls_dent* x) {
    sb_puts(b, x->is_dir ? "      <tr class=\"directory\">\n        <td class=\"name\"><a href=\"./"
                         : "      <tr class=\"file\">\n        <td class=\"name\"><a href=\"./");
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? "/\">" : "\">");
    sb_html(b, x->name);
    if (x->is_dir) {
        sb_puts(b, "/</a></td>\n        <td class=\"length\"></td>\n");
    } else {
        sb_puts(b, "</a></td>\n        <td class=\"length\">");
        put_grouped(b, x->size);
        sb_puts(b, "</td>\n");
    }
    char when[DATE_CELL_BYTES];
    date_cell(x->mtime, when);
    sb_puts(b, "        <td class=\"modified\">");
    sb_puts(b, when);
    sb_puts(b, "</td>\n      </tr>\n");
}

int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated) {
    sb_puts(b, HTML_HEAD_1);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_2);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_3);
    for (int i = 0; i < n; ++i) put_html_row(b, &e[i]);
    sb_puts(b, HTML_TABLE_END);
    if (truncated) sb_puts(b, HTML_TRUNCATED);
    sb_puts(b, HTML_TAIL);
    return 0;
}

int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit) {
    int start = offset > 0 ? offset : 0;
    int end = n;
    if (start < n) {
        int want = (limit >= 1 && limit <= JSON_PAGE_MAX_ITEMS) ? limit : JSON_PAGE_MAX_ITEMS;
        if (n - start > want) end = start + want;
    } else {
        start = n;
    }
    sb_puts(b, "{\"items\":[");
    for (int i = start; i < end; ++i) {
        const tovls_dent* x = &e[i];
        sb_puts(b, i == start ? "{\"name\":\"" : ",{\"name\":\"");
        sb_json_str(b, x->name);
        if (x->is_dir) {
            sb_printf(b, "\",\"kind\":\"dir\",\"mtime_unix\":%lld,\"href\":\"", x->mtime);
        } else {
            sb_printf(b, "\",\"kind\":\"file\",\"size\":%lld,\"mtime_unix\":%lld,\"href\":\"",
                      x->size, x->mtime);
        }
        sb_url_encode(b, x->name);
        sb_puts(b, x->is_dir ? "/\"}" : "\"}");
    }
    sb_puts(b, "],\"next\":");
    if (end < n)
        sb_printf(b, "\"%d\"", end);
    else
        sb_puts(b, "null");
    sb_puts(b, "}");
    return 0;
}
