// roots: the registry of named roots: adding (the path resolved and examined before the lock
// is taken), removing, lookups that copy a root out under the lock, the JSON views and the HTML
// page of links to the roots. Leans on plat for locks, plat_fs and plat_open for paths and the
// roots' folders, text for the JSON, the HTML and the links, error for the failures it records.
#include "roots.h"
#include "error.h"
#include "plat_fs.h"
#include "plat_open.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// What roots_update_id reads: wraps after 2^32 changes, as the unsigned 32-bit number a TV
// reads it as does. It starts from the wall clock's seconds, so a later start of the process
// begins above where an earlier one ended unless that one counted more changes than seconds
// passed; nothing is written to storage.
static std::atomic<unsigned> update_id{0};
static std::atomic<void (*)(void)> change_wake{nullptr};  // roots_on_change's function

static void update_id_start(void) { update_id.store((unsigned)plat_wall_s()); }

static void update_id_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, update_id_start);
}
static std::atomic<unsigned> generation{0};  // what roots_generation reads

struct root_dir {
    std::atomic<int> refs;
    std::atomic<int> gone;  // 1 once the registry let go of it
    int fd;
    unsigned long long dev, ino;  // the folder it was opened on
};

// A descriptor record over the canonical folder path; NULL with *rc TOVLS_ENOMEM (no memory
// or descriptor left) or TOVLS_ENOENT (it is no longer there as a folder reached through no
// link) when none can be had.
static root_dir* root_dir_open(const char* canon, int* rc) {
    int fd = plat_open_dirfd(canon);
    if (fd < 0) {
        *rc = plat_errno_scarce() ? TOVLS_ENOMEM : TOVLS_ENOENT;
        return nullptr;
    }
    root_dir* d = static_cast<root_dir*>(malloc(sizeof(root_dir)));
    if (!d) {
        plat_close_fd(fd);
        *rc = TOVLS_ENOMEM;
        return nullptr;
    }
    new (&d->refs) std::atomic<int>(1);
    new (&d->gone) std::atomic<int>(0);
    d->fd = fd;
    plat_ident id;
    plat_fd_ident(fd, &id);
    d->dev = id.dev;
    d->ino = id.ino;
    return d;
}

int root_dir_fd(const root_dir* d) { return d ? d->fd : -1; }

int root_dir_current(const root_dir* d, const char* path) {
    plat_ident now;
    bool there = plat_dir_ident_at(path, &now) == 0;
    if (!d) return there ? 0 : 1;
    return there && now.dev == d->dev && now.ino == d->ino;
}


int root_dir_gone(const root_dir* d) { return d && d->gone.load(std::memory_order_acquire); }

root_dir* root_dir_share(root_dir* d) {
    if (d) d->refs.fetch_add(1, std::memory_order_relaxed);
    return d;
}

void root_dir_release(root_dir* d) {
    if (!d || d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    plat_close_fd(d->fd);
    free(d);
}

// The registry lets go of a root's descriptor: marked gone for those still holding it.
static void root_dir_drop(root_dir* d) {
    if (!d) return;
    d->gone.store(1, std::memory_order_release);
    root_dir_release(d);
}

// The one registry of the process; zero (empty) at load, its lock made on first use.
static struct roots REG;

static void reg_init_objects(void) { plat_mutex_init(&REG.lock); }

// What is wrong with name as a root's name, worded for a refusal ("must not hold '/'"), or
// NULL when it obeys the rule: 1..ROOT_NAME_MAX_BYTES bytes of well-formed UTF-8, without '/',
// '\' or a control character (C0, DEL or C1), not beginning with '.' and not "api" in any
// letter case (/api/ is the server's own). A name travels percent-encoded in every link, so
// any other character may stand in it.
static const char* name_fault(const char* name) {
    size_t n = strlen(name);
    if (n == 0) return "must not be empty";
    if (n > ROOT_NAME_MAX_BYTES) return "must be at most 128 bytes";
    if (name[0] == '.') return "must not begin with '.'";
    if (str_ieq(name, "api")) return "must not be api, the server's own /api/";
    for (size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)name[i];
        if (c == '/') return "must not hold '/'";
        if (c == '\\') return "must not hold '\\'";
        if (c < 0x20 || c == 0x7F) return "must not hold control characters";
        size_t k = (size_t)utf8_seq_len(name + i, n - i, nullptr);
        if (k == 0) return "must be UTF-8 text";
        if (k == 2 && c == 0xC2 && (unsigned char)name[i + 1] < 0xA0)  // U+0080..U+009F
            return "must not hold control characters";
        i += k;
    }
    return nullptr;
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
    if (!name) {
        set_error(TOVLS_EINVAL, "root name must be text, not NULL");
        return TOVLS_EINVAL;
    }
    if (const char* fault = name_fault(name)) {
        char q[QUOTED_BYTES];
        quote_value(name, q, sizeof q);
        if (strlen(name) > ROOT_NAME_MAX_BYTES)
            set_error(TOVLS_EINVAL, "root name %s, not %zu: %s", fault, strlen(name), q);
        else
            set_error(TOVLS_EINVAL, "root name %s, as %s does", fault, q);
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
    root_dir* dir = nullptr;
    int rc = 0;
    if (st.is_dir && !(dir = root_dir_open(canon, &rc))) {
        free(canon);
        if (rc == TOVLS_ENOMEM) set_error(TOVLS_ENOMEM, "out of memory");
        else set_error(TOVLS_ENOENT, "cannot resolve %s", path);
        return rc;
    }
    lock_scope hold(&R->lock);
    if (find_root(R, name) >= 0) {
        free(canon);
        root_dir_release(dir);
        set_error(TOVLS_EINVAL, "root name already used: %s", name);
        return TOVLS_EINVAL;
    }
    if (R->n >= ROOTS_MAX) {
        free(canon);
        root_dir_release(dir);
        set_error(TOVLS_EFULL, "too many roots");
        return TOVLS_EFULL;
    }
    char* copy = x_strdup(name);
    if (!copy) {
        free(canon);
        root_dir_release(dir);
        set_error(TOVLS_ENOMEM, "out of memory");
        return TOVLS_ENOMEM;
    }
    tovls_root* slot = &R->root[R->n];
    slot->name = copy;
    slot->path = canon;
    slot->is_file = st.is_dir ? 0 : 1;
    slot->dir = dir;
    R->n += 1;
    generation.fetch_add(1, std::memory_order_release);
    roots_mark_changed();
    return 0;
}

void roots_let_go_dirs(struct roots* R) {
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        root_dir_drop(R->root[i].dir);
        R->root[i].dir = nullptr;
    }
    generation.fetch_add(1, std::memory_order_release);
}

void roots_open_dirs(struct roots* R) {
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        tovls_root* r = &R->root[i];
        if (r->is_file || r->dir) continue;
        int rc = 0;
        r->dir = root_dir_open(r->path, &rc);
    }
    generation.fetch_add(1, std::memory_order_release);
}

int roots_follow(const char* name, const root_dir* seen) {
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    int i = find_root(R, name);
    if (i < 0 || R->root[i].is_file) return TOVLS_ENOENT;
    tovls_root* r = &R->root[i];
    if (r->dir != seen) return 0;  // another loop followed it first
    // Opened as it was when the root was added: the canonical path reached through no link.
    // When nothing, or no folder reached that way, is there now, the root stays registered and
    // serves nothing until the path names a folder again.
    int rc = 0;
    root_dir* now = root_dir_open(r->path, &rc);
    if (!now && rc == TOVLS_ENOMEM) return TOVLS_ENOMEM;  // the same check tries again
    if (!now && !r->dir) return 0;
    root_dir_drop(r->dir);
    r->dir = now;
    generation.fetch_add(1, std::memory_order_release);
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
    root_dir_drop(R->root[i].dir);
    // The others keep their order: later slots move down by one.
    memmove(&R->root[i], &R->root[i + 1], (size_t)(R->n - i - 1) * sizeof(tovls_root));
    R->n -= 1;
    R->root[R->n].name = nullptr;
    R->root[R->n].path = nullptr;
    R->root[R->n].is_file = 0;
    R->root[R->n].dir = nullptr;
    generation.fetch_add(1, std::memory_order_release);
    roots_mark_changed();
    return 0;
}

void roots_clear(struct roots* R) {
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        free(R->root[i].name);
        free(R->root[i].path);
        root_dir_drop(R->root[i].dir);
        R->root[i].name = nullptr;
        R->root[i].path = nullptr;
        R->root[i].is_file = 0;
        R->root[i].dir = nullptr;
    }
    if (R->n > 0) roots_mark_changed();
    R->n = 0;
    generation.fetch_add(1, std::memory_order_release);
}

unsigned roots_update_id(void) {
    update_id_once();
    return update_id.load();
}

unsigned roots_generation(void) { return generation.load(std::memory_order_acquire); }

void roots_mark_changed(void) {
    update_id_once();
    update_id.fetch_add(1);
    void (*wake)(void) = change_wake.load();
    if (wake) wake();
}

void roots_on_change(void (*wake)(void)) { change_wake.store(wake); }

int root_name_ok(const char* name) { return name && !name_fault(name); }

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
    return roots_find_dir(name, path, pathn, is_file, nullptr);
}

int roots_find_dir(const char* name, char* path, size_t pathn, int* is_file, root_dir** dir) {
    if (dir) *dir = nullptr;
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    int i = find_root(R, name);
    if (i < 0) return TOVLS_ENOENT;
    size_t n = strlen(R->root[i].path);
    if (n >= pathn) return TOVLS_EFULL;
    memcpy(path, R->root[i].path, n + 1);
    *is_file = R->root[i].is_file;
    if (dir) *dir = root_dir_share(R->root[i].dir);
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
        sb_puts(&one.b, i ? ",{\"name\":\"" : "{\"name\":\"");
        sb_json_str(&one.b, R->root[i].name);
        sb_puts(&one.b, "\",\"path\":\"");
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

void roots_names_json(sbuf* b) {
    sb_putc(b, '{');
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    for (int i = 0; i < R->n; ++i) {
        sb_puts(b, i ? ",\"" : "\"");
        sb_json_str(b, R->root[i].name);  // a '"' in a name is escaped; nothing else needs it
        sb_puts(b, "\":\"\"");
    }
    sb_putc(b, '}');
}
