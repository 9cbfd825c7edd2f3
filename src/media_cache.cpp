// media_cache: the kept facts (a table by root, path, size and time, the oldest let go first),
// the wishes (a ring) and the thread that reads them. Leans on node for the confined open of a
// wished file, facts for what the host told of a file, media_probe for its headers, plat for
// the thread, the locks, the thread's own value and the condition the reader sleeps on,
// plat_fs for the reads and text for the copies of paths kept.
#include "media_cache.h"
#include "facts.h"
#include "node.h"
#include "plat.h"
#include "text.h"
#include <atomic>
#include <cstdlib>
#include <cstring>

#define CACHE_BUCKETS 8192  // a power of two, twice the entries

// A file as a listing sees it: "ROOT/REL" in one block, its length, its size and time.
struct file_key {
    char* path;
    size_t n;  // strlen(path)
    long long size, mtime_s;
};

struct kept_facts {
    file_key key;  // path owned
    media_info info;
    bool empty;    // the file gave nothing: there is nothing to copy out
    int next;      // the next entry of its bucket, or -1
};

// The table is read for every row of every page, by every loop at once, and changed only when
// a file has been read. So each thread that reads it has a lock of its own, which no other
// reader touches (one lock for all would move between the loops' caches on every row), and a
// change takes every one of them. Threads past READER_SLOTS share the last.
#define READER_SLOTS 32
struct alignas(64) reader_slot {
    plat_mutex lock;
    std::atomic<bool> taken;  // a thread holds this slot (the last is never taken: shared)
};

// A wish: the file's key, its path in a slot of the ring's block (not owned).
struct media_wish {
    file_key key;
    size_t root_n;  // the root's name is path[0, root_n)
};

#define KEY_PATH_BYTES (ROOTNAME_BYTES + REL_BYTES)  // "ROOT/REL" and its terminator

static struct {
    plat_once_t once;  // PLAT_ONCE_INIT, as a static is
    reader_slot slot[READER_SLOTS + 1];  // all of them guard the table; a reader holds its own
    plat_tls slot_key;  // a thread's slot + 1, 0 for none yet
    bool slot_key_ok;
    kept_facts* ent;   // MEDIA_CACHE_ENTRIES of room once the first facts are kept, else NULL
    int* bucket;       // CACHE_BUCKETS heads, -1 for none
    int n;             // entries in use, [0, n)
    int oldest;        // once all are in use: the entry let go for the next one
    plat_mutex lock;   // guards everything below
    plat_cond wake;    // the reader sleeps on it while no wish waits
    media_wish wishes[MEDIA_WISHES];
    char* wish_paths;  // MEDIA_WISHES paths of KEY_PATH_BYTES while the reader runs, else NULL
    int first, count;  // the ring of wishes
    plat_thread reader;
    bool running, stopping;
} M;

// A thread that ends gives its slot back.
static void slot_release(void* v) {
    M.slot[reinterpret_cast<size_t>(v) - 1].taken.store(false, std::memory_order_release);
}

static void init_once(void) {
    for (reader_slot& r : M.slot) plat_mutex_init(&r.lock);
    M.slot_key_ok = plat_tls_new(&M.slot_key, slot_release) == 0;
    plat_mutex_init(&M.lock);
    plat_cond_init(&M.wake);
}

static void init(void) { plat_once(&M.once, init_once); }

// The calling thread's slot: its own once it took one, else the shared one.
static reader_slot* own_slot(void) {
    if (!M.slot_key_ok) return &M.slot[READER_SLOTS];
    size_t v = reinterpret_cast<size_t>(plat_tls_get(M.slot_key));
    if (v) return &M.slot[v - 1];
    for (size_t i = 0; i < READER_SLOTS; ++i) {
        bool free_slot = false;
        if (M.slot[i].taken.compare_exchange_strong(free_slot, true)) {
            if (plat_tls_set(M.slot_key, reinterpret_cast<void*>(i + 1)) == 0) return &M.slot[i];
            M.slot[i].taken.store(false);
            break;
        }
    }
    return &M.slot[READER_SLOTS];
}

// Holds the table for reading: the calling thread's own lock.
struct table_read {
    reader_slot* r;
    table_read() : r(own_slot()) { plat_lock(&r->lock); }
    ~table_read() { plat_unlock(&r->lock); }
    table_read(const table_read&) = delete;
    table_read& operator=(const table_read&) = delete;
};

// Holds the table for a change: every lock, in their order.
struct table_write {
    table_write() {
        for (reader_slot& r : M.slot) plat_lock(&r.lock);
    }
    ~table_write() {
        for (reader_slot& r : M.slot) plat_unlock(&r.lock);
    }
    table_write(const table_write&) = delete;
    table_write& operator=(const table_write&) = delete;
};

// One step of the hash: w mixed into h.
static inline unsigned long long mix(unsigned long long h, unsigned long long w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 32);
}

// The path eight bytes a step (every row of a page asks), then the numbers.
static unsigned hash_of(const file_key* k) {
    unsigned long long h = 0x9E3779B97F4A7C15ull ^ k->n;
    const char* p = k->path;
    size_t n = k->n;
    for (; n >= 8; p += 8, n -= 8) {
        unsigned long long w;
        memcpy(&w, p, 8);
        h = mix(h, w);
    }
    unsigned long long tail = 0;
    if (n && k->n >= 8) {
        memcpy(&tail, k->path + k->n - 8, 8);  // the last eight bytes, some hashed already
    } else {
        for (size_t i = 0; i < n; ++i) tail |= (unsigned long long)(unsigned char)p[i] << (8 * i);
    }
    h = mix(h, tail);
    h = mix(h, (unsigned long long)k->size);
    h = mix(h, (unsigned long long)k->mtime_s);
    return (unsigned)(h ^ (h >> 29)) & (CACHE_BUCKETS - 1);
}

static bool same_key(const file_key* a, const file_key* b) {
    return a->size == b->size && a->mtime_s == b->mtime_s && a->n == b->n &&
           memcmp(a->path, b->path, a->n) == 0;
}

// "ROOT/REL" into out (KEY_PATH_BYTES), with no allocation (a listing's refused allocations
// must all show in it), and its length into *n; false when it does not fit.
static bool key_path(const char* root, const char* rel, char* out, size_t* root_n, size_t* n) {
    size_t rn = strlen(root), reln = strlen(rel);
    if (rn + reln + 2 > KEY_PATH_BYTES) return false;
    memcpy(out, root, rn);
    out[rn] = '/';
    memcpy(out + rn + 1, rel, reln + 1);
    if (root_n) *root_n = rn;
    *n = rn + 1 + reln;
    return true;
}

// The entry holding key, or -1. With the table held.
static int find(const file_key* key) {
    if (!M.ent) return -1;
    for (int k = M.bucket[hash_of(key)]; k >= 0; k = M.ent[k].next)
        if (same_key(&M.ent[k].key, key)) return k;
    return -1;
}

// Takes entry k out of its bucket. With the table held for a change.
static void unlink_entry(int k) {
    int* at = &M.bucket[hash_of(&M.ent[k].key)];
    while (*at >= 0 && *at != k) at = &M.ent[*at].next;
    if (*at == k) *at = M.ent[k].next;
}

static bool says_something(const media_info* m);

// Keeps info for key (its path copied), in room of its own or in the oldest entry's. On the
// reader's thread.
static void store(const file_key* key, const media_info* info) {
    table_write hold;
    if (find(key) >= 0) return;
    char* path = x_strdup(key->path);
    if (!path) return;  // read again when wished for
    if (!M.ent) {
        M.ent = static_cast<kept_facts*>(calloc(MEDIA_CACHE_ENTRIES, sizeof(kept_facts)));
        M.bucket = static_cast<int*>(malloc(CACHE_BUCKETS * sizeof(int)));
        if (!M.ent || !M.bucket) {  // nothing kept: the file is read again when wished for
            free(path);
            free(M.ent);
            free(M.bucket);
            M.ent = nullptr;
            M.bucket = nullptr;
            return;
        }
        for (int i = 0; i < CACHE_BUCKETS; ++i) M.bucket[i] = -1;
        M.n = 0;
        M.oldest = 0;
    }
    int k;
    if (M.n < MEDIA_CACHE_ENTRIES) {
        k = M.n++;
    } else {
        k = M.oldest;
        M.oldest = (M.oldest + 1) % MEDIA_CACHE_ENTRIES;
        unlink_entry(k);
        free(M.ent[k].key.path);
    }
    M.ent[k].key = *key;
    M.ent[k].key.path = path;
    M.ent[k].info = *info;
    M.ent[k].empty = !says_something(info);
    int* head = &M.bucket[hash_of(&M.ent[k].key)];
    M.ent[k].next = *head;
    *head = k;
}

static long long read_file(void* ctx, long long at, void* buf, size_t n) {
    return plat_fread_at(static_cast<plat_file*>(ctx), at, buf, n);
}

// Reads the file w names when it is still the file wished for; what it gives, or nothing, is
// kept. Outside the lock.
static void read_wish(media_wish* w) {
    media_info info;
    memset(&info, 0, sizeof info);
    info.duration_ms = -1;
    w->key.path[w->root_n] = 0;  // the root's name, then the path in it
    node_scope f;
    bool same = node_open(nullptr, w->key.path, w->key.path + w->root_n + 1, &f.n) == 0 &&
                f.n.kind == NODE_FILE && f.n.id.size == w->key.size &&
                f.n.id.mtime_s == w->key.mtime_s;
    w->key.path[w->root_n] = '/';
    if (!same) return;  // gone or changed: a later answer wishes for the file as it is then
    media_probe(f.n.name, f.n.id.size, read_file, f.n.file, &info);
    store(&w->key, &info);
}

static void* reader_main(void*) {
    plat_lock(&M.lock);
    while (!M.stopping) {
        if (M.count == 0) {
            plat_cond_wait(&M.wake, &M.lock);
            continue;
        }
        media_wish w = M.wishes[M.first];
        char path[KEY_PATH_BYTES];  // the slot is the next wish's once the lock goes
        memcpy(path, w.key.path, w.key.n + 1);
        w.key.path = path;
        M.first = (M.first + 1) % MEDIA_WISHES;
        M.count -= 1;
        plat_unlock(&M.lock);
        read_wish(&w);
        plat_lock(&M.lock);
    }
    plat_unlock(&M.lock);
    return nullptr;
}

// media_cache_get of a key made.
static int cache_get(const file_key* key, media_info* out) {
    table_read hold;
    int k = find(key);
    if (k < 0) return 0;
    if (M.ent[k].empty) return 2;
    *out = M.ent[k].info;
    return 1;
}

int media_cache_get(const char* root, const char* rel, long long size, long long mtime_s,
                    media_info* out) {
    init();
    char path[KEY_PATH_BYTES];
    file_key key = {path, 0, size, mtime_s};
    if (!key_path(root, rel, path, nullptr, &key.n)) return 0;
    return cache_get(&key, out);
}

// media_cache_wish of a key made, the root's name key->path[0, root_n).
static void cache_wish(const file_key* k, size_t root_n) {
    const file_key& key = *k;
    {
        table_read hold;
        if (find(&key) >= 0) return;
    }
    lock_scope hold(&M.lock);
    bool known = !M.running || M.count >= MEDIA_WISHES;
    for (int i = 0; i < M.count && !known; ++i)
        known = same_key(&M.wishes[(M.first + i) % MEDIA_WISHES].key, &key);
    if (known) return;
    int slot = (M.first + M.count) % MEDIA_WISHES;
    media_wish* w = &M.wishes[slot];
    w->key = key;
    w->key.path = M.wish_paths + (size_t)slot * KEY_PATH_BYTES;
    memcpy(w->key.path, key.path, key.n + 1);
    w->root_n = root_n;
    M.count += 1;
    plat_cond_signal(&M.wake);
}

void media_cache_wish(const char* root, const char* rel, long long size, long long mtime_s) {
    init();
    size_t root_n = 0;
    char path[KEY_PATH_BYTES];
    file_key key = {path, 0, size, mtime_s};
    if (!key_path(root, rel, path, &root_n, &key.n)) return;
    cache_wish(&key, root_n);
}

int media_cache_start(void) {
    init();
    lock_scope hold(&M.lock);
    if (M.running) return 0;
    M.stopping = false;
    M.wish_paths = static_cast<char*>(malloc((size_t)MEDIA_WISHES * KEY_PATH_BYTES));
    if (!M.wish_paths) return -1;
    M.first = M.count = 0;
    if (plat_thread_start(&M.reader, reader_main, nullptr) != 0) {
        free(M.wish_paths);
        M.wish_paths = nullptr;
        return -1;
    }
    M.running = true;
    return 0;
}

void media_cache_stop(void) {
    init();
    plat_thread t;
    {
        lock_scope hold(&M.lock);
        if (!M.running) return;
        M.stopping = true;
        M.running = false;
        t = M.reader;
        plat_cond_broadcast(&M.wake);
    }
    plat_thread_join(t);
    lock_scope hold(&M.lock);
    M.count = M.first = 0;  // the wishes left are dropped
    free(M.wish_paths);
    M.wish_paths = nullptr;
}

void media_cache_clear(void) {
    init();
    table_write hold;
    for (int k = 0; k < M.n; ++k) free(M.ent[k].key.path);
    free(M.ent);
    free(M.bucket);
    M.ent = nullptr;
    M.bucket = nullptr;
    M.n = 0;
    M.oldest = 0;
}

// 1 when m says anything at all.
static bool says_something(const media_info* m) {
    return m->duration_ms >= 0 || m->width > 0 || m->height > 0 || m->bitrate > 0 ||
           m->sample_rate > 0 || m->channels > 0 || m->track > 0 || m->title[0] ||
           m->artist[0] || m->album[0] || m->genre[0] || m->date[0] || m->picture.len > 0;
}

// media_known of the key made, "ROOT/REL" with the root's name key->path[0, root_n): the
// path is made once for the host's facts, the kept ones and the wish.
static int known_of(const file_key* key, size_t root_n, int wish, media_info* out, char* thumb,
                    size_t thumbn) {
    if (thumb && thumbn) thumb[0] = 0;
    key->path[root_n] = 0;  // the root's name, then the path in it
    int got = facts_get(key->path, key->path + root_n + 1, key->size, key->mtime_s, out, thumb,
                        thumbn);
    key->path[root_n] = '/';
    if (got) return 1;
    init();
    got = cache_get(key, out);
    if (got) return got == 1;
    if (wish) cache_wish(key, root_n);
    return 0;
}

int media_known(const char* root, const char* rel, long long size, long long mtime_s, int wish,
                media_info* out, char* thumb, size_t thumbn) {
    char path[KEY_PATH_BYTES];
    file_key key = {path, 0, size, mtime_s};
    size_t root_n = 0;
    if (key_path(root, rel, path, &root_n, &key.n))
        return known_of(&key, root_n, wish, out, thumb, thumbn);
    if (thumb && thumbn) thumb[0] = 0;  // too long to be kept: the host's facts alone
    return facts_get(root, rel, size, mtime_s, out, thumb, thumbn);
}

int media_known_in(const char* root, const char* folder_rel, const char* name, long long size,
                   long long mtime_s, int wish, media_info* out, char* thumb, size_t thumbn) {
    size_t dn = folder_rel ? strlen(folder_rel) : 0, nn = strlen(name);
    if (dn + 1 + nn >= REL_BYTES) return 0;
    size_t rn = strlen(root);
    char path[KEY_PATH_BYTES];  // "ROOT/FOLDER/NAME": the key and, past the root, the path
    if (rn + 1 + dn + 1 + nn + 1 > sizeof path) {
        char rel[REL_BYTES];
        if (dn) memcpy(rel, folder_rel, dn);
        if (dn) rel[dn] = '/';
        memcpy(rel + (dn ? dn + 1 : 0), name, nn + 1);
        return media_known(root, rel, size, mtime_s, wish, out, thumb, thumbn);
    }
    char* p = path;
    memcpy(p, root, rn);
    p += rn;
    *p++ = '/';
    if (dn) {
        memcpy(p, folder_rel, dn);
        p += dn;
        *p++ = '/';
    }
    memcpy(p, name, nn + 1);
    file_key key = {path, (size_t)(p + nn - path), size, mtime_s};
    return known_of(&key, rn, wish, out, thumb, thumbn);
}
