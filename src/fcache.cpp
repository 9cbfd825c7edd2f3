// fcache: a loop's open files, found by root and relative path in a small set-associative
// table, and the copies of the roots they lie below. Leans on roots for a root's descriptor,
// plat for the confined open and the examination that revalidates, resolve for the verdict on
// a path and for the proof by canonical path where a link lies on the way.
#include "fcache.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "resolve.h"
#include "roots.h"
#include <cstdlib>
#include <cstring>

struct fc_entry {
    root_dir* dir;                 // a holder of the root it lies below; NULL: the slot is free
    plat_file* f;                  // a holder of the open file
    plat_ident id;                 // the file's identity when it was opened
    unsigned long long checked;    // the turn its path was last found to name that file
    unsigned long long used;       // when it last served: the least recent of a set goes first
    char rel[LOOP_FILE_REL_BYTES];
};

struct fc_root {
    char name[ROOTNAME_BYTES];
    root_dir* dir;                 // a holder of its descriptor, or NULL (a file root, or none)
    char* path;                    // its canonical path (owned), for the proof by path
    unsigned long long used;
    unsigned long long checked;    // the turn its path was last found to name dir's folder
    int is_file;
    int seen;                      // 1 once checked is set
};

struct fcache {
    unsigned gen;                  // roots_generation when the copies of the roots were taken
    int nroots;
    fc_root root[FC_ROOTS];
    unsigned long long turn;
    unsigned long long tick;
    fc_entry e[LOOP_FILE_SETS][LOOP_FILE_WAYS];
};

static void entry_clear(fc_entry* e) {
    if (!e->dir) return;
    plat_fclose(e->f);
    root_dir_release(e->dir);
    e->dir = nullptr;
    e->f = nullptr;
}

static void root_clear(fc_root* r) {
    root_dir_release(r->dir);
    free(r->path);
    memset(r, 0, sizeof *r);
}

fcache* fcache_new(void) {
    // Zeroed pages cost nothing until an entry is written.
    fcache* fc = static_cast<fcache*>(calloc(1, sizeof(fcache)));
    if (fc) fc->gen = roots_generation();
    return fc;
}

void fcache_free(fcache* fc) {
    if (!fc) return;
    for (auto& set : fc->e)
        for (fc_entry& e : set) entry_clear(&e);
    for (fc_root& r : fc->root) root_clear(&r);
    free(fc);
}

void fcache_sweep(fcache* fc) {
    if (!fc) return;
    unsigned gen = roots_generation();
    if (gen == fc->gen) return;
    for (auto& set : fc->e)
        for (fc_entry& e : set)
            if (e.dir && root_dir_gone(e.dir)) entry_clear(&e);
    for (fc_root& r : fc->root) root_clear(&r);
    fc->nroots = 0;
    fc->gen = gen;
}

void fcache_turn(fcache* fc) {
    if (fc) fc->turn += 1;
}

// The table's copy of the root named name, taken from the registry when it has none or the
// registry changed since: NULL with *rc TOVLS_ENOENT when there is no such root, or
// FC_ELSEWHERE when no copy can be kept. Files below roots that are gone are let go.
static fc_root* root_copy(fcache* fc, const char* name, int* rc) {
    fcache_sweep(fc);
    for (int i = 0; i < fc->nroots; ++i)
        if (strcmp(fc->root[i].name, name) == 0) {
            fc->root[i].used = ++fc->tick;
            return &fc->root[i];
        }
    size_t n = strlen(name);
    char path[ROOT_COPY_BYTES];
    int is_file = 0;
    root_dir* dir = nullptr;
    int found = n < ROOTNAME_BYTES ? roots_find_dir(name, path, sizeof path, &is_file, &dir)
                                   : TOVLS_ENOENT;
    if (found != 0) {
        *rc = found == TOVLS_ENOENT ? TOVLS_ENOENT : FC_ELSEWHERE;
        return nullptr;
    }
    char* copy = strdup(path);
    if (!copy) {
        root_dir_release(dir);
        *rc = FC_ELSEWHERE;
        return nullptr;
    }
    int slot = fc->nroots;
    if (slot == FC_ROOTS) {  // the least recently used copy makes room
        slot = 0;
        for (int i = 1; i < FC_ROOTS; ++i)
            if (fc->root[i].used < fc->root[slot].used) slot = i;
        root_clear(&fc->root[slot]);
    } else {
        fc->nroots += 1;
    }
    fc_root* r = &fc->root[slot];
    memcpy(r->name, name, n + 1);
    r->dir = is_file ? (root_dir_release(dir), nullptr) : dir;
    r->path = copy;
    r->used = ++fc->tick;
    r->is_file = is_file;
    return r;
}

// A folder root is its path: whether the folder held is still the one the path names is
// asked once per loop turn (one examination of the path); when it is not, the registry
// follows the path and the copies are taken again.
#define FOLLOW_TRIES 3

// root_copy, its folder checked against its path in this turn: NULL with *rc as root_copy
// gives it, or TOVLS_EBUSY when the folder the path names now could not be opened for lack of
// descriptors or memory, TOVLS_ENOENT when it kept changing under the checks.
static fc_root* root_of(fcache* fc, const char* name, int* rc) {
    for (int tries = 0; tries < FOLLOW_TRIES; ++tries) {
        fc_root* r = root_copy(fc, name, rc);
        if (!r) return nullptr;
        if (r->is_file || (r->seen && r->checked == fc->turn)) return r;
        if (root_dir_current(r->dir, r->path)) {
            r->seen = 1;
            r->checked = fc->turn;
            return r;
        }
        int k = roots_follow(name, r->dir);
        if (k == TOVLS_ENOMEM) {
            *rc = TOVLS_EBUSY;
            return nullptr;
        }
        if (k != 0) break;
        fcache_sweep(fc);  // the registry changed: the files below the old folder are let go
    }
    *rc = TOVLS_ENOENT;
    return nullptr;
}

// FNV-1a over the root's descriptor record and the path.
static unsigned hash_of(const root_dir* dir, const char* rel) {
    unsigned h = 2166136261u;
    unsigned long long k = (unsigned long long)(size_t)dir;
    for (int i = 0; i < 8; ++i) h = (h ^ (unsigned)((k >> (8 * i)) & 0xff)) * 16777619u;
    for (const char* p = rel; *p; ++p) h = (h ^ (unsigned char)*p) * 16777619u;
    return h;
}

// The last component of path, into out->name; cut short where it does not fit (a name the
// file system gave is never that long).
static void name_of(fc_found* out, const char* path) {
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    size_t n = strlen(leaf);
    if (n >= sizeof out->name) n = sizeof out->name - 1;
    memcpy(out->name, leaf, n);
    out->name[n] = 0;
}

static void found_from(fc_found* out, plat_file* f, const plat_ident* id) {
    out->f = f;
    out->size = id->size;
    out->mtime = id->mtime_s;
}

// Keeps the file just opened at rel below r in the table (the least recent of its set makes
// room), when the path fits.
static void keep_open(fcache* fc, fc_root* r, const char* rel, size_t reln, plat_file* f,
                      const plat_ident* id) {
    if (reln >= LOOP_FILE_REL_BYTES) return;
    fc_entry* set = fc->e[hash_of(r->dir, rel) % LOOP_FILE_SETS];
    fc_entry* e = &set[0];
    for (int w = 0; w < LOOP_FILE_WAYS; ++w) {
        if (!set[w].dir) {
            e = &set[w];
            break;
        }
        if (set[w].used < e->used) e = &set[w];
    }
    entry_clear(e);
    e->dir = root_dir_share(r->dir);
    e->f = plat_file_share(f);
    e->id = *id;
    e->checked = fc->turn;
    e->used = ++fc->tick;
    memcpy(e->rel, rel, reln + 1);
}

// The file at rel below the root r, by proof of its canonical path: where a link lies on the
// way, it is followed only while it stays inside the root.
static int open_by_proof(const fc_root* r, const char* rel, plat_file** f, fc_found* out) {
    char fs[FS_PATH_BYTES];
    resolved res;
    int rc = resolve_rel(r->path, rel, fs, sizeof fs, &res, 1);
    if (rc != 0) return rc == TOVLS_EINVAL ? FC_ELSEWHERE : rc;
    if (res.is_dir) return FC_ELSEWHERE;
    name_of(out, fs);
    *f = plat_fopen_held(res.held);
    if (*f) return 0;
    return plat_errno_scarce() ? TOVLS_EBUSY : TOVLS_ENOENT;
}

// Opens rel below r: the confined open, else the proof.
static int open_below(const fc_root* r, const char* rel, plat_file** f, fc_found* out) {
    int k = plat_open_beneath(root_dir_fd(r->dir), rel, f);
    if (k == PLAT_BENEATH_FILE) return 0;
    if (k == PLAT_BENEATH_DIR) return FC_ELSEWHERE;
    if (k == PLAT_BENEATH_LINK) return open_by_proof(r, rel, f, out);
    return plat_errno_scarce() ? TOVLS_EBUSY : TOVLS_ENOENT;
}

// fcache_open with no table: the root looked up for this one request.
static int open_untabled(const char* rootname, const char* rel, fc_found* out) {
    char path[ROOT_COPY_BYTES];
    int is_file = 0;
    root_dir* dir = nullptr;
    int rc = roots_find_dir(rootname, path, sizeof path, &is_file, &dir);
    if (rc != 0) return rc == TOVLS_ENOENT ? TOVLS_ENOENT : FC_ELSEWHERE;
    for (int tries = 1; !is_file && !root_dir_current(dir, path); ++tries) {
        int k = roots_follow(rootname, dir);
        root_dir_release(dir);
        dir = nullptr;
        if (k == TOVLS_ENOMEM) return TOVLS_EBUSY;
        if (k != 0 || tries == FOLLOW_TRIES) return TOVLS_ENOENT;
        rc = roots_find_dir(rootname, path, sizeof path, &is_file, &dir);
        if (rc != 0) return rc == TOVLS_ENOENT ? TOVLS_ENOENT : FC_ELSEWHERE;
    }
    fc_root r;
    memset(&r, 0, sizeof r);
    r.dir = dir;
    r.path = path;
    plat_file* f = nullptr;
    rc = dir ? open_below(&r, rel, &f, out) : FC_ELSEWHERE;
    root_dir_release(dir);
    plat_ident id;
    if (rc == 0) {
        plat_fident(f, &id);
        found_from(out, f, &id);
    }
    return rc;
}

int fcache_open(fcache* fc, const char* rootname, const char* rel, fc_found* out) {
    out->f = nullptr;
    if (rel) name_of(out, rel);
    if (!rootname || !rel || !*rel || path_is_safe(rel) != 0) return FC_ELSEWHERE;
    if (!fc) return open_untabled(rootname, rel, out);
    int rc = FC_ELSEWHERE;
    fc_root* r = root_of(fc, rootname, &rc);
    if (!r) return rc;
    if (!r->dir) return FC_ELSEWHERE;
    size_t reln = strlen(rel);
    if (reln < LOOP_FILE_REL_BYTES) {
        fc_entry* set = fc->e[hash_of(r->dir, rel) % LOOP_FILE_SETS];
        for (int w = 0; w < LOOP_FILE_WAYS; ++w) {
            fc_entry* e = &set[w];
            if (e->dir != r->dir || strcmp(e->rel, rel) != 0) continue;
            plat_ident now;
            if (e->checked != fc->turn &&
                !(plat_ident_at(root_dir_fd(r->dir), rel, &now) == 0 &&
                  plat_ident_same(&now, &e->id))) {
                entry_clear(e);  // replaced, changed, gone, or a link now: opened afresh
                break;
            }
            e->checked = fc->turn;
            e->used = ++fc->tick;
            found_from(out, plat_file_share(e->f), &e->id);
            return 0;
        }
    }
    plat_file* f = nullptr;
    rc = open_below(r, rel, &f, out);
    if (rc != 0) return rc;
    plat_ident id;
    plat_fident(f, &id);
    keep_open(fc, r, rel, reln, f, &id);
    found_from(out, f, &id);
    return 0;
}
