// watch: the change watcher's fingerprints, keyed by root name and never removed (a root
// added again under a known name takes over the old one), and the host's callback. Leans on
// roots for the roots to scan and plat for the folder streams and status.
#include "watch.h"
#include "plat.h"
#include "roots.h"
#include <cstdio>
#include <cstring>

#define SNAP_MAX 4096
#define SNAP_NAME_BYTES 160
#define SNAP_PATH_BYTES 2200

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
    chg_snap snap[SNAP_MAX];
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
// Change watcher

// What one pass carries through roots_each: the root to report, if any.
struct chg_pass {
    char name[SNAP_NAME_BYTES];
    watch_cb cb;
    void* user;
};

// One root of a pass; 1 (stop) once a change is to be reported.
static int poll_one(const tovls_root* r, void* arg) {
    chg_pass* p = static_cast<chg_pass*>(arg);
    long long files = 0;
    long long newest = 0;
    snapshot_root(r->path, &files, &newest);
    lock_scope hold(&CHG.lock);
    int k = snap_find(r->name);
    if (k >= 0) {
        chg_snap* s = &CHG.snap[k];
        bool changed = s->files != files || s->newest != newest;
        s->files = files;
        s->newest = newest;
        if (changed && CHG.cb) {  // without a callback the change is absorbed
            snprintf(p->name, sizeof p->name, "%s", r->name);
            p->cb = CHG.cb;
            p->user = CHG.user;
            return 1;
        }
    } else if (CHG.nsnap < SNAP_MAX) {  // first sight: recorded, never reported
        chg_snap* s = &CHG.snap[CHG.nsnap++];
        snprintf(s->name, sizeof s->name, "%s", r->name);
        s->files = files;
        s->newest = newest;
    }
    return 0;
}

void poll_changes_once(void) {
    chg_init_once();
    chg_pass p;
    p.cb = nullptr;
    p.user = nullptr;
    roots_each(poll_one, &p);  // the registry's lock is held for the whole scan
    // No lock is held here: the callback may list, poll again or change the roots.
    if (p.cb) p.cb(p.name, "", p.user);
}

int watch_set_callback(watch_cb cb, void* user) {
    chg_init_once();
    lock_scope hold(&CHG.lock);
    CHG.cb = cb;
    CHG.user = user;
    return cb ? 1 : 0;
}

void snapshot_root(const char* path, long long* files, long long* newest) {
    *files = 0;
    *newest = 0;
    plat_dir* d = plat_opendir(path);  // a file root or a missing folder counts as empty
    if (!d) return;
    char full[SNAP_PATH_BYTES];
    for (const char* name = plat_readdir(d); name; name = plat_readdir(d)) {
        if (name[0] == '.') continue;
        int k = snprintf(full, sizeof full, "%s/%s", path, name);
        if (k < 0 || (size_t)k >= sizeof full) continue;  // a cut path could name another object
        plat_stat_t st;
        if (plat_stat(full, &st, 1) != 0) continue;  // dangling link, removed meanwhile
        *files += 1;
        if (st.mtime > *newest) *newest = st.mtime;
    }
    plat_closedir(d);
}
