// node: a request's path resolved once into a handle. A loop's open files are found by root and
// relative path in a small set-associative table, beside the copies of the roots they lie below.
// Leans on roots for a root's folder and its path, plat for the confined open and the
// examination that revalidates, resolve for the verdict on a path and for the proof by
// canonical path where a link lies on the way.
#include "node.h"
#include "../include/tovls.h"  // the result codes
#include "plat.h"
#include "plat_open.h"
#include "resolve.h"
#include "roots.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#define TABLE_ROOTS 8        // roots a table keeps a copy of
// A folder root is its path: whether the folder held is still the one the path names is asked
// at most once per loop turn and once per ROOT_CHECK_MS (one examination of the path, so a
// change is followed within that time); when it is not, the registry follows the path and the
// copies are taken again, at most FOLLOW_TRIES times for one request.
#define ROOT_CHECK_MS 100
#define FOLLOW_TRIES 3

struct file_entry {
    root_dir* dir;                 // a holder of the root it lies below; NULL: the slot is free
    plat_file* f;                  // a holder of the open file
    char* bytes;                   // a small file's bytes, read once, or NULL
    plat_ident bytes_id;           // ... the file as it was when they were read
    unsigned long long checked;    // the turn its path was last found to name that file
    unsigned long long used;       // when it last served: the least recent of a set goes first
    char name[256];                // the name it is served by
    char rel[LOOP_FILE_REL_BYTES];
};

struct root_copy {
    char name[ROOTNAME_BYTES];
    root_dir* dir;                 // a holder of its folder, or NULL (a file root, or none now)
    char* path;                    // its canonical path (owned)
    unsigned long long used;
    unsigned long long checked;    // the turn its path was last found to name dir's folder
    long long checked_ms;          // ... and when, monotonic
    int is_file;
    int seen;                      // 1 once checked is set
};

struct node_table {
    unsigned gen;                  // roots_generation when the copies of the roots were taken
    int nroots;
    root_copy root[TABLE_ROOTS];
    unsigned long long turn;
    unsigned long long tick;
    long long bytes_held;          // the small files' bytes the table keeps
    file_entry e[LOOP_FILE_SETS][LOOP_FILE_WAYS];
};

// ---------------------------------------------------------------------------------------
// Handles of a folder on the file system

static int disk_open_below(const node* folder, const char* rel, node* out);

static void* disk_entries(const node* folder) { return plat_dir_of(folder->fd); }
static const char* disk_next(void* d, int* kind) {
    return plat_readdir_kind(static_cast<plat_dir*>(d), kind);
}
static int disk_examine(void* d, const char* name, plat_stat_t* st, plat_ident* id) {
    return plat_dir_stat_ident(static_cast<plat_dir*>(d), name, st, id);
}
static void disk_close(void* d) { plat_closedir(static_cast<plat_dir*>(d)); }

static const node_ops DISK = {disk_entries, disk_next, disk_examine, disk_close, disk_open_below};

static int refuse(node* out, int code, const char* why) {
    out->why = why;
    return code;
}

static int refuse_unsafe(node* out) { return refuse(out, TOVLS_EUNSAFE, "unsafe relative path"); }

static void empty(node* out) {
    memset(out, 0, sizeof *out);
    out->fd = -1;
}

// The last component of path into out->name; cut short where it does not fit (a name the file
// system gave is never that long).
static void name_of(node* out, const char* path) {
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    size_t n = strlen(leaf);
    if (n >= sizeof out->name) n = sizeof out->name - 1;
    memcpy(out->name, leaf, n);
    out->name[n] = 0;
}

// dir and rel joined with one '/' and no empty component (rel "a//b/" names "a/b"), in a heap
// block; NULL when memory is short.
static char* join_path(const char* dir, const char* rel) {
    size_t dn = strlen(dir), rn = strlen(rel);
    char* p = static_cast<char*>(malloc(dn + rn + 2));
    if (!p) return nullptr;
    memcpy(p, dir, dn);
    size_t n = dn;
    for (const char* s = rel; *s;) {
        const char* e = strchr(s, '/');
        size_t k = e ? (size_t)(e - s) : strlen(s);
        if (k) {
            if (n == 0 || p[n - 1] != '/') p[n++] = '/';
            memcpy(p + n, s, k);
            n += k;
        }
        if (!e) break;
        s = e + 1;
    }
    p[n] = 0;
    return p;
}

// The handle from what the confined open found at below (the path, with no link on the way,
// below the folder at dirpath).
static int found_node(const plat_found& f, int k, const char* dirpath, const char* below,
                      node* out) {
    out->ops = &DISK;
    if (k == PLAT_BENEATH_FILE) {
        out->kind = NODE_FILE;
        out->file = f.file;
        plat_fident(f.file, &out->id);
        name_of(out, below);
        return 0;
    }
    out->kind = NODE_DIR;
    out->fd = f.dir;
    out->id = f.dir_id;
    out->path = join_path(dirpath, below);
    if (!out->path) {
        plat_close_fd(out->fd);
        empty(out);
        return refuse(out, TOVLS_ENOMEM, "out of memory");
    }
    name_of(out, *below ? out->path : "");
    return 0;
}

// rel below the folder open as dirfd at the canonical path dirpath: the confined open, else,
// where a link lies on the way, the proof by canonical path that it stays inside the folder,
// then the confined open of what the proof found.
static int open_at(int dirfd, const char* dirpath, const char* rel, node* out) {
    plat_found f;
    int k = plat_open_beneath(dirfd, rel, &f);
    const char* below = rel;
    char canon[CANON_BYTES];
    if (k == PLAT_BENEATH_LINK) {
        resolved res;
        int rc = resolve_rel(dirpath, rel, canon, sizeof canon, &res);
        if (rc != 0) return refuse(out, rc == TOVLS_EINVAL ? TOVLS_ENOENT : rc, res.why);
        size_t dn = strlen(dirpath);
        if (dn == 1) dn = 0;  // the folder is "/": what follows its '/' is below it
        below = canon[dn] ? canon + dn + 1 : "";
        k = plat_open_proven(dirfd, below, &f);
        if (k == PLAT_BENEATH_LINK) {  // a link swapped in since the proof: nothing to serve
            k = -1;
            errno = ENOENT;
        }
    }
    if (k < 0) {
        if (plat_errno_scarce()) return refuse(out, TOVLS_EBUSY, "out of descriptors or memory");
        if (errno == EACCES) return refuse(out, NODE_UNREADABLE, "cannot be read");
        return refuse(out, TOVLS_ENOENT, "no such file or folder");
    }
    return found_node(f, k, dirpath, below, out);
}

static int disk_open_below(const node* folder, const char* rel, node* out) {
    empty(out);
    if (path_is_safe(rel) != 0) return refuse_unsafe(out);
    return open_at(folder->fd, folder->path, rel, out);
}

// The one file a file root serves, opened through no link at its canonical path.
static int open_file_root(const char* path, const char* rel, node* out) {
    char served[SERVED_NAME_BYTES];
    root_key_of(path, served, sizeof served);
    if (strcmp(rel, served) != 0) return refuse(out, TOVLS_ENOENT, "a file root serves only its own name");
    plat_file* f = plat_fopen_canonical(path);
    if (!f) {
        if (plat_errno_scarce()) return refuse(out, TOVLS_EBUSY, "out of descriptors or memory");
        return refuse(out, TOVLS_ENOENT, "no such file or folder");
    }
    out->ops = &DISK;
    out->kind = NODE_FILE;
    out->file = f;
    plat_fident(f, &out->id);
    memcpy(out->name, served, strlen(served) + 1);
    return 0;
}

// rel (the verdict passed) below the folder root whose folder is dir (NULL: none at its path
// now) at path.
static int open_in_root(root_dir* dir, const char* path, const char* rel, node* out) {
    if (!dir) return refuse(out, TOVLS_ENOENT, "no such file or folder");
    return open_at(root_dir_fd(dir), path, rel, out);
}


// ---------------------------------------------------------------------------------------
// The table

// Lets go of a small file's bytes the table keeps for e.
static void bytes_clear(node_table* t, file_entry* e) {
    if (!e->bytes) return;
    free(e->bytes);
    e->bytes = nullptr;
    t->bytes_held -= e->bytes_id.size;
}

static void entry_clear(node_table* t, file_entry* e) {
    if (!e->dir) return;
    bytes_clear(t, e);
    plat_fclose(e->f);
    root_dir_release(e->dir);
    e->dir = nullptr;
    e->f = nullptr;
}

// The same bytes as when they were read: the same size, modification and status change times.
static bool same_content(const plat_ident* a, const plat_ident* b) {
    return a->size == b->size && a->mtime_s == b->mtime_s && a->mtime_ns == b->mtime_ns &&
           a->ctime_s == b->ctime_s && a->ctime_ns == b->ctime_ns && a->ino == b->ino &&
           a->dev == b->dev;
}

// The bytes of e's file, held as id says it is, read into the table when it is small and has
// been left alone for a while: two writes of the same size within one tick of the file
// system's clock leave the same times, so a file changed within SMALL_FILE_SETTLED_S of now is
// never kept, and bytes read once are given only while the file still has the times they were
// read at. Within the table's SMALL_FILES_BYTES.
static void bytes_keep(node_table* t, file_entry* e, const plat_ident* id) {
    if (e->bytes && !same_content(&e->bytes_id, id)) bytes_clear(t, e);
    if (e->bytes || id->size <= 0 || id->size > SMALL_FILE_BYTES ||
        t->bytes_held + id->size > SMALL_FILES_BYTES)
        return;
    const long long now = plat_wall_s();
    if (id->mtime_s > now - SMALL_FILE_SETTLED_S || id->ctime_s > now - SMALL_FILE_SETTLED_S)
        return;
    char* b = static_cast<char*>(malloc((size_t)id->size));
    if (!b) return;
    if (plat_fread_at(e->f, 0, b, (size_t)id->size) != id->size) {
        free(b);
        return;
    }
    plat_ident after;  // the file as it was while it was read: the same, or none is kept
    if (plat_fident(e->f, &after) != 0 || !same_content(&after, id)) {
        free(b);
        return;
    }
    e->bytes = b;
    e->bytes_id = *id;
    t->bytes_held += id->size;
}

static void root_clear(root_copy* r) {
    root_dir_release(r->dir);
    free(r->path);
    memset(r, 0, sizeof *r);
}

node_table* node_table_new(void) {
    // Zeroed pages cost nothing until an entry is written.
    node_table* t = static_cast<node_table*>(calloc(1, sizeof(node_table)));
    if (t) t->gen = roots_generation();
    return t;
}

void node_table_free(node_table* t) {
    if (!t) return;
    for (auto& set : t->e)
        for (file_entry& e : set) entry_clear(t, &e);
    for (root_copy& r : t->root) root_clear(&r);
    free(t);
}

void node_table_sweep(node_table* t) {
    if (!t) return;
    unsigned gen = roots_generation();
    if (gen == t->gen) return;
    for (auto& set : t->e)
        for (file_entry& e : set)
            if (e.dir && root_dir_gone(e.dir)) entry_clear(t, &e);
    for (root_copy& r : t->root) root_clear(&r);
    t->nroots = 0;
    t->gen = gen;
}

void node_table_turn(node_table* t) {
    if (t) t->turn += 1;
}

// The table's copy of the root named name, taken from the registry when it has none or the
// registry changed since: NULL with *rc TOVLS_ENOENT when there is no such root, or 1 when no
// copy can be kept (the request then looks the root up for itself). Files below roots that are
// gone are let go.
static root_copy* copy_of(node_table* t, const char* name, int* rc) {
    node_table_sweep(t);
    for (int i = 0; i < t->nroots; ++i)
        if (strcmp(t->root[i].name, name) == 0) {
            t->root[i].used = ++t->tick;
            return &t->root[i];
        }
    size_t n = strlen(name);
    char path[ROOT_COPY_BYTES];
    int is_file = 0;
    root_dir* dir = nullptr;
    int found = n < ROOTNAME_BYTES ? roots_find_dir(name, path, sizeof path, &is_file, &dir)
                                   : TOVLS_ENOENT;
    if (found != 0) {
        *rc = found == TOVLS_ENOENT ? TOVLS_ENOENT : 1;
        return nullptr;
    }
    char* copy = strdup(path);
    if (!copy) {
        root_dir_release(dir);
        *rc = 1;
        return nullptr;
    }
    int slot = t->nroots;
    if (slot == TABLE_ROOTS) {  // the least recently used copy makes room
        slot = 0;
        for (int i = 1; i < TABLE_ROOTS; ++i)
            if (t->root[i].used < t->root[slot].used) slot = i;
        root_clear(&t->root[slot]);
    } else {
        t->nroots += 1;
    }
    root_copy* r = &t->root[slot];
    memcpy(r->name, name, n + 1);
    r->dir = is_file ? (root_dir_release(dir), nullptr) : dir;
    r->path = copy;
    r->used = ++t->tick;
    r->is_file = is_file;
    return r;
}

// copy_of, its folder checked against its path in this turn: NULL with *rc as copy_of gives
// it, or TOVLS_EBUSY when the folder the path names now could not be opened for lack of
// descriptors or memory, TOVLS_ENOENT when it kept changing under the checks.
static root_copy* root_of(node_table* t, const char* name, int* rc) {
    for (int tries = 0; tries < FOLLOW_TRIES; ++tries) {
        root_copy* r = copy_of(t, name, rc);
        if (!r) return nullptr;
        if (r->is_file || (r->seen && r->checked == t->turn)) return r;
        long long now = plat_mono_ms();
        if (r->seen && now - r->checked_ms < ROOT_CHECK_MS) {
            r->checked = t->turn;
            return r;
        }
        if (root_dir_current(r->dir, r->path)) {
            r->seen = 1;
            r->checked = t->turn;
            r->checked_ms = now;
            return r;
        }
        int k = roots_follow(name, r->dir);
        if (k == TOVLS_ENOMEM) {
            *rc = TOVLS_EBUSY;
            return nullptr;
        }
        if (k != 0) break;
        node_table_sweep(t);  // the registry changed: the files below the old folder are let go
    }
    *rc = TOVLS_ENOENT;
    return nullptr;
}

// FNV-1a over the root's folder record and the path.
static unsigned hash_of(const root_dir* dir, const char* rel) {
    unsigned h = 2166136261u;
    unsigned long long k = (unsigned long long)(size_t)dir;
    for (int i = 0; i < 8; ++i) h = (h ^ (unsigned)((k >> (8 * i)) & 0xff)) * 16777619u;
    for (const char* p = rel; *p; ++p) h = (h ^ (unsigned char)*p) * 16777619u;
    return h;
}

// Keeps the file just opened at rel below r in the table (the least recent of its set makes
// room), when the path fits.
static void keep_open(node_table* t, root_copy* r, const char* rel, size_t reln, const node* n) {
    if (reln >= LOOP_FILE_REL_BYTES) return;
    file_entry* set = t->e[hash_of(r->dir, rel) % LOOP_FILE_SETS];
    file_entry* e = &set[0];
    for (int w = 0; w < LOOP_FILE_WAYS; ++w) {
        if (!set[w].dir) {
            e = &set[w];
            break;
        }
        if (set[w].used < e->used) e = &set[w];
    }
    entry_clear(t, e);
    e->dir = root_dir_share(r->dir);
    e->f = plat_file_share(n->file);
    e->checked = t->turn;
    e->used = ++t->tick;
    memcpy(e->name, n->name, sizeof e->name);
    memcpy(e->rel, rel, reln + 1);
}

// The file at rel below r from the table, when its path still names the file it holds: 1 with
// *out; 0 when the table holds none (one that changed is let go).
static int from_table(node_table* t, root_copy* r, const char* rel, size_t reln, node* out) {
    if (reln >= LOOP_FILE_REL_BYTES) return 0;
    file_entry* set = t->e[hash_of(r->dir, rel) % LOOP_FILE_SETS];
    for (int w = 0; w < LOOP_FILE_WAYS; ++w) {
        file_entry* e = &set[w];
        if (e->dir != r->dir || strcmp(e->rel, rel) != 0) continue;
        plat_ident held;
        plat_fident(e->f, &held);
        plat_ident now;
        if (e->checked != t->turn &&
            !(plat_ident_at(root_dir_fd(r->dir), rel, &now) == 0 && plat_ident_same(&now, &held))) {
            entry_clear(t, e);  // replaced, changed, gone, or a link now: opened afresh
            return 0;
        }
        e->checked = t->turn;
        e->used = ++t->tick;
        bytes_keep(t, e, &held);
        out->ops = &DISK;
        out->kind = NODE_FILE;
        out->file = plat_file_share(e->f);
        out->id = held;
        out->bytes = e->bytes;
        memcpy(out->name, e->name, sizeof out->name);
        return 1;
    }
    return 0;
}

// node_open with no table: the root looked up for this one request, its folder checked
// against its path.
static int open_untabled(const char* rootname, const char* rel, node* out) {
    char path[ROOT_COPY_BYTES];
    int is_file = 0;
    root_dir* dir = nullptr;
    int rc = roots_find_dir(rootname, path, sizeof path, &is_file, &dir);
    if (rc != 0) return refuse(out, TOVLS_ENOENT, rc == TOVLS_ENOENT ? "no such root" : "path too long");
    for (int tries = 1; !is_file && !root_dir_current(dir, path); ++tries) {
        int k = roots_follow(rootname, dir);
        root_dir_release(dir);
        dir = nullptr;
        if (k == TOVLS_ENOMEM) return refuse(out, TOVLS_EBUSY, "out of descriptors or memory");
        if (k != 0 || tries == FOLLOW_TRIES) return refuse(out, TOVLS_ENOENT, "no such root");
        rc = roots_find_dir(rootname, path, sizeof path, &is_file, &dir);
        if (rc != 0) return refuse(out, TOVLS_ENOENT, "no such root");
    }
    if (is_file) rc = open_file_root(path, rel, out);
    else rc = path_is_safe(rel) != 0 ? refuse_unsafe(out) : open_in_root(dir, path, rel, out);
    root_dir_release(dir);
    return rc;
}

// ---------------------------------------------------------------------------------------
// Answers that come later

static std::atomic<unsigned> answers{0};
static std::atomic<int (*)(const char*, const char*)> pending_hook{nullptr};
static struct {
    plat_mutex lock;  // guards wake and arg, so a stop never frees what a wake still calls
    void (*wake)(void*);
    void* arg;
} WAKE;

static void wake_init_objects(void) { plat_mutex_init(&WAKE.lock); }
static void wake_init(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, wake_init_objects);
}

unsigned node_answer_gen(void) { return answers.load(std::memory_order_acquire); }

void node_answer_arrived(void) {
    answers.fetch_add(1, std::memory_order_acq_rel);
    wake_init();
    lock_scope hold(&WAKE.lock);
    if (WAKE.wake) WAKE.wake(WAKE.arg);
}

void node_wake_loops(void) {
    wake_init();
    lock_scope hold(&WAKE.lock);
    if (WAKE.wake) WAKE.wake(WAKE.arg);
}

void node_set_wake(void (*wake)(void* arg), void* arg) {
    wake_init();
    lock_scope hold(&WAKE.lock);
    WAKE.wake = wake;
    WAKE.arg = arg;
}

void node_set_pending_hook(int (*hook)(const char* rootname, const char* rel)) {
    pending_hook.store(hook);
}

int node_open(node_table* t, const char* rootname, const char* rel, node* out) {
    empty(out);
    if (!rootname) return refuse(out, TOVLS_ENOENT, "no such root");
    if (auto hook = pending_hook.load()) {
        if (rel && hook(rootname, rel)) return refuse(out, NODE_PENDING, "the answer comes later");
    }
    if (!rel) return refuse_unsafe(out);
    if (!t) return open_untabled(rootname, rel, out);
    int rc = 0;
    root_copy* r = root_of(t, rootname, &rc);
    if (!r && rc == 1) return open_untabled(rootname, rel, out);
    if (!r) return refuse(out, rc, rc == TOVLS_EBUSY ? "out of descriptors or memory" : "no such root");
    if (r->is_file) return open_file_root(r->path, rel, out);
    if (path_is_safe(rel) != 0) return refuse_unsafe(out);  // the verdict, once
    size_t reln = strlen(rel);
    if (r->dir && *rel && from_table(t, r, rel, reln, out)) return 0;
    rc = open_in_root(r->dir, r->path, rel, out);
    if (rc == 0 && out->kind == NODE_FILE) keep_open(t, r, rel, reln, out);
    return rc;
}

int node_open_below(const node* dir, const char* rel, node* out) {
    if (!dir || !dir->ops || dir->kind != NODE_DIR) {
        empty(out);
        return refuse(out, TOVLS_ENOENT, "no such folder");
    }
    return dir->ops->open_below(dir, rel, out);
}

node node_take(node* n) {
    node was = *n;
    empty(n);
    return was;
}

void node_close(node* n) {
    if (!n) return;
    plat_fclose(n->file);
    plat_close_fd(n->fd);
    free(n->path);
    empty(n);
}
