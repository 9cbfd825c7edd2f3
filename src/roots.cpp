// roots: the registry of named roots: adding (the path resolved and examined before the lock
// is taken), removing, lookups that copy a root out under the lock, the JSON views and the HTML
// page of links to the roots. Leans on plat for locks and paths, text for the JSON, the HTML and
// the links, error for the failures it records.
#include "roots.h"
#include "error.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// What roots_update_id reads: wraps after 2^32 changes, as the unsigned 32-bit number a TV
// reads it as does.
static std::atomic<unsigned> update_id{0};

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
    if (!path || !*path) { set_error(TOVLS_EINVAL, "path required"); return TOVLS_EINVAL; }
    if (strlen(path) > ROOT_PATH_MAX_BYTES) {
        set_error(TOVLS_EINVAL, "path too long");
        return TOVLS_EINVAL;
    }
    if (!root_name_ok(name)) {
        set_error(TOVLS_EINVAL, "root name must be 1..128 URL-safe chars");
        return TOVLS_EINVAL;
    }
    // The file system is examined before the lock is taken; only the tests and the append
    // below run under it.
    char* canon = plat_realpath(path);
    if (!canon) { set_error(TOVLS_ENOENT, "cannot resolve %s", path); return TOVLS_ENOENT; }
    plat_stat_t st;
    if (plat_stat(canon, &st, 1) != 0 || !(st.is_dir || st.is_file)) {
        free(canon);
        set_error(TOVLS_ENOENT, "%s is not a file or folder", path);
        return TOVLS_ENOENT;
    }
    lock_scope hold(&R->lock);
    if (find_root(R, name) >= 0) {
        free(canon);
        set_error(TOVLS_EINVAL, "root name already used: %s", name);
        return TOVLS_EINVAL;
    }
    if (R->n >= ROOTS_MAX) {
        free(canon);
        set_error(TOVLS_EFULL, "too many roots");
        return TOVLS_EFULL;
    }
    char* copy = x_strdup(name);
    if (!copy) {
        free(canon);
        set_error(TOVLS_ENOMEM, "out of memory");
        return TOVLS_ENOMEM;
    }
    tovls_root* slot = &R->root[R->n];
    slot->name = copy;
    slot->path = canon;
    slot->is_file = st.is_dir ? 0 : 1;
    R->n += 1;
    roots_mark_changed();
    return 0;
}

int roots_remove(struct roots* R, const char* name) {
    if (!name) { set_error(TOVLS_EINVAL, "name required"); return TOVLS_EINVAL; }
    lock_scope hold(&R->lock);
    int i = find_root(R, name);
    if (i < 0) { set_error(TOVLS_ENOENT, "no root named %s", name); return TOVLS_ENOENT; }
    free(R->root[i].name);
    free(R->root[i].path);
    // The others keep their order: later slots move down by one.
    memmove(&R->root[i], &R->root[i + 1], (size_t)(R->n - i - 1) * sizeof(tovls_root));
    R->n -= 1;
    R->root[R->n].name = nullptr;
    R->root[R->n].path = nullptr;
    R->root[R->n].is_file = 0;
    roots_mark_changed();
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
    if (R->n > 0) roots_mark_changed();
    R->n = 0;
}

unsigned roots_update_id(void) { return update_id.load(); }

void roots_mark_changed(void) { update_id.fetch_add(1); }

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

int roots_count(void) {
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    return R->n;
}

int roots_find(const char* name, char* path, size_t pathn, int* is_file) {
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    int i = find_root(R, name);
    if (i < 0) return TOVLS_ENOENT;
    size_t n = strlen(R->root[i].path);
    if (n >= pathn) return TOVLS_EFULL;
    memcpy(path, R->root[i].path, n + 1);
    *is_file = R->root[i].is_file;
    return 0;
}

void roots_each(int (*fn)(const tovls_root* r, void* user), void* user) {
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i)
        if (fn(&R->root[i], user)) return;
}

void roots_json(char* out, size_t outn, size_t soft_limit) {
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    size_t len = 0;
    out[len++] = '[';
    sbuf_scope one;
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        if (i > 0 && len >= soft_limit) break;
        one.b.n = 0;
        one.b.failed = 0;
        sb_printf(&one.b, "%s{\"name\":\"%s\",\"path\":\"", i ? "," : "", R->root[i].name);
        sb_json_str(&one.b, R->root[i].path);
        sb_printf(&one.b, "\",\"kind\":\"%s\"}", R->root[i].is_file ? "file" : "folder");
        // A root whose object would not fit whole is left out with every root after it.
        if (one.b.failed || len + one.b.n + 2 > outn) break;
        memcpy(out + len, one.b.s, one.b.n);
        len += one.b.n;
    }
    out[len++] = ']';
    out[len] = 0;
}

static const char ROOTS_PAGE_HEAD[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <title>Index of /</title>\n  <style>\n"
    "    body { font-family: \"Segoe UI\", sans-serif; font-size: 14px; }\n"
    "    li { padding: 3px 0; }\n"
    "    a { color: #1ba1e2; text-decoration: none; }\n"
    "  </style>\n</head>\n<body>\n  <h1>Index of /</h1>\n  <ul id=\"roots\">\n";
static const char ROOTS_PAGE_TAIL[] = "  </ul>\n</body>\n</html>\n";

void roots_html(sbuf* b) {
    sb_puts(b, ROOTS_PAGE_HEAD);
    struct roots* R = roots_get();
    {
        lock_scope hold(&R->lock);
        for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
            const tovls_root* r = &R->root[i];
            sb_puts(b, r->is_file ? "    <li class=\"file\"><a href=\"/"
                                  : "    <li class=\"directory\"><a href=\"/");
            sb_url_encode(b, r->name);
            sb_putc(b, '/');
            if (r->is_file) {
                char served[SERVED_NAME_BYTES];  // the name resolution lets a file root serve
                root_key_of(r->path, served, sizeof served);
                sb_url_encode(b, served);
            }
            sb_puts(b, "\">");
            sb_html(b, r->name);
            sb_puts(b, r->is_file ? "</a></li>\n" : "/</a></li>\n");
        }
    }
    sb_puts(b, ROOTS_PAGE_TAIL);
}

void roots_names_json(sbuf* b) {
    sb_putc(b, '{');
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n; ++i) {
        if (i) sb_putc(b, ',');
        sb_printf(b, "\"%s\":\"\"", R->root[i].name);  // root names need no escaping
    }
    sb_putc(b, '}');
}
