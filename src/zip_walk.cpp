// zip_walk: an archive's list made in slices: one folder read at a time (each name examined as
// read), sorted and added a step at a time; a kept list examined again; each loop's store. Leans
// on zip, node for the folders below, plat for the clock, plat_fs for identities, budget.
#include "zip_walk.h"
#include "../include/tovls.h"  // the result codes
#include "budget.h"
#include "plat.h"
#include <cstdlib>
#include <cstring>

#define CLOCK_EVERY 32     // steps of work between looks at the clock
#define ITEMS_FIRST 64     // items a folder's record has room for at first
#define ARENA_FIRST 4096
#define NO_CANON ((size_t)-1)
#define ABANDONED_MS 1000  // work no request asked about for this long waits for none

// ---------------------------------------------------------------------------------------
// Records

// An entry of the folder being read, examined as it was read.
struct walk_item {
    size_t name;           // offset of its name in the frame's arena
    size_t canon;          // a link's canonical target (in the arena), or NO_CANON: the
                           // folder's path, a slash and the name
    plat_ident id;
    unsigned char is_dir;
};

enum frame_phase { F_READ, F_SORT, F_ADD };

// A folder of the walk: read, sorted, then its entries added.
struct walk_frame {
    void* entries;         // the folder's stream while it is read; NULL after
    char* path;            // its canonical path (owned)
    size_t rel_n;          // the length of its archive path in the job's rel
    unsigned long long dev, ino;
    char* arena;           // the names read, and links' targets
    size_t arena_n, arena_cap;
    walk_item* item;
    size_t n, cap;
    int* order;            // the items in the listing's order, once sorted
    int* tmp;              // the merge's other half
    size_t w, lo, i, j, k; // the merge's place: run width, pair start, both heads, the output
    size_t next;           // the next item (of order) to add
    frame_phase phase;
    long long charged;     // bytes of the frame counted in the budget
};

enum job_kind { J_BUILD, J_CHECK };

// A list being made, or a kept one being checked.
struct zip_job {
    job_kind kind;
    node top;              // the archived folder (owned)
    const node_ops* ops;   // its kind's, kept should the handle go first
    long long limit;       // the budget's bound
    zip_list* list;        // being made, or being checked (held either way)
    int rc;                // once done: 0 with list, or what failed
    walk_frame fr[ZIP_MAX_LEVELS + 1];
    int depth;             // frames in use
    char rel[CANON_BYTES]; // the archive path of the innermost folder, '/' after each name
    size_t rel_n;
    char path[CANON_BYTES];  // a path being made
    void* check_entries;   // J_CHECK: a stream over the folder, entries examined relative to it
    int check_at;          // J_CHECK: the next entry to examine
};

// A folder's slot in a loop's store.
struct kept {
    char* path;            // the folder's canonical path (owned); NULL: the slot is free
    unsigned long long dev, ino;
    zip_list* list;        // the last list made or confirmed (held), or NULL
    int done_rc;           // what the last job to end gave
    unsigned done_seq;     // ... and its number
    zip_job* job;          // the job under way, or NULL
    unsigned job_seq;
    long long used_ms;     // monotonic ms it was last asked for
};

struct zip_store {
    kept k[ZIP_KEPT_LISTS];
    unsigned seq;          // jobs begun
    unsigned turn;         // the loop's turns
    unsigned sliced;       // the turn the last slice was done in
};

// One store per loop: its thread alone makes, checks and sends its lists, so no lock is held
// while a slice runs and the CRCs learnt are written into the lists without one.
static thread_local zip_store* t_store = nullptr;

static void store_shed(const kept* keep);

// Counts bytes against limit, letting go of the store's lists no answer sends (but keep's)
// when they do not fit: 0, TOVLS_EBUSY past it.
static int take(long long bytes, long long limit, const kept* keep) {
    if (budget_take(bytes, limit)) return 0;
    store_shed(keep);
    return budget_take(bytes, limit) ? 0 : TOVLS_EBUSY;
}

static thread_local const kept* t_serving = nullptr;  // the slot whose job runs: spared

// Grows the block *p of *cap elements of elem bytes to hold need, the growth counted in
// *charged: 0, TOVLS_EBUSY past limit, ZIP_OVER_MEMORY when the block's owner alone would
// hold more than limit (it would never fit, however long the client waited), TOVLS_ENOMEM.
static int grow(void** p, size_t* cap, size_t need, size_t elem, size_t first,
                long long* charged, long long limit) {
    if (need <= *cap) return 0;
    size_t c = *cap ? *cap * 2 : first;
    while (c < need) c *= 2;
    long long more = (long long)((c - *cap) * elem);
    if (limit > 0 && *charged + more > limit) return ZIP_OVER_MEMORY;
    if (take(more, limit, t_serving) != 0) return TOVLS_EBUSY;
    void* q = realloc(*p, c * elem);
    if (!q) {
        budget_give(more);
        return TOVLS_ENOMEM;
    }
    *p = q;
    *cap = c;
    *charged += more;
    return 0;
}

// A copy of s in a block of its own, or NULL.
static char* text_copy(const char* s) {
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

static zip_list* list_new(void) {
    zip_list* l = static_cast<zip_list*>(calloc(1, sizeof *l));
    if (l) l->refs = 1;
    return l;
}

// n bytes of s and a terminator appended to the list's names; their offset in *at.
static int names_add(zip_job* j, const char* s, size_t n, size_t* at) {
    zip_list* l = j->list;
    int rc = grow(reinterpret_cast<void**>(&l->names), &l->names_cap, l->names_n + n + 1, 1,
                  65536, &l->charged, j->limit);
    if (rc != 0) return rc;
    *at = l->names_n;
    memcpy(l->names + l->names_n, s, n);
    l->names[l->names_n + n] = 0;
    l->names_n += n + 1;
    return 0;
}

static void frame_free(zip_job* j, walk_frame* f) {
    if (f->entries) j->ops->close(f->entries);
    budget_give(f->charged);
    free(f->path);
    free(f->arena);
    free(f->item);
    free(f->order);
    free(f->tmp);
    memset(f, 0, sizeof *f);
}

static void job_free(zip_job* j) {
    if (!j) return;
    while (j->depth > 0) frame_free(j, &j->fr[--j->depth]);
    if (j->check_entries) j->ops->close(j->check_entries);
    zip_list_put(j->list);
    node_close(&j->top);
    free(j);
}

// A job on the folder the handle holds (taken over).
static zip_job* job_new(job_kind kind, node* folder, long long limit, zip_list* check) {
    zip_job* j = static_cast<zip_job*>(calloc(1, sizeof *j));
    if (!j) return nullptr;
    j->kind = kind;
    j->top = node_take(folder);
    j->ops = j->top.ops;
    j->limit = limit;
    j->list = check;
    if (check) check->refs += 1;
    return j;
}

// ---------------------------------------------------------------------------------------
// The walk

// The code for a folder's stream that could not be made (errno as it failed): a top that
// cannot be read is not there; descriptors or memory short is a folder that may read later.
static int stream_failed(int level) {
    if (errno == ENOMEM) return TOVLS_ENOMEM;
    if (errno == EMFILE || errno == ENFILE) return TOVLS_EBUSY;
    return level == 0 ? TOVLS_ENOENT : 1;
}

// The folder at the canonical path path (the top, or one below it), of identity id, as the
// next frame: 0, 1 when it is left out (it cannot be read), or a code that fails the list.
static int frame_push(zip_job* j, const char* path, const plat_ident* id) {
    void* entries = nullptr;
    if (j->depth == 0) {
        entries = j->ops->entries(&j->top);
    } else {  // opened below the archived folder by its canonical path there: no link on the way
        node_scope sub;
        int rc = node_open_below(&j->top, path + strlen(j->top.path) + 1, &sub.n);
        // A folder below that cannot be opened for lack of descriptors or memory fails the
        // list, which would otherwise make a shorter valid archive; any other is left out.
        if (rc == TOVLS_EBUSY || rc == TOVLS_ENOMEM) return rc;
        if (rc == 0 && sub.n.kind == NODE_DIR) entries = j->ops->entries(&sub.n);
        else errno = ENOENT;
    }
    if (!entries) return stream_failed(j->depth);
    walk_frame* f = &j->fr[j->depth++];  // from here on the job's to let go
    memset(f, 0, sizeof *f);
    f->entries = entries;
    f->dev = id->dev;
    f->ino = id->ino;
    f->rel_n = j->rel_n;
    f->phase = F_READ;
    f->path = text_copy(path);
    return f->path ? 0 : TOVLS_ENOMEM;
}

// path = dir '/' name into out (CANON_BYTES); false when it does not fit.
static bool join(char* out, const char* dir, const char* name, size_t nn) {
    size_t dn = strlen(dir);
    if (dn + 1 + nn + 1 > CANON_BYTES) return false;
    memcpy(out, dir, dn);
    out[dn] = '/';
    memcpy(out + dn + 1, name, nn + 1);
    return true;
}

// One name of f's stream read and examined: 0, or a code that fails the list. The listing's
// rules: hidden names, names past LIST_NAME_MAX_BYTES, what is no folder or file, and links
// whose target lies outside the folder itself are left out.
static int read_step(zip_job* j, walk_frame* f) {
    const node_ops* ops = j->ops;
    int kind = PLAT_KIND_UNKNOWN;
    const char* name = ops->next(f->entries, &kind);
    if (!name) {
        ops->close(f->entries);
        f->entries = nullptr;
        f->phase = F_SORT;
        f->w = 1;
        f->j = f->n < 1 ? f->n : 1;
        return 0;
    }
    size_t nn = strlen(name);
    if (name[0] == '.' || nn > LIST_NAME_MAX_BYTES || kind == PLAT_KIND_OTHER) return 0;
    plat_stat_t st;
    plat_ident id;
    if (ops->examine(f->entries, name, &st, &id) != 0) return 0;  // gone since: left out
    if (!st.is_dir && !st.is_file) return 0;
    char* real = nullptr;
    if (st.is_link) {
        if (!join(j->path, f->path, name, nn)) return 0;
        real = plat_realpath(j->path);
        if (!real || !plat_path_under(real, f->path) || strlen(real) >= CANON_BYTES) {
            free(real);
            return 0;
        }
    }
    if (f->n >= LIST_MAX_ENTRIES) {
        free(real);
        return ZIP_OVER_ENTRIES;
    }
    size_t rn = real ? strlen(real) + 1 : 0;
    long long* ch = &f->charged;
    int rc = grow(reinterpret_cast<void**>(&f->arena), &f->arena_cap, f->arena_n + nn + 1 + rn,
                  1, ARENA_FIRST, ch, j->limit);
    if (rc == 0)
        rc = grow(reinterpret_cast<void**>(&f->item), &f->cap, f->n + 1, sizeof(walk_item),
                  ITEMS_FIRST, ch, j->limit);
    if (rc != 0) {
        free(real);
        return rc;
    }
    walk_item* it = &f->item[f->n++];
    it->name = f->arena_n;
    memcpy(f->arena + f->arena_n, name, nn + 1);
    f->arena_n += nn + 1;
    it->canon = NO_CANON;
    if (real) {
        it->canon = f->arena_n;
        memcpy(f->arena + f->arena_n, real, rn);
        f->arena_n += rn;
        free(real);
    }
    it->id = id;
    it->is_dir = (unsigned char)st.is_dir;
    return 0;
}

// The listing's order: folders first, then the names' bytes.
static bool item_first(const walk_frame* f, int a, int b) {
    const walk_item& x = f->item[a];
    const walk_item& y = f->item[b];
    if (x.is_dir != y.is_dir) return x.is_dir;
    return strcmp(f->arena + x.name, f->arena + y.name) <= 0;
}

// One step of the merge sort of f's items (one item placed, or the next pair of runs begun):
// 0, or a code; f moves to F_ADD once they are in order.
static int sort_step(zip_job* j, walk_frame* f) {
    size_t n = f->n;
    if (!f->order && n > 0) {
        int rc = take((long long)(2 * n * sizeof(int)), j->limit, t_serving);
        if (rc != 0) return rc;
        f->order = static_cast<int*>(malloc(n * sizeof(int)));
        f->tmp = static_cast<int*>(malloc(n * sizeof(int)));
        f->charged += (long long)(2 * n * sizeof(int));
        if (!f->order || !f->tmp) return TOVLS_ENOMEM;  // frame_free gives the share back
        for (size_t i = 0; i < n; ++i) f->order[i] = (int)i;
    }
    if (f->w >= n) {
        f->phase = F_ADD;
        return 0;
    }
    size_t mid = f->lo + f->w < n ? f->lo + f->w : n;
    size_t hi = f->lo + 2 * f->w < n ? f->lo + 2 * f->w : n;
    if (f->k == hi) {  // this pair merged: the next, or the next width over the whole
        f->lo = hi;
        if (f->lo >= n) {
            int* t = f->order;
            f->order = f->tmp;
            f->tmp = t;
            f->w *= 2;
            f->lo = 0;
        }
        f->i = f->k = f->lo;
        f->j = f->lo + f->w < n ? f->lo + f->w : n;
        return 0;
    }
    if (f->i < mid && (f->j >= hi || item_first(f, f->order[f->i], f->order[f->j])))
        f->tmp[f->k++] = f->order[f->i++];
    else
        f->tmp[f->k++] = f->order[f->j++];
    return 0;
}

// The next entry of f added to the list, and the frame of a folder pushed: 0, or a code.
static int add_step(zip_job* j, walk_frame* f) {
    if (f->next == f->n) {  // done with this folder: back to the one holding it
        frame_free(j, f);
        j->depth -= 1;
        if (j->depth > 0) j->rel_n = j->fr[j->depth - 1].rel_n;
        return 0;
    }
    const walk_item* it = &f->item[f->order ? f->order[f->next] : (int)f->next];
    f->next += 1;
    const char* name = f->arena + it->name;
    size_t nn = strlen(name);
    const char* canon = j->path;
    if (it->canon != NO_CANON) canon = f->arena + it->canon;
    else if (!join(j->path, f->path, name, nn)) return 0;  // a path the system cannot open
    if (it->is_dir) {
        for (int k = 0; k < j->depth; ++k)
            if (j->fr[k].dev == it->id.dev && j->fr[k].ino == it->id.ino) return 0;  // a loop
        if (j->depth > ZIP_MAX_LEVELS) return ZIP_OVER_DEPTH;
    }
    // Names no archive field can hold are left out.
    if (j->rel_n + nn + 2 > sizeof j->rel) return 0;
    zip_list* l = j->list;
    if (l->n >= ZIP_MAX_ENTRIES) return ZIP_OVER_ENTRIES;
    size_t rel0 = j->rel_n;
    memcpy(j->rel + rel0, name, nn);
    size_t rel_n = rel0 + nn + (it->is_dir ? 1 : 0);
    if (it->is_dir) j->rel[rel0 + nn] = '/';
    const char* below = canon + strlen(j->top.path) + 1;  // the canonical path below the folder
    size_t bn = strlen(below);
    size_t at = 0, src = 0;
    int rc = names_add(j, j->rel, rel_n, &at);
    if (rc == 0 && (bn != rel_n || memcmp(below, j->rel, bn) != 0)) rc = names_add(j, below, bn, &src);
    else src = at;
    if (rc == 0)
        rc = grow(reinterpret_cast<void**>(&l->ent), &l->cap, (size_t)l->n + 1, sizeof(zip_entry),
                  256, &l->charged, j->limit);
    if (rc != 0) return rc;
    zip_entry* e = &l->ent[l->n++];
    memset(e, 0, sizeof *e);
    e->size = it->is_dir ? 0 : it->id.size;
    e->id = it->id;
    e->name = at;
    e->src = src;
    e->name_n = (unsigned)rel_n;
    e->is_dir = it->is_dir;
    e->big = e->size >= ZIP_U32_MAX_FIELD;
    e->raw = 0;
    for (size_t i = 0; i < rel_n && !e->raw;) {  // a name not UTF-8 throughout goes raw
        int k = utf8_seq_len(j->rel + i, rel_n - i, nullptr);
        if (k == 0) e->raw = 1;
        i += k > 0 ? (size_t)k : 1;
    }
    if (e->size == 0) e->has_crc = 1;  // the CRC of nothing is 0
    if (!it->is_dir) return 0;
    j->rel_n = rel_n;
    plat_ident id = it->id;
    if (canon != j->path) memcpy(j->path, canon, strlen(canon) + 1);  // from the arena
    rc = frame_push(j, j->path, &id);
    if (rc == 1) {  // left out: its entry stays, empty
        j->rel_n = rel0;
        return 0;
    }
    return rc;
}

// One step of a build: 0, or a code that fails it.
static int build_step(zip_job* j) {
    if (!j->list) {
        j->list = list_new();
        if (!j->list) return TOVLS_ENOMEM;
        j->list->top = j->top.id;
        int rc = frame_push(j, j->top.path, &j->top.id);
        return rc == 1 ? TOVLS_ENOENT : rc;
    }
    walk_frame* f = &j->fr[j->depth - 1];
    if (f->phase == F_READ) return read_step(j, f);
    if (f->phase == F_SORT) return sort_step(j, f);
    return add_step(j, f);
}

// One entry of the kept list examined again: 0 while it holds, 1 once something changed
// (the job then makes the list anew).
static int check_step(zip_job* j) {
    const zip_list* l = j->list;
    if (!j->check_entries) {
        j->check_entries = j->ops->entries(&j->top);
        if (!j->check_entries) return 1;  // the walk says why
    }
    const zip_entry* e = &l->ent[j->check_at++];
    plat_stat_t st;
    plat_ident id;
    if (j->ops->examine(j->check_entries, l->names + e->src, &st, &id) != 0) return 1;
    return st.is_dir != e->is_dir || !plat_ident_same(&id, &e->id);
}

// Works on j until deadline_ms (monotonic; -1: until it is done): 1 once done (j->rc and, on
// success, j->list say how), 0 while work is left.
static int job_run(zip_job* j, long long deadline_ms) {
    for (unsigned steps = 1;; ++steps) {
        if (j->kind == J_CHECK) {
            if (j->check_at == j->list->n) return 1;  // every entry as it was
            if (check_step(j)) {  // changed: made again, as a new list
                j->ops->close(j->check_entries);
                j->check_entries = nullptr;
                zip_list_put(j->list);
                j->list = nullptr;
                j->kind = J_BUILD;
            }
        } else {
            int rc = build_step(j);
            if (rc != 0) {
                j->rc = rc;
                zip_list_put(j->list);
                j->list = nullptr;
                return 1;
            }
            if (j->depth == 0) {
                zip_lay_out(j->list);
                return 1;
            }
        }
        if (deadline_ms >= 0 && steps % CLOCK_EVERY == 0 && plat_mono_ms() >= deadline_ms)
            return 0;
    }
}

// ---------------------------------------------------------------------------------------
// The store

static void kept_clear(kept* k) {
    job_free(k->job);
    zip_list_put(k->list);
    free(k->path);
    memset(k, 0, sizeof *k);
}

// Lets go of the store's lists no answer sends and no job uses, but keep's.
static void store_shed(const kept* keep) {
    zip_store* s = t_store;
    if (!s) return;
    for (kept& k : s->k)
        if (&k != keep && k.path && !k.job && (!k.list || k.list->refs == 1)) kept_clear(&k);
}

// The slot of the folder, found or made (a free one, or the least recently used whose work is
// done, or abandoned, let go for it): NULL with *full set while every slot has work under way (the request
// waits for one), NULL alone when memory is short.
static kept* store_slot(zip_store* s, const node* folder, long long now, bool* full) {
    *full = false;
    kept* pick = nullptr;
    for (kept& k : s->k) {
        if (k.path && k.dev == folder->id.dev && k.ino == folder->id.ino &&
            strcmp(k.path, folder->path) == 0)
            return &k;
        // Never work under way that requests wait on: they ask at every turn.
        if (k.job && k.used_ms >= now - ABANDONED_MS) continue;
        if (!pick || (pick->path && (!k.path || k.used_ms < pick->used_ms))) pick = &k;
    }
    if (!pick) {
        *full = true;
        return nullptr;
    }
    char* path = text_copy(folder->path);
    if (!path) return nullptr;
    kept_clear(pick);
    pick->path = path;
    pick->dev = folder->id.dev;
    pick->ino = folder->id.ino;
    pick->used_ms = now;
    return pick;
}

// The job k's work ended with: its list kept (or the failure), the handle given back to a
// folder that holds none.
static void job_done(kept* k, node* folder) {
    zip_job* j = k->job;
    k->job = nullptr;
    k->done_seq = k->job_seq;
    k->done_rc = j->rc;
    zip_list_put(k->list);
    k->list = j->list;
    j->list = nullptr;
    if (!folder->ops) *folder = node_take(&j->top);
    job_free(j);
}

int zip_open(node* folder, zip_archive** out) {
    *out = nullptr;
    if (folder->kind != NODE_DIR || !folder->ops || !folder->path) {
        node_close(folder);
        return TOVLS_ENOENT;
    }
    zip_job* j = job_new(J_BUILD, folder, 0, nullptr);
    if (!j) {
        node_close(folder);
        return TOVLS_ENOMEM;
    }
    job_run(j, -1);
    int rc = j->rc;
    zip_list* l = j->list;
    j->list = nullptr;
    node top = node_take(&j->top);
    job_free(j);
    if (rc != 0) {
        node_close(&top);
        return rc;
    }
    return zip_archive_of(l, &top, out);
}

int zip_list_get(node* folder, long long limit, unsigned* ticket, zip_list** out) {
    *out = nullptr;
    if (folder->kind != NODE_DIR || !folder->ops || !folder->path) return TOVLS_ENOENT;
    if (!t_store) t_store = static_cast<zip_store*>(calloc(1, sizeof(zip_store)));
    zip_store* s = t_store;
    if (!s) return TOVLS_ENOMEM;
    long long now = plat_mono_ms();
    if (*ticket == 0) *ticket = s->seq + 1;  // a job begun from now on is one it may take
    bool full = false;
    kept* k = store_slot(s, folder, now, &full);
    if (!k) return full ? WORK_AGAIN : TOVLS_ENOMEM;
    k->used_ms = now;
    for (;;) {
        if ((int)(k->done_seq - *ticket) >= 0 && (k->done_rc != 0 || k->list)) {
            if (k->done_rc != 0) return k->done_rc;
            k->list->refs += 1;
            *out = k->list;
            return 0;
        }
        if (s->sliced == s->turn) return WORK_AGAIN;  // this turn's slice is done: the next one
        if (!k->job) {  // begun after every request that waits here came
            bool same = k->list && plat_ident_same(&k->list->top, &folder->id);
            k->job = job_new(same ? J_CHECK : J_BUILD, folder, limit, same ? k->list : nullptr);
            if (!k->job) return TOVLS_ENOMEM;
            k->job_seq = ++s->seq;
        }
        s->sliced = s->turn;
        t_serving = k;
        int done = job_run(k->job, plat_mono_ms() + LOOP_SLICE_MS);
        t_serving = nullptr;
        if (!done) return WORK_AGAIN;
        job_done(k, folder);
        // A job that ended this turn serves the requests that came before it began; a later
        // one waits for the next job, in the next turn.
        if ((int)(k->done_seq - *ticket) < 0) return WORK_AGAIN;
        if (!folder->ops) return WORK_AGAIN;  // its handle went with the job
    }
}

void zip_walk_turn(void) {
    if (t_store) t_store->turn += 1;
}

int zip_walk_trim(long long now_ms) {
    zip_store* s = t_store;
    if (!s) return 0;
    int held = 0;
    for (kept& k : s->k) {
        if (k.path && (now_ms < 0 || k.used_ms < now_ms - ZIP_KEPT_IDLE_MS)) kept_clear(&k);
        held |= k.path != nullptr;
    }
    if (now_ms >= 0) return held;
    free(s);
    t_store = nullptr;
    return 0;
}
