// facts: the store of what the host knows of its files: one table under one lock, its records
// of variable length holding only the text given, chained by a hash of root and path and kept
// in insertion order for the budget; and the thumbnail folder's descriptor. Leans on roots for
// the names registered, plat for the lock, plat_open and plat_fs for the thumbnails, text for
// UTF-8.
#include "facts.h"
#include "bounds.h"
#include "plat.h"
#include "plat_open.h"
#include "roots.h"
#include "text.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// A record's texts, stored back to back without terminators in this order.
enum { F_REL, F_TITLE, F_ARTIST, F_ALBUM, F_GENRE, F_DATE, F_THUMB, F_COUNT };
// The most of each text kept: a path as the verdict takes it, the field of media_info it fills
// less its terminator, a thumbnail's name.
static const size_t FIELD_MAX[F_COUNT] = {
    REL_MAX_BYTES, sizeof(media_info::title) - 1, sizeof(media_info::artist) - 1,
    sizeof(media_info::album) - 1, sizeof(media_info::genre) - 1, sizeof(media_info::date) - 1,
    THUMB_NAME_MAX_BYTES};

struct fact {
    fact* chain;                // the next of its bucket
    fact* older;                // insertion order over every root
    fact* newer;
    long long size, mtime_s;    // what the file was when the facts were taken
    long long duration_ms;      // -1 unknown
    long long bitrate;          // bits a second, 0 unknown
    int width, height, sample_rate, channels, track;  // 0 unknown
    unsigned hash;              // of the root's name and the path
    unsigned short root;        // its slot in SLOTS
    unsigned short len[F_COUNT];  // each text's bytes; the texts follow the record
};

static char* fact_text(fact* f) { return reinterpret_cast<char*>(f + 1); }

// What a record holds of memory: its header and texts with the allocator's size word, in the
// 16-byte steps allocators hand out.
static long long fact_cost(const fact* f) {
    size_t n = sizeof(fact) + 8;
    for (int i = 0; i < F_COUNT; ++i) n += f->len[i];
    return (long long)((n + 15) & ~(size_t)15);
}

// A root's name, shared by its records. A slot is let go once it holds no facts and no removal
// walks it; one a removal walks is never handed to another name meanwhile.
struct root_slot {
    char* name;  // NULL: free
    int facts;
    int sweeps;  // removals of every fact of the root under way
};

// A folder's descriptor shared by the thumbnail opens under way and the setting.
struct thumb_dir {
    std::atomic<int> refs;
    int fd;
};

#define FIRST_BUCKETS 1024
#define MOVE_STEP 1024  // chains moved to the doubled buckets a step of a put: 16 a record

struct fact_store {
    plat_mutex lock;            // guards everything below; never held across a disk call
    fact** buckets;             // a power of two of chains; NULL before the first fact
    size_t nbuckets;
    fact** old;                 // while the buckets double: the half as many before, whose
    size_t nold;                // chains [moved, nold) are still to be moved, a step of them
    size_t moved;               // a put (a lookup of such a chain reads it there)
    unsigned long long resizes; // tells a removal walking the buckets that they moved
    fact* oldest;
    fact* newest;
    long long held;             // records' and buckets' bytes, as fact_cost counts them
    long long count;
    long long budget;           // bytes
    root_slot slots[ROOTS_MAX];
    int nslots;                 // slots in use lie below this
    thumb_dir* thumbs;          // the setting's holder; NULL for none
};

static fact_store S;

// Lookups waiting for the lock. A mutex is no queue: a host storing step after step would take
// it again before a woken lookup runs, so between its steps it lets them in first.
static std::atomic<int> s_lookups_waiting{0};
// S.count, read without the lock: a listing of a host that gave no facts asks for none, and
// its loops never meet on the lock for them.
static std::atomic<long long> s_count{0};
#define LET_IN_SPINS 200000  // the most a step waits on them: a fraction of a millisecond

static void let_lookups_in(void) {
    for (int k = 0; k < LET_IN_SPINS && s_lookups_waiting.load(std::memory_order_acquire) > 0; ++k) {
    }
}

// Holds the store's lock for a lookup, counted among those waiting until it has it.
struct lookup_hold {
    plat_mutex* m;
    explicit lookup_hold(plat_mutex* x) : m(x) {
        s_lookups_waiting.fetch_add(1, std::memory_order_acq_rel);
        plat_lock(m);
        s_lookups_waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
    ~lookup_hold() { plat_unlock(m); }
    lookup_hold(const lookup_hold&) = delete;
    lookup_hold& operator=(const lookup_hold&) = delete;
};

static void store_init(void) {
    plat_mutex_init(&S.lock);
    S.budget = (long long)FACTS_MEMORY_MIB_DEFAULT << 20;
}

// The store, its lock made on first use.
static fact_store* store(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, store_init);
    return &S;
}

// FNV-1a over the root's name, a zero byte and the path.
static unsigned key_hash(const char* root, const char* rel, size_t reln) {
    unsigned h = 2166136261u;
    for (const char* p = root; *p; ++p) h = (h ^ (unsigned char)*p) * 16777619u;
    h *= 16777619u;
    for (size_t i = 0; i < reln; ++i) h = (h ^ (unsigned char)rel[i]) * 16777619u;
    return h;
}

// The slot of the name, or -1. Caller holds the lock.
static int slot_find(const char* name) {
    for (int i = 0; i < S.nslots; ++i)
        if (S.slots[i].name && strcmp(S.slots[i].name, name) == 0) return i;
    return -1;
}

// The slot of the name, taken when it has none; -1 when no slot or memory is left.
static int slot_take(const char* name) {
    int i = slot_find(name);
    if (i >= 0) return i;
    for (i = 0; i < S.nslots && S.slots[i].name; ++i) {
    }
    if (i == ROOTS_MAX) return -1;
    char* copy = x_strdup(name);
    if (!copy) return -1;
    S.slots[i].name = copy;
    S.slots[i].facts = 0;
    S.slots[i].sweeps = 0;
    if (i == S.nslots) S.nslots = i + 1;
    return i;
}

static void slot_maybe_free(int i) {
    root_slot* s = &S.slots[i];
    if (!s->name || s->facts > 0 || s->sweeps > 0) return;
    free(s->name);
    s->name = nullptr;
    while (S.nslots > 0 && !S.slots[S.nslots - 1].name) --S.nslots;
}

// The head of the chain a record of hash h is in now. Caller holds the lock, with buckets.
static fact** chain_of(unsigned h) {
    if (S.old && (h & (S.nold - 1)) >= S.moved) return &S.old[h & (S.nold - 1)];
    return &S.buckets[h & (S.nbuckets - 1)];
}

// The link that points at the record of (slot, hash, rel) in its chain, or NULL.
static fact** fact_link(int slot, unsigned h, const char* rel, size_t reln) {
    if (!S.buckets) return nullptr;
    for (fact** at = chain_of(h); *at; at = &(*at)->chain) {
        fact* f = *at;
        if (f->hash == h && f->root == slot && f->len[F_REL] == reln &&
            memcmp(fact_text(f), rel, reln) == 0)
            return at;
    }
    return nullptr;
}

// Unlinks the record *at points at from its chain and the order, and frees it.
static void drop_linked(fact** at) {
    fact* f = *at;
    *at = f->chain;
    if (f->older) f->older->newer = f->newer;
    else S.oldest = f->newer;
    if (f->newer) f->newer->older = f->older;
    else S.newest = f->older;
    S.held -= fact_cost(f);
    S.count -= 1;
    s_count.store(S.count, std::memory_order_release);
    S.slots[f->root].facts -= 1;
    slot_maybe_free(f->root);
    free(f);
}

static void drop(fact* f) {
    fact** at = chain_of(f->hash);
    while (*at != f) at = &(*at)->chain;
    drop_linked(at);
}

// Moves up to max chains of the buckets before a doubling into the new ones; the old ones are
// let go once every chain moved.
static void move_chains(size_t max) {
    if (!S.old) return;
    for (size_t k = 0; k < max && S.moved < S.nold; ++k, ++S.moved)
        for (fact* f = S.old[S.moved]; f;) {
            fact* next = f->chain;
            fact** head = &S.buckets[f->hash & (S.nbuckets - 1)];
            f->chain = *head;
            *head = f;
            f = next;
        }
    if (S.moved < S.nold) return;
    free(S.old);
    S.held -= (long long)(S.nold * sizeof(fact*));
    S.old = nullptr;
    S.nold = 0;
    S.resizes += 1;
}

// How many buckets the next doubling makes, once the facts outnumber them by more than more
// (0: none needed yet, or one under way). Caller holds the lock.
static size_t buckets_wanted(long long more) {
    if (S.old || (S.buckets && S.count + more <= (long long)S.nbuckets)) return 0;
    return S.buckets ? S.nbuckets * 2 : FIRST_BUCKETS;
}

// n empty buckets, made without the lock (their pages are touched here); NULL for none.
static fact** buckets_make(size_t n) {
    fact** b = n ? static_cast<fact**>(malloc(n * sizeof(fact*))) : nullptr;
    for (size_t i = 0; b && i < n; ++i) b[i] = nullptr;
    return b;
}

// Twice the buckets once the facts outnumber them: *spare when it was made for that size
// (taken, and cleared), else made now; their chains moved a step of a put at a time, so no
// hold of the lock passes every fact. Left as they are when no memory is left (the chains grow
// longer, nothing is lost).
static void grow_buckets(fact*** spare, size_t spare_n) {
    size_t n = buckets_wanted(0);
    if (!n) return;
    fact** b;
    if (*spare && spare_n == n) {
        b = *spare;
        *spare = nullptr;
    } else if (!(b = buckets_make(n))) {
        return;
    }
    S.held += (long long)(n * sizeof(fact*));
    S.old = S.buckets;
    S.nold = S.nbuckets;
    S.moved = 0;
    S.buckets = b;
    S.nbuckets = n;
    S.resizes += 1;
}

// Drops the oldest facts while more than the budget is held, at most max of them: 1 when some
// are still to go.
static int drop_over_budget(long long max) {
    for (long long k = 0; S.held > S.budget && S.oldest; ++k) {
        if (k == max) return 1;
        drop(S.oldest);
    }
    return 0;
}

// How much of s is kept as text of field i: all of it when it fits, else cut after the last
// whole character that fits; 0 for none, for text that is not UTF-8 and for a thumbnail name
// that would be refused.
static size_t kept_len(int i, const char* s) {
    if (!s) return 0;
    size_t n = strlen(s);
    if (i == F_REL) return n;
    if (i == F_THUMB) {
        bool ok = n > 0 && n <= THUMB_NAME_MAX_BYTES && s[0] != '.' && !strchr(s, '/') &&
                  !strchr(s, '\\');
        return ok ? n : 0;
    }
    size_t keep = 0;
    for (size_t at = 0; at < n;) {
        int k = utf8_seq_len(s + at, n - at, nullptr);
        if (k == 0) return 0;
        at += (size_t)k;
        if (at <= FIELD_MAX[i]) keep = at;
    }
    return keep;
}

// A record of r, its root slot still to be set; NULL when no memory is left.
static fact* fact_make(const char* root, const tovls_facts* r) {
    const char* text[F_COUNT] = {r->path, r->title, r->artist, r->album, r->genre, r->date,
                                 r->thumb};
    size_t len[F_COUNT];
    size_t total = 0;
    for (int i = 0; i < F_COUNT; ++i) {
        len[i] = kept_len(i, text[i]);
        total += len[i];
    }
    fact* f = static_cast<fact*>(malloc(sizeof(fact) + total));
    if (!f) return nullptr;
    f->chain = f->older = f->newer = nullptr;
    f->size = r->size;
    f->mtime_s = r->mtime;
    f->duration_ms = r->duration_ms > 0 ? r->duration_ms : -1;
    f->bitrate = r->bitrate > 0 ? r->bitrate : 0;
    f->width = r->width > 0 ? r->width : 0;
    f->height = r->height > 0 ? r->height : 0;
    f->sample_rate = r->sample_rate > 0 ? r->sample_rate : 0;
    f->channels = r->channels > 0 ? r->channels : 0;
    f->track = r->track > 0 ? r->track : 0;
    f->root = 0;
    char* at = fact_text(f);
    for (int i = 0; i < F_COUNT; ++i) {
        f->len[i] = (unsigned short)len[i];
        if (len[i]) memcpy(at, text[i], len[i]);  // a text not given is NULL
        at += len[i];
    }
    f->hash = key_hash(root, r->path, len[F_REL]);
    return f;
}

// Puts f into its chain and at the newest end, replacing the record of its path. Caller holds
// the lock, with buckets made.
static void fact_insert(fact* f, int slot) {
    f->root = (unsigned short)slot;
    S.slots[slot].facts += 1;  // before the old record goes, so the slot stays
    fact** old = fact_link(slot, f->hash, fact_text(f), f->len[F_REL]);
    if (old) drop_linked(old);
    fact** head = chain_of(f->hash);
    f->chain = *head;
    *head = f;
    f->older = S.newest;
    f->newer = nullptr;
    if (S.newest) S.newest->newer = f;
    else S.oldest = f;
    S.newest = f;
    S.held += fact_cost(f);
    S.count += 1;
    s_count.store(S.count, std::memory_order_release);
}

// Copies text i of f into out (outn bytes, terminated).
static void text_out(const fact* f, int i, char* out, size_t outn) {
    const char* at = reinterpret_cast<const char*>(f + 1);
    for (int k = 0; k < i; ++k) at += f->len[k];
    size_t n = f->len[i] < outn ? f->len[i] : outn - 1;
    memcpy(out, at, n);
    out[n] = 0;
}

// Lets the buckets go once no fact is left. Caller holds the lock.
static void free_buckets_if_empty(void) {
    if (S.count > 0 || !S.buckets) return;
    move_chains(S.nold);  // empty chains: nothing to move, the old buckets go
    free(S.buckets);
    S.held -= (long long)(S.nbuckets * sizeof(fact*));
    S.buckets = nullptr;
    S.nbuckets = 0;
    S.resizes += 1;
}

// ---------------------------------------------------------------------------------------
// The facts

int facts_put(const char* root, const tovls_facts* facts, int n) {
    fact_store* st = store();
    for (int i = 0; i < n;) {
        int k = n - i < FACTS_STEP ? n - i : FACTS_STEP;
        fact* made[FACTS_STEP];
        int got = 0;
        while (got < k && (made[got] = fact_make(root, &facts[i + got]))) ++got;
        if (i > 0) let_lookups_in();
        // A doubling this step would make is made before the lock is taken: a few MiB of
        // buckets cleared are the one long part of it.
        size_t spare_n;
        {
            lock_scope peek(&st->lock);
            spare_n = buckets_wanted(got);
        }
        fact** spare = buckets_make(spare_n);
        struct spare_scope {  // frees the spare buckets when the step did not take them
            fact*** p;
            ~spare_scope() { free(*p); }
        } spare_guard{&spare};
        lock_scope hold(&st->lock);
        char path[ROOT_COPY_BYTES];
        int is_file = 0;
        int rc = roots_find(root, path, sizeof path, &is_file);
        int slot = rc == TOVLS_ENOENT ? -1 : slot_take(root);
        if (slot < 0 || (grow_buckets(&spare, spare_n), !S.buckets)) {
            for (int j = 0; j < got; ++j) free(made[j]);
            if (slot >= 0) slot_maybe_free(slot);
            return slot < 0 && rc == TOVLS_ENOENT ? TOVLS_ENOENT : TOVLS_ENOMEM;
        }
        for (int j = 0; j < got; ++j) {
            fact_insert(made[j], slot);
            grow_buckets(&spare, spare_n);
        }
        move_chains(MOVE_STEP);  // done long before the facts outnumber the new buckets
        drop_over_budget(-1);  // a step adds a few dozen records' bytes: as many go at most
        if (got < k) return TOVLS_ENOMEM;
        i += k;
    }
    return 0;
}

int facts_get(const char* root, const char* rel, long long size, long long mtime_s,
              media_info* out, char* thumb, size_t thumbn) {
    if (!root || !rel || s_count.load(std::memory_order_acquire) == 0) return 0;
    fact_store* st = store();
    lookup_hold hold(&st->lock);
    int slot = slot_find(root);
    if (slot < 0) return 0;
    size_t reln = strlen(rel);
    fact** at = fact_link(slot, key_hash(root, rel, reln), rel, reln);
    if (!at) return 0;
    fact* f = *at;
    if (f->size != size || f->mtime_s != mtime_s) {
        drop_linked(at);  // the file changed since: these facts can never match again
        return 0;
    }
    out->duration_ms = f->duration_ms;
    out->width = f->width;
    out->height = f->height;
    out->bitrate = f->bitrate;
    out->sample_rate = f->sample_rate;
    out->channels = f->channels;
    out->track = f->track;
    text_out(f, F_TITLE, out->title, sizeof out->title);
    text_out(f, F_ARTIST, out->artist, sizeof out->artist);
    text_out(f, F_ALBUM, out->album, sizeof out->album);
    text_out(f, F_GENRE, out->genre, sizeof out->genre);
    text_out(f, F_DATE, out->date, sizeof out->date);
    out->picture.at = 0;
    out->picture.len = 0;
    out->picture.type = nullptr;
    out->mp3_layer3 = 0;
    if (thumb && thumbn) {
        thumb[0] = 0;
        if (f->len[F_THUMB] < thumbn) text_out(f, F_THUMB, thumb, thumbn);
    }
    return 1;
}

void facts_remove(const char* root, const char* rel) {
    if (!root) return;
    fact_store* st = store();
    if (rel) {
        lock_scope hold(&st->lock);
        int slot = slot_find(root);
        size_t reln = strlen(rel);
        fact** at = slot < 0 ? nullptr : fact_link(slot, key_hash(root, rel, reln), rel, reln);
        if (at) drop_linked(at);
        return;
    }
    // Every chain is walked, a step of buckets a hold; when the buckets moved meanwhile the
    // walk starts again from the first.
    int slot = -1;
    size_t next = 0;
    unsigned long long seen = 0;
    for (;; let_lookups_in()) {
        lock_scope hold(&st->lock);
        if (slot < 0) {
            slot = slot_find(root);
            if (slot < 0) return;
            S.slots[slot].sweeps += 1;
            seen = S.resizes;
        }
        if (S.old) {  // the chains are in two tables: they are moved first
            move_chains(FACTS_SWEEP_STEP);
            continue;
        }
        if (S.resizes != seen) {
            next = 0;
            seen = S.resizes;
        }
        size_t end = next + FACTS_SWEEP_STEP < S.nbuckets ? next + FACTS_SWEEP_STEP : S.nbuckets;
        for (; next < end; ++next)
            for (fact** at = &S.buckets[next]; *at;) {
                if ((*at)->root == slot) drop_linked(at);
                else at = &(*at)->chain;
            }
        if (next >= S.nbuckets || S.slots[slot].facts == 0) {
            S.slots[slot].sweeps -= 1;
            slot_maybe_free(slot);
            free_buckets_if_empty();
            return;
        }
    }
}

void facts_clear(void) {
    fact_store* st = store();
    for (;; let_lookups_in()) {
        lock_scope hold(&st->lock);
        for (int k = 0; k < FACTS_SWEEP_STEP && S.oldest; ++k) drop(S.oldest);
        if (S.oldest) continue;
        free_buckets_if_empty();
        return;
    }
}

void facts_set_budget(long long bytes) {
    fact_store* st = store();
    for (bool first = true;; first = false, let_lookups_in()) {
        lock_scope hold(&st->lock);
        if (first) S.budget = bytes;
        if (!drop_over_budget(FACTS_SWEEP_STEP)) return;
    }
}

long long facts_held_bytes(void) {
    fact_store* st = store();
    lock_scope hold(&st->lock);
    return S.held;
}

long long facts_count(void) {
    fact_store* st = store();
    lock_scope hold(&st->lock);
    return S.count;
}

// ---------------------------------------------------------------------------------------
// The thumbnail folder

static thumb_dir* thumbs_share(void) {
    fact_store* st = store();
    lock_scope hold(&st->lock);
    if (S.thumbs) S.thumbs->refs.fetch_add(1, std::memory_order_relaxed);
    return S.thumbs;
}

static void thumbs_release(thumb_dir* d) {
    if (!d || d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    plat_close_fd(d->fd);
    free(d);
}

int facts_set_thumb_dir(const char* path) {
    thumb_dir* d = nullptr;
    if (path && *path) {
        if (strlen(path) > ROOT_PATH_MAX_BYTES) return TOVLS_EINVAL;
        // Resolved and opened as a root's folder is: its canonical path, reached through no
        // link, as a descriptor the thumbnails are opened below.
        char* canon = plat_realpath(path);
        if (!canon) return plat_errno_scarce() ? TOVLS_ENOMEM : TOVLS_ENOENT;
        plat_stat_t sst;
        int fd = plat_stat(canon, &sst, 1) == 0 && sst.is_dir ? plat_open_dirfd(canon) : -2;
        bool scarce = fd == -1 && plat_errno_scarce();
        free(canon);
        if (fd < 0) return scarce ? TOVLS_ENOMEM : TOVLS_ENOENT;
        d = static_cast<thumb_dir*>(malloc(sizeof(thumb_dir)));
        if (!d) {
            plat_close_fd(fd);
            return TOVLS_ENOMEM;
        }
        new (&d->refs) std::atomic<int>(1);
        d->fd = fd;
    }
    thumb_dir* old;
    {
        fact_store* st = store();
        lock_scope hold(&st->lock);
        old = S.thumbs;
        S.thumbs = d;
    }
    thumbs_release(old);
    return 0;
}

// The type an image's first bytes (n of them) tell of: JPEG's start of image and a marker,
// PNG's eight-byte signature; NULL for anything else.
static const char* image_type(const unsigned char* b, long long n) {
    static const unsigned char PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (n >= 8 && memcmp(b, PNG, 8) == 0) return "image/png";
    return nullptr;
}

int facts_thumb_open(const char* thumb, plat_file** out, const char** type) {
    *out = nullptr;
    if (!thumb || kept_len(F_THUMB, thumb) == 0) return TOVLS_EUNSAFE;
    thumb_dir* d = thumbs_share();
    if (!d) return TOVLS_ENOENT;
    plat_found found;
    int rc = plat_open_beneath(d->fd, thumb, &found);
    bool scarce = rc < 0 && plat_errno_scarce();
    thumbs_release(d);
    if (rc < 0) return scarce ? TOVLS_ENOMEM : TOVLS_ENOENT;
    if (rc == PLAT_BENEATH_DIR) plat_close_fd(found.dir);
    if (rc != PLAT_BENEATH_FILE) return TOVLS_ENOENT;  // a folder, or a link: never followed
    unsigned char head[8];
    const char* t = image_type(head, plat_fread_at(found.file, 0, head, sizeof head));
    if (!t) {
        plat_fclose(found.file);
        return TOVLS_ENOENT;
    }
    *out = found.file;
    if (type) *type = t;
    return 0;
}
