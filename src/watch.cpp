// watch: the change watcher's fingerprints, keyed by root name and never removed (a root
// added again under a known name takes over the old one), the host's callback, the changes the
// host reports and the kernel's notices. Leans on roots for the roots to scan, node and
// dirread for what a root's top level shows, plat for locks and plat_dirwatch for the
// notices. A pass copies the
// roots' names and paths under the registry's lock and reads the disk after releasing it, so
// requests, which resolve under the same lock, never wait for a scan.
#include "watch.h"
#include "bounds.h"
#include "dirread.h"
#include "error.h"
#include "node.h"
#include "plat.h"
#include "plat_dirwatch.h"
#include "resolve.h"
#include "roots.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// Change watcher state

struct chg_snap {
    char name[SNAP_NAME_BYTES];  // root name the entry belongs to
    long long files;             // visible top-level entries at the last poll
    long long newest;            // largest of their mtimes, seconds since 1970 UTC; 0 for none
};

// Entries are keyed by root name and never removed: a root added again under a known name
// takes over the old fingerprint.
struct chg_state {
    plat_mutex lock;  // guards everything below; taken after the registry's lock, never before
    watch_cb cb;
    void* user;
    chg_snap snap[SNAP_MAX_ENTRIES];
    int nsnap;
};
static chg_state CHG;

static void chg_init_objects(void) { plat_mutex_init(&CHG.lock); }

static void chg_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, chg_init_objects);  // exactly once, also under a race
}

static int snap_find(const char* name) {
    for (int i = 0; i < CHG.nsnap; ++i)
        if (strcmp(CHG.snap[i].name, name) == 0) return i;
    return -1;
}

// ---------------------------------------------------------------------------------------
// The roots of a pass

// Copies one root into the list; 1 (stop) when memory runs out, the roots copied so far
// making the pass. Called with the registry's lock held: it allocates, it reads no disk.
static int list_one(const tovls_root* r, void* arg) {
    watch_list* L = static_cast<watch_list*>(arg);
    if (L->n == L->cap) {
        int cap = L->cap ? L->cap * 2 : 16;
        void* grown = realloc(L->root, (size_t)cap * sizeof(watch_root));
        if (!grown) return 1;
        L->root = static_cast<watch_root*>(grown);
        L->cap = cap;
    }
    size_t nn = strlen(r->name) + 1;
    size_t pn = strlen(r->path) + 1;
    char* block = static_cast<char*>(malloc(nn + pn));  // the name, then the path
    if (!block) return 1;
    memcpy(block, r->name, nn);
    memcpy(block + nn, r->path, pn);
    L->root[L->n].name = block;
    L->root[L->n].path = block + nn;
    L->n += 1;
    return 0;
}

void watch_list_take(watch_list* L) {
    L->root = nullptr;
    L->n = 0;
    L->cap = 0;
    roots_each(list_one, L);
}

void watch_list_free(watch_list* L) {
    for (int i = 0; i < L->n; ++i) free(L->root[i].name);  // one block with the path
    free(L->root);
    L->root = nullptr;
    L->n = 0;
    L->cap = 0;
}

// ---------------------------------------------------------------------------------------
// Change watcher

// One scanned root on its way into the table, and what it leaves for the pass.
struct chg_settle {
    const watch_root* root;  // as the pass copied it
    long long files;         // its fingerprint, read with no lock held
    long long newest;
    char name[SNAP_NAME_BYTES];  // the root to report, when cb is set
    watch_cb cb;
    void* user;
    int changed;                 // 1 when its fingerprint moved since the last pass
};

// Called for each root of the registry as it stands, under its lock: the root named as the
// scanned one, at the same path, takes the fingerprint into the table (first sight recorded,
// a change reported). A root removed since the copy, or added again elsewhere under its name,
// is not found: its scan is dropped, neither recorded nor reported.
static int settle_one(const tovls_root* r, void* arg) {
    chg_settle* p = static_cast<chg_settle*>(arg);
    if (strcmp(r->name, p->root->name) != 0) return 0;
    if (strcmp(r->path, p->root->path) != 0) return 1;
    lock_scope hold(&CHG.lock);
    int k = snap_find(r->name);
    if (k >= 0) {
        chg_snap* s = &CHG.snap[k];
        bool changed = s->files != p->files || s->newest != p->newest;
        s->files = p->files;
        s->newest = p->newest;
        p->changed = changed;
        if (changed) roots_mark_changed();  // a TV browsing the tree learns of it either way
        if (changed && CHG.cb) {  // without a callback the change is absorbed
            snprintf(p->name, sizeof p->name, "%s", r->name);
            p->cb = CHG.cb;
            p->user = CHG.user;
        }
    } else if (CHG.nsnap < SNAP_MAX_ENTRIES) {  // first sight: recorded, never reported
        chg_snap* s = &CHG.snap[CHG.nsnap++];
        snprintf(s->name, sizeof s->name, "%s", r->name);
        s->files = p->files;
        s->newest = p->newest;
    }
    return 1;
}

void poll_listed(const watch_list* L) {
    chg_init_once();
    for (int i = 0; i < L->n; ++i) {
        chg_settle p;
        p.root = &L->root[i];
        p.cb = nullptr;
        p.user = nullptr;
        p.changed = 0;
        snapshot_root(p.root->name, &p.files, &p.newest);  // the disk, with no lock held
        roots_each(settle_one, &p);
        if (p.changed) dir_forget_names(p.root->path);  // what the listings keep of it goes
        // No lock is held here: the callback may list, poll again or change the roots.
        if (p.cb) {
            p.cb(p.name, "", p.user);
            return;  // one report per pass; the roots after it wait for the next
        }
    }
}

void poll_changes_once(void) {
    watch_list L;
    watch_list_take(&L);  // names and paths copied under the registry's lock, then released
    poll_listed(&L);
    watch_list_free(&L);
}

int watch_set_callback(watch_cb cb, void* user) {
    chg_init_once();
    lock_scope hold(&CHG.lock);
    CHG.cb = cb;
    CHG.user = user;
    return cb ? 1 : 0;
}

void watch_report(const char* name, const char* relpath) {
    chg_init_once();
    watch_cb cb;
    void* user;
    {
        lock_scope hold(&CHG.lock);
        cb = CHG.cb;
        user = CHG.user;
    }
    if (cb) cb(name, relpath, user);
}

void snapshot_root(const char* name, long long* files, long long* newest) {
    *files = 0;
    *newest = 0;
    // What a listing of the root's top shows, by the folder reader's own rules: a change no
    // listing shows (a hidden name, a pipe, a link leading out) is no change.
    node_scope top;
    if (node_open(nullptr, name, "", &top.n) != 0) return;  // a missing folder counts as empty
    dir_listing l;
    if (dir_open(&top.n, 0, &l) != 0) return;  // so does a file root
    const dir_stat* st = dir_stats(&l);
    for (int i = 0; i < l.n; ++i) {
        long long m = 0;
        if (st) {
            const dir_stat& s = st[dir_index(&l, i)];
            if (!s.listed) continue;  // removed meanwhile
            m = s.mtime;
        } else if (dir_examine(&l, i, nullptr, &m) != 0) {
            continue;
        }
        *files += 1;
        if (m > *newest) *newest = m;
    }
    dir_close(&l);
}

// ---------------------------------------------------------------------------------------
// Changes reported by the host

int watch_notify(const char* name, const char* path) {
    char root[ROOT_PATH_MAX_BYTES + 1];
    int is_file = 0;
    if (!name || roots_find(name, root, sizeof root, &is_file) != 0) return TOVLS_ENOENT;
    int safe = path ? path_is_safe(path) : 0;
    if (safe != 0) return safe;
    size_t rn = strlen(root);
    size_t pn = path ? strlen(path) : 0;
    char* at = static_cast<char*>(malloc(rn + pn + 2));
    if (at) {  // without memory the kept names still go when their folder's identity moves
        snprintf(at, rn + pn + 2, pn ? "%s/%s" : "%s", root, path ? path : "");
        while (pn && at[strlen(at) - 1] == '/') at[strlen(at) - 1] = 0;
        dir_forget_names(at);
        free(at);
    }
    roots_mark_changed();
    return 0;
}

// ---------------------------------------------------------------------------------------
// The kernel's notices: the listener's thread alone

struct watched {
    int wd;
    char* path;     // the folder's path: its root's path, then the path below it
    size_t root_n;  // the bytes of path that are its root's path
    char* name;     // its root's name
};
struct notices {
    int fd;        // set by watch_notices_start, before any other use; -1 for none
    unsigned gen;  // roots_generation at the last sync
    int synced;
    watched dir[WATCH_DIRS_MAX];
    int n;
};
static notices NT;  // all zero: no bytes in the library's file for its 8 KiB

static void notices_clear(void) {
    for (int i = 0; i < NT.n; ++i) {
        plat_dirwatch_remove(NT.fd, NT.dir[i].wd);
        free(NT.dir[i].path);  // one block with the name
    }
    NT.n = 0;
}

// Watches the folder rel below the root called name at root: 1 when it was added (0 when
// there is no room, it is watched already or cannot be watched).
static int watch_one(const char* name, const char* root, const char* rel) {
    if (NT.n >= WATCH_DIRS_MAX) return 0;
    size_t rn = strlen(root), n = rn + strlen(rel) + 2, nn = strlen(name) + 1;
    char* path = static_cast<char*>(malloc(n + nn));  // the path, then the root's name
    if (!path) return 0;
    snprintf(path, n, rel[0] ? "%s/%s" : "%s", root, rel);
    memcpy(path + n, name, nn);
    int wd = plat_dirwatch_add(NT.fd, path);
    bool known = false;  // the kernel gives a folder watched already the same number
    for (int i = 0; i < NT.n && !known; ++i) known = NT.dir[i].wd == wd;
    if (wd < 0 || known) {
        free(path);
        return 0;
    }
    NT.dir[NT.n] = watched{wd, path, rn, path + n};
    NT.n += 1;
    return 1;
}

// The folders in the watched folder k, added in the order the folder reader gives them while
// there is room.
static void watch_below(int k) {
    const watched w = NT.dir[k];  // a copy: the table grows meanwhile
    const char* rel = w.path + w.root_n + (w.path[w.root_n] == '/' ? 1 : 0);
    char root[ROOT_PATH_MAX_BYTES + 1];
    if (w.root_n >= sizeof root) return;
    memcpy(root, w.path, w.root_n);
    root[w.root_n] = 0;
    node_scope dir;
    if (node_open(nullptr, w.name, rel, &dir.n) != 0) return;
    dir_listing l;
    if (dir_open(&dir.n, 0, &l) != 0) return;
    for (int i = 0; i < l.n && NT.n < WATCH_DIRS_MAX; ++i) {
        const dir_entry* e = dir_ent(&l, i);
        if (!e->is_dir) continue;
        size_t n = strlen(rel) + strlen(e->name) + 2;
        char* sub = static_cast<char*>(malloc(n));
        if (!sub) break;
        snprintf(sub, n, rel[0] ? "%s/%s" : "%s%s", rel, e->name);
        watch_one(w.name, root, sub);
        free(sub);
    }
    dir_close(&l);
}

int watch_notices_start(void) {
    NT.fd = plat_dirwatch_open();
    NT.synced = 0;
    NT.n = 0;
    return NT.fd;
}

void watch_notices_sync(void) {
    if (NT.fd < 0) return;
    unsigned gen = roots_generation();
    if (NT.synced && gen == NT.gen) return;
    NT.synced = 1;
    NT.gen = gen;
    notices_clear();
    watch_list L;
    watch_list_take(&L);
    for (int i = 0; i < L.n && NT.n < WATCH_DIRS_MAX; ++i)
        watch_one(L.root[i].name, L.root[i].path, "");
    watch_list_free(&L);
    // Breadth first, a level of every root after another, so each root has its top first.
    for (int k = 0; k < NT.n && NT.n < WATCH_DIRS_MAX; ++k) watch_below(k);
}

void watch_notices_read(void) {
    if (NT.fd < 0) return;
    int wds[64], grew[64];
    int lost = 0;
    int n = plat_dirwatch_read(NT.fd, wds, grew, 64, &lost);
    bool any = lost != 0;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < NT.n; ++k) {
            if (NT.dir[k].wd != wds[i]) continue;
            dir_forget_names(NT.dir[k].path);
            if (grew[i]) watch_below(k);  // a folder made or moved in is watched too
            any = true;
            break;
        }
    if (lost)
        for (int k = 0; k < NT.n; ++k) dir_forget_names(NT.dir[k].path);
    // One count for the lot: a copy of a thousand files is one change to the subscribers.
    if (any) roots_mark_changed();
}

void watch_notices_stop(void) {
    notices_clear();
    plat_dirwatch_close(NT.fd);
    NT.fd = -1;
    NT.synced = 0;
}
