// exports: the change watcher with its callback, the host-side listing, link, media-type and
// path-verdict exports, and the two readers of the per-thread error state. Results live in
// static buffers here, so the host never frees what it receives.
#include "internal.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SNAP_MAX 4096
#define SNAP_NAME_BYTES 160
#define SNAP_PATH_BYTES 2200
#define PAGE_MAX_BYTES 16777216    // a listing page delivered whole, terminator not counted
#define SMALL_BYTES 2048
#define HREF_SEGMENT_MAX_BYTES 1099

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
    tovls_change_cb cb;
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
// Listing buffers

static char s_html[PAGE_MAX_BYTES + 1];
static char s_json[PAGE_MAX_BYTES + 1];
static char s_small[SMALL_BYTES];
static const char EMPTY_TEXT[] = "";

// Resolves and reads the folder for a listing export; 0 with the entries, or -1 with the
// failure recorded.
static int listing_entries(const char* rootname, const char* relpath, tovls_dent** e, int* n,
                           int* truncated) {
    char fs_path[FS_PATH_BYTES];
    int is_dir = 0;
    int rc = resolve_request(rootname, relpath, fs_path, sizeof fs_path, &is_dir, nullptr,
                             nullptr);
    if (rc != 0) {
        int code = rc == 404 ? -4 : rc == 400 ? -1 : rc;
        set_error(code, "resolve: %d", rc);
        return -1;
    }
    if (!is_dir) {
        set_error(-4, "not a folder (a file root has no listing)");
        return -1;
    }
    if (list_dir(fs_path, e, n, truncated) != 0) {
        set_error(-4, "list failed");
        return -1;
    }
    return 0;
}

// Copies a finished page into its result buffer and releases the builder. A page that lost
// pieces to a refused allocation is not delivered: the buffer keeps its previous text.
static const char* deliver_page(sbuf* b, char* dst) {
    const char* out = EMPTY_TEXT;
    if (b->failed) {
        set_error(-5, "out of memory");
    } else if (b->n > PAGE_MAX_BYTES) {
        set_error(-6, "page too large");
    } else {
        memcpy(dst, sb_str(b), b->n + 1);
        out = dst;
    }
    sb_free(b);
    return out;
}

// ---------------------------------------------------------------------------------------
// Change watcher

void poll_changes_once(void) {
    chg_init_once();
    struct roots* R = roots_get();
    char name[SNAP_NAME_BYTES];
    tovls_change_cb cb = nullptr;
    void* user = nullptr;
    {
        lock_scope reg(&R->lock);  // the whole scan, folder reading included
        for (int i = 0; i < R->n && i < ROOTS_MAX && !cb; ++i) {
            const tovls_root* r = &R->root[i];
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
                    snprintf(name, sizeof name, "%s", r->name);
                    cb = CHG.cb;
                    user = CHG.user;
                }
            } else if (CHG.nsnap < SNAP_MAX) {  // first sight: recorded, never reported
                chg_snap* s = &CHG.snap[CHG.nsnap++];
                snprintf(s->name, sizeof s->name, "%s", r->name);
                s->files = files;
                s->newest = newest;
            }
        }
    }
    // No lock is held here: the callback may list, poll again or change the roots.
    if (cb) cb(name, "", user);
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

extern "C" TOVLS_API void tovls_poll_changes(void) {
    set_ok();
    poll_changes_once();
}

extern "C" TOVLS_API int tovls_on_change(tovls_change_cb cb, void* user) {
    set_ok();
    chg_init_once();
    lock_scope hold(&CHG.lock);
    CHG.cb = cb;
    CHG.user = user;
    return cb ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Listing, link and media-type exports

// One listing page of a folder inside a root, HTML or one JSON window, into its result buffer.
static const char* listing_page(const char* rootname, const char* relpath, bool json, int offset,
                                int limit, char* out) {
    tovls_dent* e = nullptr;
    int n = 0;
    int truncated = 0;
    if (listing_entries(rootname, relpath, &e, &n, &truncated) != 0) return EMPTY_TEXT;
    sbuf b;
    sb_init(&b);
    if (json)
        render_json(&b, e, n, offset, limit);
    else
        render_html(&b, rootname, relpath, e, n, truncated);
    free_dents(e, n);
    return deliver_page(&b, out);
}

extern "C" TOVLS_API const char* tovls_listing_html(const char* rootname, const char* relpath) {
    set_ok();
    return listing_page(rootname, relpath, false, 0, 0, s_html);
}

extern "C" TOVLS_API const char* tovls_listing_json(const char* rootname, const char* relpath,
                                                    int offset, int limit) {
    set_ok();
    return listing_page(rootname, relpath, true, offset, limit, s_json);
}

extern "C" TOVLS_API int tovls_safe_rel(const char* relpath) {
    set_ok();
    return path_is_safe(relpath);
}

extern "C" TOVLS_API const char* tovls_mime_for(const char* name) {
    set_ok();
    mime_lookup(name, s_small, sizeof s_small);
    return s_small;
}

extern "C" TOVLS_API const char* tovls_href_for(const char* rootname, const char* relpath,
                                                int is_dir) {
    set_ok();
    sbuf b;
    sb_init(&b);
    sb_putc(&b, '/');
    sb_url_encode(&b, rootname ? rootname : "");
    if (relpath && *relpath) {
        char seg[HREF_SEGMENT_MAX_BYTES + 1];
        for (const char* p = relpath;;) {
            const char* slash = strchr(p, '/');
            size_t len = slash ? (size_t)(slash - p) : strlen(p);
            if (len > HREF_SEGMENT_MAX_BYTES) len = HREF_SEGMENT_MAX_BYTES;
            memcpy(seg, p, len);
            seg[len] = 0;
            sb_putc(&b, '/');
            sb_url_encode(&b, seg);
            if (!slash) break;
            if (!slash[1]) {  // a trailing '/' carries over into the link
                sb_putc(&b, '/');
                break;
            }
            p = slash + 1;
        }
    }
    if (is_dir && (b.n == 0 || b.s[b.n - 1] != '/')) sb_putc(&b, '/');
    const char* out = EMPTY_TEXT;
    if (b.failed) {
        set_error(-5, "out of memory");  // a link cut short would lead somewhere else
    } else if (b.n < SMALL_BYTES) {
        memcpy(s_small, sb_str(&b), b.n + 1);
        out = s_small;
    }
    sb_free(&b);
    return out;
}

// ---------------------------------------------------------------------------------------
// Error state

extern "C" TOVLS_API int tovls_last_code(void) { return t_code_get(); }
extern "C" TOVLS_API const char* tovls_last_error(void) { return t_err_get(); }
