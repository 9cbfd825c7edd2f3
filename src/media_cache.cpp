// media_cache: the kept facts (a table of identities, the oldest let go first), the wishes (a
// ring) and the thread that reads them. Leans on node for the confined open of a wished file,
// media_probe for its headers, plat for the thread, the lock and the condition it sleeps on,
// plat_fs for identities and reads, and text for the copies of names.
#include "media_cache.h"
#include "node.h"
#include "plat.h"
#include "text.h"
#include <cstdlib>
#include <cstring>

#define CACHE_BUCKETS 8192  // a power of two, twice the entries

struct kept_facts {
    plat_ident id;
    media_info info;
    int next;  // the next entry of its bucket, or -1
};

struct media_wish {
    char* root;
    char* rel;
    plat_ident id;
};

static struct {
    plat_once_t once;  // PLAT_ONCE_INIT, as a static is
    plat_mutex lock;   // guards everything below
    plat_cond wake;    // the reader sleeps on it while no wish waits
    kept_facts* ent;   // MEDIA_CACHE_ENTRIES of room once the first facts are kept, else NULL
    int* bucket;       // CACHE_BUCKETS heads, -1 for none
    int n;             // entries in use, [0, n)
    int oldest;        // once all are in use: the entry let go for the next one
    media_wish wishes[MEDIA_WISHES];
    int first, count;  // the ring of wishes
    plat_thread reader;
    bool running, stopping;
} M;

static void init_once(void) {
    plat_mutex_init(&M.lock);
    plat_cond_init(&M.wake);
}

static void init(void) { plat_once(&M.once, init_once); }

static unsigned hash_of(const plat_ident* id) {
    unsigned long long h = (unsigned long long)id->dev * 0x9E3779B97F4A7C15ull;
    h ^= (unsigned long long)id->ino + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (unsigned long long)id->size + (unsigned long long)id->mtime_ns + (h << 6) + (h >> 2);
    return (unsigned)(h ^ (h >> 29)) & (CACHE_BUCKETS - 1);
}

// The entry holding id, or -1. Under the lock.
static int find(const plat_ident* id) {
    if (!M.ent) return -1;
    for (int k = M.bucket[hash_of(id)]; k >= 0; k = M.ent[k].next)
        if (plat_ident_same(&M.ent[k].id, id)) return k;
    return -1;
}

// Takes entry k out of its bucket. Under the lock.
static void unlink_entry(int k) {
    int* at = &M.bucket[hash_of(&M.ent[k].id)];
    while (*at >= 0 && *at != k) at = &M.ent[*at].next;
    if (*at == k) *at = M.ent[k].next;
}

// Keeps info for id, in room of its own or in the oldest entry's. Under the lock.
static void store(const plat_ident* id, const media_info* info) {
    if (find(id) >= 0) return;
    if (!M.ent) {
        M.ent = static_cast<kept_facts*>(calloc(MEDIA_CACHE_ENTRIES, sizeof(kept_facts)));
        M.bucket = static_cast<int*>(malloc(CACHE_BUCKETS * sizeof(int)));
        if (!M.ent || !M.bucket) {  // nothing kept: the file is read again when wished for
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
    }
    M.ent[k].id = *id;
    M.ent[k].info = *info;
    int* head = &M.bucket[hash_of(id)];
    M.ent[k].next = *head;
    *head = k;
}

static void wish_free(media_wish* w) {
    free(w->root);
    free(w->rel);
    w->root = w->rel = nullptr;
}

static long long read_file(void* ctx, long long at, void* buf, size_t n) {
    return plat_fread_at(static_cast<plat_file*>(ctx), at, buf, n);
}

// Reads the file w names when it is still the file wished for; what it gives, or nothing, is
// kept. Outside the lock.
static void read_wish(const media_wish* w) {
    media_info info;
    memset(&info, 0, sizeof info);
    info.duration_ms = -1;
    node_scope f;
    if (node_open(nullptr, w->root, w->rel, &f.n) == 0 && f.n.kind == NODE_FILE &&
        plat_ident_same(&f.n.id, &w->id))
        media_probe(f.n.name, f.n.id.size, read_file, f.n.file, &info);
    else
        return;  // gone or changed: a later answer wishes for the file as it is then
    lock_scope hold(&M.lock);
    store(&w->id, &info);
}

static void* reader_main(void*) {
    plat_lock(&M.lock);
    while (!M.stopping) {
        if (M.count == 0) {
            plat_cond_wait(&M.wake, &M.lock);
            continue;
        }
        media_wish w = M.wishes[M.first];
        M.wishes[M.first].root = M.wishes[M.first].rel = nullptr;
        M.first = (M.first + 1) % MEDIA_WISHES;
        M.count -= 1;
        plat_unlock(&M.lock);
        read_wish(&w);
        wish_free(&w);
        plat_lock(&M.lock);
    }
    plat_unlock(&M.lock);
    return nullptr;
}

int media_cache_get(const plat_ident* id, media_info* out) {
    init();
    lock_scope hold(&M.lock);
    int k = find(id);
    if (k < 0) return 0;
    *out = M.ent[k].info;
    return 1;
}

void media_cache_wish(const char* root, const char* rel, const plat_ident* id) {
    init();
    lock_scope hold(&M.lock);
    if (!M.running || M.count >= MEDIA_WISHES || find(id) >= 0) return;
    for (int i = 0; i < M.count; ++i)
        if (plat_ident_same(&M.wishes[(M.first + i) % MEDIA_WISHES].id, id)) return;
    media_wish* w = &M.wishes[(M.first + M.count) % MEDIA_WISHES];
    w->root = x_strdup(root);
    w->rel = x_strdup(rel);
    if (!w->root || !w->rel) return wish_free(w);  // memory short: no wish, none lost
    w->id = *id;
    M.count += 1;
    plat_cond_signal(&M.wake);
}

int media_cache_start(void) {
    init();
    lock_scope hold(&M.lock);
    if (M.running) return 0;
    M.stopping = false;
    if (plat_thread_start(&M.reader, reader_main, nullptr) != 0) return -1;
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
    for (; M.count > 0; M.count -= 1) {
        wish_free(&M.wishes[M.first]);
        M.first = (M.first + 1) % MEDIA_WISHES;
    }
    M.first = 0;
}

void media_cache_clear(void) {
    init();
    lock_scope hold(&M.lock);
    free(M.ent);
    free(M.bucket);
    M.ent = nullptr;
    M.bucket = nullptr;
    M.n = 0;
    M.oldest = 0;
}
