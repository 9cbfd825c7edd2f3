// dirread: a folder's names and kinds read from the open folder, filtered and sorted, and kept
// for large folders while the folder is unchanged. Leans on node for the folder's stream and
// its entries' status (the kind of root's own), plat_fs for canonical paths, plat for locks and
// clocks, text for copying a path.
#include "dirread.h"
#include "../include/tovls.h"  // the result codes
#include "node.h"
#include "plat.h"
#include "plat_fs.h"
#include "text.h"
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#define LIST_FIRST_CAP 64        // entries allocated with the first one; doubles when full
#define NAMES_FIRST_BYTES 16384  // the first block of names; doubles when full
#define PATH_SLACK_BYTES 256     // room for a name kept with the first path block

// The kept names. A listing needs the whole folder's order, but the status of the entries it
// shows only; a large folder's names are kept for the listings that follow, as long as the
// folder itself has not changed since: its identity (device, inode, size, and modification and
// status change times to the nanosecond; the second cannot be set back) is compared at every
// listing, and names read within two seconds of the folder's last change are never reused,
// since a coarse clock could hide a change made in the same tick. Names unused for a while are
// let go.
#define NAMES_CACHE_MIN 1000          // smaller folders are read afresh for every listing
#define NAMES_CACHE_FOLDERS 8
#define NAMES_IDLE_MS 30000
#define NAMES_SETTLE_S 2

// The entries of one filter in one order, shared by the listings that show it and kept by their
// names for the pages that follow; refs (under NAMES.lock) counts both.
struct dir_view {
    int refs;
    int sort;
    char* q;
    int n;
    int dirs;
    int* pos;
};

struct dir_names {
    char* path;        // canonical folder path: the key
    plat_ident id;     // the folder when its names were read
    long long read_s;  // wall clock then
    long long used_ms; // last use, monotonic
    int refs;          // listings in progress
    int cached;        // 1 while the cache holds it
    char* arena;       // every name, NUL-terminated, one block
    size_t arena_n;
    dir_entry* ent;
    int n;
    int truncated;
    int* order[SORT_KINDS];  // the orders made so far, indices into ent; order[SORT_NAME] unused
    dir_view* view;          // the last filter's, or NULL
    size_t order_bytes;      // the orders' and the view's bytes, counted with the names
    dir_stat* stats;         // every entry examined, while listings hold them (stats_refs)
    int stats_refs;
    long long stats_ms;      // monotonic ms they were made at, for those no listing holds yet
    dir_stat* part;          // records being made a slice at a time (dir_stats_step), or NULL
    int part_n;              // ... entries examined so far
    int part_busy;           // 1 while a loop examines a slice of them, outside the lock
    long long part_ms;       // ... monotonic ms of the last slice
    struct {
        bool (*pred)(const dir_entry*);  // a test the names were counted by, or NULL
        int n;                           // ... how many passed it
    } memo[2];                           // the last two tests asked, the older given up first
    dir_names* next;
};

static struct {
    plat_mutex lock;   // guards everything below and every dir_names' refs, cached, used_ms
    dir_names* head;   // most recently used first
    int count;
    size_t bytes;
} NAMES;
static std::atomic<int> names_held{0};  // NAMES.count, read without the lock

// The full path of one entry, built in one block reused for every entry of a folder: the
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

static void names_init_objects(void) { plat_mutex_init(&NAMES.lock); }

static void names_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, names_init_objects);  // exactly once, also under a race
}

static size_t names_bytes(const dir_names* x) {
    return x->arena_n + (size_t)x->n * sizeof(dir_entry) + sizeof *x + x->order_bytes;
}

static size_t view_bytes(const dir_view* v) {
    return v ? sizeof *v + strlen(v->q) + 1 + (size_t)(v->n > 0 ? v->n : 1) * sizeof(int) : 0;
}

// Drops one hold of v, freeing it with the last. The lock is held.
static void view_put(dir_view* v) {
    if (!v || --v->refs > 0) return;
    free(v->q);
    free(v->pos);
    free(v);
}

static void names_free(dir_names* x) {
    if (!x) return;
    free(x->stats);  // no listing holds them: records made a slice at a time and not yet taken
    free(x->part);
    view_put(x->view);
    free(x->path);
    free(x->arena);
    free(x->ent);
    for (int* o : x->order) free(o);
    free(x);
}

static bool same_folder(const plat_ident& a, const plat_ident& b) { return plat_ident_same(&a, &b); }

// The order of every listing: folders first, then the names' bytes.
static int entry_cmp(const void* a, const void* b) {
    const dir_entry* x = static_cast<const dir_entry*>(a);
    const dir_entry* y = static_cast<const dir_entry*>(b);
    if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
    return strcmp(x->name, y->name);
}

// The kind of the entry name of d: 1 folder, 0 file, -1 not listed (hidden names and the name
// cap aside). Only what the folder cannot say is examined: links and unknown kinds. A link is
// listed only when its target lies in the listed folder itself.
static int listed_kind(const node_ops* ops, void* d, const char* dirpath, const char* name,
                       size_t namelen, int kind, path_block* pb, bool* short_of_memory) {
    if (kind == PLAT_KIND_DIR) return 1;
    if (kind == PLAT_KIND_FILE) return 0;
    if (kind == PLAT_KIND_OTHER) return -1;
    plat_stat_t st;
    plat_ident id;
    if (ops->examine(d, name, &st, &id) != 0) return -1;  // broken link, no permission, gone
    if (!st.is_dir && !st.is_file) return -1;            // pipes, sockets, devices
    if (st.is_link) {
        if (path_set(pb, dirpath, name, namelen) != 0) {
            *short_of_memory = true;
            return -1;
        }
        char* canon = plat_realpath(pb->s);
        bool inside = canon && plat_path_under(canon, dirpath);
        free(canon);
        if (!inside) return -1;
    }
    return st.is_dir;
}

// Reads the names of the open folder d (at dirpath) into a new record; NULL when memory ran out
// before the record itself could be made. Memory that runs out later cuts the names short and
// marks them truncated, as the caps do.
static dir_names* names_read(const node_ops* ops, void* d, const char* dirpath,
                             const plat_ident* id) {
    dir_names* x = static_cast<dir_names*>(calloc(1, sizeof(dir_names)));
    if (!x) return nullptr;
    x->id = *id;
    x->read_s = plat_wall_s();
    size_t acap = 0;
    int ecap = 0;
    path_block pb = {nullptr, 0, strlen(dirpath)};
    bool short_of_memory = false;
    int kind = 0;
    for (const char* name = ops->next(d, &kind); name; name = ops->next(d, &kind)) {
        if (name[0] == '.') continue;  // hidden entries are never listed
        size_t namelen = strlen(name);
        if (namelen > LIST_NAME_MAX_BYTES) {
            x->truncated = 1;
            continue;
        }
        int is_dir = listed_kind(ops, d, dirpath, name, namelen, kind, &pb, &short_of_memory);
        if (short_of_memory) break;
        if (is_dir < 0) continue;
        if (x->n >= LIST_MAX_ENTRIES) {
            x->truncated = 1;
            break;
        }
        if (x->arena_n + namelen + 1 > acap) {
            size_t ncap = acap ? acap * 2 : NAMES_FIRST_BYTES;
            while (ncap < x->arena_n + namelen + 1) ncap *= 2;
            char* a = static_cast<char*>(realloc(x->arena, ncap));
            if (!a) {
                short_of_memory = true;
                break;
            }
            x->arena = a;
            acap = ncap;
        }
        if (x->n == ecap) {
            int ncap = ecap ? ecap * 2 : LIST_FIRST_CAP;
            dir_entry* g = static_cast<dir_entry*>(realloc(x->ent, (size_t)ncap * sizeof *g));
            if (!g) {
                short_of_memory = true;
                break;
            }
            x->ent = g;
            ecap = ncap;
        }
        memcpy(x->arena + x->arena_n, name, namelen + 1);
        // The offset for now: the arena may still move.
        x->ent[x->n].name = reinterpret_cast<const char*>(x->arena_n);
        x->ent[x->n].is_dir = is_dir;
        x->arena_n += namelen + 1;
        x->n += 1;
    }
    free(pb.s);
    if (short_of_memory) x->truncated = 1;
    for (int i = 0; i < x->n; ++i)
        x->ent[i].name = x->arena + reinterpret_cast<size_t>(x->ent[i].name);
    if (x->n >= 2) qsort(x->ent, (size_t)x->n, sizeof *x->ent, entry_cmp);
    return x;
}

// Drops kept names no listing uses, the least recently used first, until at most
// NAMES_CACHE_FOLDERS folders and NAMES_CACHE_BYTES remain, and every one unused since before
// idle_before (monotonic ms; -1 for none). The lock is held.
static void names_evict(long long idle_before) {
    dir_names** pp = &NAMES.head;
    int seen = 0;
    size_t kept = 0;
    while (*pp) {
        dir_names* x = *pp;
        ++seen;
        bool over = seen > NAMES_CACHE_FOLDERS || kept + names_bytes(x) > NAMES_CACHE_BYTES ||
                    (idle_before >= 0 && x->used_ms < idle_before);
        if (over && x->refs == 0) {
            *pp = x->next;
            NAMES.count -= 1;
            NAMES.bytes -= names_bytes(x);
            names_free(x);
            --seen;
            continue;
        }
        kept += names_bytes(x);
        pp = &x->next;
    }
    names_held.store(NAMES.count);
}

// The names of the folder open as d at dirpath (its identity id, as the handle found it), from
// the cache while the folder is unchanged, else read now (and, with keep, kept when large).
// NULL when memory is short. Released with names_put.
static dir_names* names_get(const node_ops* ops, void* d, const char* dirpath,
                            const plat_ident& id, bool keep) {
    names_init_once();
    bool known = id.ino != 0 || id.dev != 0;
    long long now = plat_mono_ms();
    {
        lock_scope hold(&NAMES.lock);
        names_evict(now - NAMES_IDLE_MS);
        for (dir_names** pp = &NAMES.head; *pp; pp = &(*pp)->next) {
            dir_names* x = *pp;
            if (strcmp(x->path, dirpath) != 0) continue;
            *pp = x->next;  // out of the list: back in front, or gone
            if (known && same_folder(x->id, id) && x->read_s >= id.mtime_s + NAMES_SETTLE_S) {
                x->refs += 1;
                x->used_ms = now;
                x->next = NAMES.head;
                NAMES.head = x;
                return x;
            }
            NAMES.count -= 1;
            NAMES.bytes -= names_bytes(x);
            x->cached = 0;
            if (x->refs == 0) names_free(x);  // else the last listing in progress frees it
            names_held.store(NAMES.count);
            break;
        }
    }
    dir_names* x = names_read(ops, d, dirpath, &id);
    if (!x) return nullptr;
    x->refs = 1;
    x->used_ms = now;
    if (!keep || !known || x->n < NAMES_CACHE_MIN || names_bytes(x) > NAMES_CACHE_BYTES)
        return x;
    x->path = x_strdup(dirpath);
    if (!x->path) return x;
    lock_scope hold(&NAMES.lock);
    // Listings that came at once each read the names; the first kept serves them all, and the
    // copies go at once rather than with their listings.
    for (dir_names* y = NAMES.head; y; y = y->next) {
        if (strcmp(y->path, dirpath) != 0 || !same_folder(y->id, id)) continue;
        y->refs += 1;
        y->used_ms = now;
        names_free(x);
        return y;
    }
    x->cached = 1;
    x->next = NAMES.head;
    NAMES.head = x;
    NAMES.count += 1;
    NAMES.bytes += names_bytes(x);
    names_evict(-1);
    names_held.store(NAMES.count);
    return x;
}

static void names_put(dir_names* x) {
    if (!x) return;
    lock_scope hold(&NAMES.lock);
    x->refs -= 1;
    if (!x->cached && x->refs == 0) names_free(x);
}

// ---------------------------------------------------------------------------------------
// Orders and the filter

struct order_item {
    const dir_entry* e;
    long long key;  // time or size; -1 for a folder by size or an entry not examined
    int idx;        // place in the name order, which breaks ties
};

static int group_cmp(const order_item* x, const order_item* y) {
    if (x->e->is_dir != y->e->is_dir) return x->e->is_dir ? -1 : 1;
    return 0;
}

static int natural_item_cmp(const void* a, const void* b) {
    const order_item* x = static_cast<const order_item*>(a);
    const order_item* y = static_cast<const order_item*>(b);
    int g = group_cmp(x, y);
    return g ? g : natural_cmp(x->e->name, y->e->name);
}

static int key_item_cmp(const void* a, const void* b) {
    const order_item* x = static_cast<const order_item*>(a);
    const order_item* y = static_cast<const order_item*>(b);
    int g = group_cmp(x, y);
    if (g) return g;
    if (x->key != y->key) return x->key < y->key ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

// The order sort of x's entries, made now (the folder d examined for time and size): a block of
// x->n indices, or NULL when memory is short.
static int* order_make(const dir_names* x, const node_ops* ops, void* d, int sort) {
    size_t n = x->n > 0 ? (size_t)x->n : 1;
    order_item* it = static_cast<order_item*>(malloc(n * sizeof *it));
    int* out = static_cast<int*>(malloc(n * sizeof *out));
    if (!it || !out) {
        free(it);
        free(out);
        return nullptr;
    }
    for (int i = 0; i < x->n; ++i) {
        it[i].e = &x->ent[i];
        it[i].idx = i;
        it[i].key = -1;
        if (sort == SORT_NATURAL || (sort == SORT_SIZE && x->ent[i].is_dir)) continue;
        plat_stat_t st;
        plat_ident id;
        if (ops->examine(d, x->ent[i].name, &st, &id) != 0) continue;  // shown as it is left out
        it[i].key = sort == SORT_SIZE ? st.size : st.mtime;
    }
    if (x->n >= 2)
        qsort(it, (size_t)x->n, sizeof *it, sort == SORT_NATURAL ? natural_item_cmp : key_item_cmp);
    for (int i = 0; i < x->n; ++i) out[i] = it[i].idx;
    free(it);
    return out;
}

// The order sort of x, kept with x once made: made outside the lock, and one made meanwhile by
// another listing wins. NULL when memory is short.
static const int* order_get(dir_names* x, const node_ops* ops, void* d, int sort) {
    {
        lock_scope hold(&NAMES.lock);
        if (x->order[sort]) return x->order[sort];
    }
    int* made = order_make(x, ops, d, sort);
    if (!made) return nullptr;
    lock_scope hold(&NAMES.lock);
    if (x->order[sort]) {
        free(made);
        return x->order[sort];
    }
    size_t k = (size_t)(x->n > 0 ? x->n : 1) * sizeof(int);
    x->order[sort] = made;
    x->order_bytes += k;
    if (x->cached) {
        NAMES.bytes += k;
        names_evict(-1);  // x is in use: it stays
    }
    return made;
}

// The view of x's entries in the order pos (NULL: by name) whose names hold q, held for the
// caller: the one x keeps when it is the same filter in the same order, else made now and kept
// in its place. NULL when memory is short.
static dir_view* view_get(dir_names* x, int sort, const int* pos, const char* q) {
    {
        lock_scope hold(&NAMES.lock);
        dir_view* v = x->view;
        if (v && v->sort == sort && strcmp(v->q, q) == 0) {
            v->refs += 1;
            return v;
        }
    }
    dir_view* v = static_cast<dir_view*>(calloc(1, sizeof *v));
    if (!v) return nullptr;
    v->refs = 1;
    v->sort = sort;
    v->q = x_strdup(q);
    v->pos = static_cast<int*>(malloc((size_t)(x->n > 0 ? x->n : 1) * sizeof(int)));
    if (!v->q || !v->pos) {
        lock_scope hold(&NAMES.lock);
        view_put(v);
        return nullptr;
    }
    for (int i = 0; i < x->n; ++i) {
        int k = pos ? pos[i] : i;
        if (!name_holds(x->ent[k].name, q)) continue;
        v->pos[v->n++] = k;
        v->dirs += x->ent[k].is_dir;
    }
    lock_scope hold(&NAMES.lock);
    size_t was = view_bytes(x->view), now = view_bytes(v);
    view_put(x->view);
    x->view = v;
    v->refs += 1;  // x's hold
    x->order_bytes = x->order_bytes - was + now;
    if (x->cached) {
        NAMES.bytes = NAMES.bytes - was + now;
        names_evict(-1);
    }
    return v;
}

int dir_open(const node* folder, int keep, dir_listing* out) {
    return dir_open_query(folder, keep, nullptr, out);
}

int dir_open_query(const node* folder, int keep, const list_query* query, dir_listing* out) {
    memset(out, 0, sizeof *out);
    if (!folder || folder->kind != NODE_DIR || !folder->path) return TOVLS_ENOENT;
    const node_ops* ops = folder->ops;
    void* d = ops->entries(folder);  // the handle's own folder: nothing opened by name
    if (!d) return plat_errno_scarce() ? TOVLS_EBUSY : TOVLS_ENOENT;
    dir_names* x = names_get(ops, d, folder->path, folder->id, keep != 0);  // as the handle found it
    if (!x) {
        ops->close(d);
        return TOVLS_ENOMEM;
    }
    out->ent = x->ent;
    out->n = x->n;
    out->truncated = x->truncated;
    out->d = d;
    out->ops = ops;
    out->names = x;
    for (int i = 0; i < x->n && x->ent[i].is_dir; ++i) out->dirs += 1;
    if (!query) return 0;
    int sort = query->sort > SORT_NAME && query->sort < SORT_KINDS ? query->sort : SORT_NAME;
    if (sort != SORT_NAME) {
        out->pos = order_get(x, ops, d, sort);
        if (!out->pos) {
            dir_close(out);
            return TOVLS_ENOMEM;
        }
    }
    out->desc = query->desc ? 1 : 0;
    if (query->q && *query->q) {
        dir_view* v = view_get(x, sort, out->pos, query->q);
        if (!v) {
            dir_close(out);
            return TOVLS_ENOMEM;
        }
        out->view = v;
        out->pos = v->pos;
        out->n = v->n;
        out->dirs = v->dirs;
    }
    return 0;
}

int dir_open_page(const node* folder, int keep, dir_listing* out, sbuf* page,
                  const list_query* query) {
    int rc = dir_open_query(folder, keep, query, out);
    if (rc == TOVLS_ENOMEM) page->failed = 1;
    if (rc == 0) return 1;
    return rc == TOVLS_ENOMEM ? 0 : rc;
}

int dir_examine(const dir_listing* l, int i, long long* size, long long* mtime) {
    const dir_entry* e = dir_ent(l, i);
    plat_stat_t st;
    plat_ident id;
    if (!l->d || l->ops->examine(l->d, e->name, &st, &id) != 0) return -1;
    if (!st.is_dir && !st.is_file) return -1;
    if (size) *size = e->is_dir ? -1 : st.size;
    if (mtime) *mtime = st.mtime;
    return 0;
}

// Records made a slice at a time that no listing took within this long are examined again.
#define STATS_FRESH_MS 1000

static thread_local bool t_sliced = false;  // a slice of records was made in this loop turn

void dir_turn(void) { t_sliced = false; }

// Examines entries [from, to) of x into s, relative to l's folder; stops early, at a multiple
// of 32 entries, once the monotonic clock reaches until (0: never). The entry it stopped at.
static int examine_range(const dir_listing* l, dir_names* x, dir_stat* s, int from, int to,
                         long long until) {
    int k = from;
    for (; k < to; ++k) {
        if (until && k > from && (k & 31) == 0 && plat_mono_ms() >= until) break;
        plat_stat_t st;
        plat_ident id;
        const dir_entry* e = &x->ent[k];
        if (l->ops->examine(l->d, e->name, &st, &id) != 0 || (!st.is_dir && !st.is_file)) continue;
        s[k].size = e->is_dir ? -1 : st.size;
        s[k].mtime = st.mtime;
        s[k].listed = 1;
    }
    return k;
}

int dir_stats_step(dir_listing* l) {
    if (l->stats || !l->names || l->view || !l->d) return 1;
    dir_names* x = l->names;
    long long now = plat_mono_ms();
    {
        lock_scope hold(&NAMES.lock);
        // Names the next listing reads again (a small folder's, one changed too recently) would
        // lose the records made so far: those are examined whole, as dir_stats does.
        if (!x->cached || x->read_s < x->id.mtime_s + NAMES_SETTLE_S) return 1;
        if (x->stats) {
            if (x->stats_refs > 0 || now - x->stats_ms <= STATS_FRESH_MS) return 1;
            free(x->stats);  // made long ago and never taken: sizes may have changed since
            x->stats = nullptr;
        }
        if (x->part_busy || t_sliced) return 0;  // another loop's slice, or this turn's is done
        if (x->part && now - x->part_ms > STATS_FRESH_MS) {  // given up on: examined again
            free(x->part);
            x->part = nullptr;
        }
        if (!x->part) {
            x->part = static_cast<dir_stat*>(calloc((size_t)(x->n ? x->n : 1), sizeof(dir_stat)));
            if (!x->part) return 1;  // dir_stats says memory is short
            x->part_n = 0;
        }
        x->part_busy = 1;
    }
    t_sliced = true;
    int k = examine_range(l, x, x->part, x->part_n, x->n, now + LOOP_SLICE_MS);
    lock_scope hold(&NAMES.lock);
    x->part_busy = 0;
    x->part_n = k;
    x->part_ms = plat_mono_ms();
    if (k < x->n) return 0;
    if (x->stats) {
        free(x->part);  // a listing examined them whole meanwhile
    } else {
        x->stats = x->part;
        x->stats_ms = x->part_ms;
    }
    x->part = nullptr;
    return 1;
}

const dir_stat* dir_stats(dir_listing* l) {
    if (l->stats || !l->names || l->view) return l->stats;
    dir_names* x = l->names;
    {
        lock_scope hold(&NAMES.lock);
        if (x->stats) {
            x->stats_refs += 1;
            return l->stats = x->stats;
        }
    }
    if (!l->d) return nullptr;
    dir_stat* s = static_cast<dir_stat*>(calloc((size_t)(x->n ? x->n : 1), sizeof(dir_stat)));
    if (!s) return nullptr;
    examine_range(l, x, s, 0, x->n, 0);
    lock_scope hold(&NAMES.lock);
    if (x->stats) free(s);  // another listing examined them meanwhile: its records are shared
    else x->stats = s;
    x->stats_refs += 1;
    return l->stats = x->stats;
}

const dir_stat* dir_stats_made(dir_listing* l) {
    if (l->stats || !l->names || l->view) return l->stats;
    lock_scope hold(&NAMES.lock);
    if (!l->names->stats) return nullptr;
    l->names->stats_refs += 1;
    return l->stats = l->names->stats;
}

long long dir_own_bytes(const dir_listing* l, int with_stats) {
    const dir_names* x = l->names;
    if (!x) return 0;
    lock_scope hold(&NAMES.lock);
    // Kept and settled, the next listing shares them; names read within the settling time are
    // read again by the next, so they are this listing's alone, kept or not.
    if (x->cached && x->read_s >= x->id.mtime_s + NAMES_SETTLE_S) return 0;
    long long own = (long long)names_bytes(x);
    if (with_stats) own += (long long)(x->n ? x->n : 1) * (long long)sizeof(dir_stat);
    return own;
}

// Lets go of l's hold on the shared records; the last holder frees them.
static void stats_put(dir_listing* l) {
    if (!l->stats) return;
    dir_names* x = l->names;
    l->stats = nullptr;
    lock_scope hold(&NAMES.lock);
    if (--x->stats_refs > 0) return;
    free(x->stats);
    x->stats = nullptr;
}

void dir_close_folder(dir_listing* l) {
    if (l->d) l->ops->close(l->d);
    l->d = nullptr;
}

void dir_close(dir_listing* l) {
    dir_close_folder(l);
    stats_put(l);
    if (l->view) {
        lock_scope hold(&NAMES.lock);
        view_put(l->view);
    }
    names_put(l->names);
    memset(l, 0, sizeof *l);
}

int dir_trim_names(long long now_ms) {
    if (names_held.load() == 0) return 0;
    names_init_once();
    lock_scope hold(&NAMES.lock);
    names_evict(now_ms < 0 ? LLONG_MAX : now_ms - NAMES_IDLE_MS);
    return NAMES.count > 0;
}

void dir_forget_names(const char* path) {
    if (names_held.load() == 0) return;
    names_init_once();
    size_t n = strlen(path);
    const char* slash = strrchr(path, '/');
    size_t up = slash && slash != path ? (size_t)(slash - path) : 0;  // the parent's length
    lock_scope hold(&NAMES.lock);
    for (dir_names** pp = &NAMES.head; *pp;) {
        dir_names* x = *pp;
        const char* k = x->path;
        bool below = strncmp(k, path, n) == 0 && (k[n] == 0 || k[n] == '/' || n == 1);
        bool parent = up && strncmp(k, path, up) == 0 && k[up] == 0;
        if (!below && !parent) {
            pp = &x->next;
            continue;
        }
        *pp = x->next;
        NAMES.count -= 1;
        NAMES.bytes -= names_bytes(x);
        x->cached = 0;
        if (x->refs == 0) names_free(x);  // else the last listing in progress frees it
    }
    names_held.store(NAMES.count);
}

int dir_count_of(const dir_listing* l, bool (*pred)(const dir_entry*)) {
    // Without a filter the listing shows every name, so the count is the names' own and holds
    // for as long as they are kept: a later listing of the same names asks nothing of them.
    dir_names* x = l->view ? nullptr : l->names;
    if (x) {
        lock_scope hold(&NAMES.lock);
        for (const auto& m : x->memo)
            if (m.pred == pred) return m.n;
    }
    int n = 0;
    for (int i = 0; i < l->n; ++i) n += pred(dir_ent(l, i)) ? 1 : 0;
    if (x) {
        lock_scope hold(&NAMES.lock);
        x->memo[1] = x->memo[0];
        x->memo[0].pred = pred;
        x->memo[0].n = n;
    }
    return n;
}
