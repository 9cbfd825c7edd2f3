// zip: the list of a folder's archive. The walk makes a list of entries (names in one block)
// from the folder reader's listings, every folder below followed through handles opened below
// the archived one; the layout gives every entry its offsets and the archive its length and
// tag. Leans on dirread for the entries, node for the folders below, plat_fs for examining an
// entry and a link's target, text for the builder.
#include "zip.h"
#include "../include/tovls.h"  // the result codes
#include "dirread.h"
#include <cstdlib>
#include <cstring>

#define LOCAL_FIXED 30
#define CENTRAL_FIXED 46
#define END_FIXED 22
#define LOCATOR_FIXED 20
#define SCRATCH_BYTES (LOCAL_FIXED + CANON_BYTES + 64)  // the largest header or record made

// ---------------------------------------------------------------------------------------
// The walk

// The folders being walked, outermost first: a folder among them is never entered again.
struct walk_state {
    zip_archive* z;
    unsigned long long dev[ZIP_MAX_LEVELS + 1];
    unsigned long long ino[ZIP_MAX_LEVELS + 1];
    char rel[CANON_BYTES];  // the archive path of the folder being walked, '/' after each name
    size_t rel_n;
};

// n bytes of s and a terminator appended to the name block; its offset, or (size_t)-1.
static size_t names_add(zip_archive* z, const char* s, size_t n) {
    if (z->names_n + n + 1 > z->names_cap) {
        size_t cap = z->names_cap ? z->names_cap * 2 : 65536;
        while (cap < z->names_n + n + 1) cap *= 2;
        char* p = static_cast<char*>(realloc(z->names, cap));
        if (!p) return (size_t)-1;
        z->names = p;
        z->names_cap = cap;
    }
    size_t at = z->names_n;
    memcpy(z->names + at, s, n);
    z->names[at + n] = 0;
    z->names_n += n + 1;
    return at;
}

static zip_entry* entry_add(zip_archive* z) {
    if (z->n == z->cap) {
        int cap = z->cap ? z->cap * 2 : 256;
        zip_entry* p = static_cast<zip_entry*>(realloc(z->ent, (size_t)cap * sizeof *p));
        if (!p) return nullptr;
        z->ent = p;
        z->cap = cap;
    }
    zip_entry* e = &z->ent[z->n++];
    memset(e, 0, sizeof *e);
    return e;
}

static int walk(walk_state* w, const char* canon, int level);

// 1 when s[0, n) is not UTF-8 throughout.
static unsigned char name_is_raw(const char* s, size_t n) {
    for (size_t i = 0; i < n;) {
        int k = utf8_seq_len(s + i, n - i, nullptr);
        if (k == 0) return 1;
        i += (size_t)k;
    }
    return 0;
}

// The rest of walk_entry for an entry examined as st and id, its path built in path.
static int walk_path(walk_state* w, const dir_listing* l, int i, const char* canon, int level,
                     const plat_stat_t& st, const plat_ident& id, char* path) {
    zip_archive* z = w->z;
    const char* name = l->ent[i].name;
    size_t nn = strlen(name);
    size_t cn = strlen(canon);
    memcpy(path, canon, cn);
    path[cn] = '/';
    memcpy(path + cn + 1, name, nn + 1);
    char* real = nullptr;  // a link's target: canonical, inside the folder (the reader's rule)
    if (st.is_link) {
        real = plat_realpath(path);
        if (!real || !plat_path_under(real, z->top) || strlen(real) >= CANON_BYTES) {
            free(real);
            return 0;
        }
        memcpy(path, real, strlen(real) + 1);
        free(real);
    }
    if (st.is_dir) {
        for (int k = 0; k <= level; ++k)
            if (w->dev[k] == id.dev && w->ino[k] == id.ino) return 0;  // a loop
        if (level + 1 > ZIP_MAX_LEVELS) return ZIP_OVER_DEPTH;
    }
    size_t rel0 = w->rel_n;
    memcpy(w->rel + rel0, name, nn);
    w->rel_n += nn;
    if (st.is_dir) w->rel[w->rel_n++] = '/';
    size_t at = names_add(z, w->rel, w->rel_n);
    size_t src = at;
    const char* below = path + z->top_n + 1;  // the canonical path below the folder
    if (at != (size_t)-1 && !st.is_dir &&
        (strlen(below) != w->rel_n || memcmp(below, w->rel, w->rel_n) != 0))
        src = names_add(z, below, strlen(below));
    zip_entry* e = (at == (size_t)-1 || src == (size_t)-1) ? nullptr : entry_add(z);
    if (!e) return TOVLS_ENOMEM;
    e->size = st.is_dir ? 0 : id.size;
    e->id = id;
    e->name = at;
    e->src = src;
    e->name_n = (unsigned)w->rel_n;
    e->is_dir = (unsigned char)st.is_dir;
    e->big = e->size >= ZIP_U32_MAX_FIELD;
    e->raw = name_is_raw(w->rel, w->rel_n);
    if (e->size == 0) e->has_crc = 1;  // the CRC of nothing is 0
    int rc = 0;
    if (st.is_dir) {
        w->dev[level + 1] = id.dev;
        w->ino[level + 1] = id.ino;
        rc = walk(w, path, level + 1);
    }
    w->rel_n = rel0;
    return rc;
}

// Entry i of the open listing l (of the folder at canon): added, and walked when a folder.
// path is a block of CANON_BYTES for its path, one per level.
static int walk_entry(walk_state* w, const dir_listing* l, int i, const char* canon, int level,
                      char* path) {
    const char* name = l->ent[i].name;
    size_t nn = strlen(name);
    plat_stat_t st;
    plat_ident id;
    if (l->ops->examine(l->d, name, &st, &id) != 0) return 0;  // gone since: left out
    if (st.is_dir != l->ent[i].is_dir || (!st.is_dir && !st.is_file)) return 0;
    // Paths the system cannot open, and names no archive field can hold, are left out.
    if (w->rel_n + nn + 2 > sizeof w->rel || strlen(canon) + 1 + nn + 1 > CANON_BYTES) return 0;
    if (w->z->n >= ZIP_MAX_ENTRIES) return ZIP_OVER_ENTRIES;
    return walk_path(w, l, i, canon, level, st, id, path);
}

// The entries of the folder at canon, level folders below the archived one, added in the
// listing's order, each folder followed by what it holds.
static int walk(walk_state* w, const char* canon, int level) {
    dir_listing l;
    int rc;
    if (level == 0) {
        rc = dir_open(&w->z->dir, 0, &l);
    } else {  // opened below the archived folder by its canonical path there: no link on the way
        node_scope sub;
        rc = node_open_below(&w->z->dir, canon + w->z->top_n + 1, &sub.n);
        if (rc == 0) rc = dir_open(&sub.n, 0, &l);  // the listing reads a stream of its own
    }
    // A folder below that cannot be read is left out; one that could not be opened for lack of
    // descriptors or memory fails the archive, which would otherwise be a shorter valid one.
    if (rc == TOVLS_EBUSY || rc == TOVLS_ENOMEM) return rc;
    if (rc != 0) return level == 0 ? rc : 0;
    if (l.truncated && l.n >= LIST_MAX_ENTRIES) rc = ZIP_OVER_ENTRIES;
    char* path = rc == 0 && l.n > 0 ? static_cast<char*>(malloc(CANON_BYTES)) : nullptr;
    if (rc == 0 && l.n > 0 && !path) rc = TOVLS_ENOMEM;  // off the stack: one per level
    for (int i = 0; rc == 0 && i < l.n; ++i) rc = walk_entry(w, &l, i, canon, level, path);
    free(path);
    dir_close(&l);
    return rc;
}

// ---------------------------------------------------------------------------------------
// The layout

long long zip_local_bytes(const zip_entry* e) {
    return LOCAL_FIXED + e->name_n + (e->big ? ZIP_EXTRA64_LOCAL : 0);
}
static long long descriptor_bytes(const zip_entry* e) {
    if (e->is_dir) return 0;
    return e->big ? 24 : 16;
}
int zip_central_extras(const zip_entry* e) {
    return (e->big ? 2 : 0) + (e->at >= ZIP_U32_MAX_FIELD ? 1 : 0);
}
static long long central_bytes(const zip_entry* e) {
    int k = zip_central_extras(e);
    return CENTRAL_FIXED + e->name_n + (k ? 4 + 8 * k : 0);
}

static void hash_in(unsigned long long* h, const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) *h = (*h ^ b[i]) * 0x100000001b3ull;
}

static void lay_out(zip_archive* z) {
    long long at = 0;
    unsigned long long h = 0xcbf29ce484222325ull;
    for (int i = 0; i < z->n; ++i) {
        zip_entry* e = &z->ent[i];
        e->at = at;
        at += zip_local_bytes(e) + e->size + descriptor_bytes(e);
        hash_in(&h, z->names + e->name, e->name_n + 1);
        hash_in(&h, &e->size, sizeof e->size);
        hash_in(&h, &e->id.mtime_s, sizeof e->id.mtime_s);
        hash_in(&h, &e->id.mtime_ns, sizeof e->id.mtime_ns);
        hash_in(&h, &e->id.ctime_s, sizeof e->id.ctime_s);
        hash_in(&h, &e->id.ctime_ns, sizeof e->id.ctime_ns);
        hash_in(&h, &e->id.ino, sizeof e->id.ino);
    }
    z->cd_start = at;
    for (int i = 0; i < z->n; ++i) {
        z->ent[i].cd_at = at;
        at += central_bytes(&z->ent[i]);
    }
    z->cd_size = at - z->cd_start;
    z->end64 = z->n >= ZIP_U16_MAX_FIELD || z->cd_start >= ZIP_U32_MAX_FIELD ||
               z->cd_size >= ZIP_U32_MAX_FIELD;
    z->length = at + (z->end64 ? ZIP_END64_FIXED + LOCATOR_FIXED : 0) + END_FIXED;
    z->tag = h;
}

int zip_open(node* folder, zip_archive** out) {
    *out = nullptr;
    zip_archive* z = static_cast<zip_archive*>(calloc(1, sizeof *z));
    walk_state* w = static_cast<walk_state*>(calloc(1, sizeof *w));
    if (z) z->scratch = static_cast<char*>(malloc(SCRATCH_BYTES));
    if (!z || !w || !z->scratch || folder->kind != NODE_DIR) {
        int rc = z && w && z->scratch ? TOVLS_ENOENT : TOVLS_ENOMEM;
        free(w);
        zip_free(z);
        node_close(folder);
        return rc;
    }
    z->dir = node_take(folder);
    z->top = z->dir.path;
    z->top_n = strlen(z->top);
    z->job = -1;
    w->z = z;
    w->dev[0] = z->dir.id.dev;
    w->ino[0] = z->dir.id.ino;
    int rc = walk(w, z->top, 0);
    free(w);
    if (rc != 0) {
        zip_free(z);
        return rc;
    }
    lay_out(z);
    *out = z;
    return 0;
}

long long zip_length(const zip_archive* z) { return z->length; }

void zip_tag(const zip_archive* z, char* out, size_t outn) {
    static const char HEX[] = "0123456789abcdef";
    char t[ZIP_TAG_BYTES];
    size_t k = 0;
    t[k++] = '"';
    t[k++] = 'z';
    unsigned long long parts[2] = {(unsigned long long)z->length, z->tag};
    for (int p = 0; p < 2; ++p) {
        if (p) t[k++] = '-';
        for (int s = 60; s >= 0; s -= 4) t[k++] = HEX[(parts[p] >> s) & 15];
    }
    t[k++] = '"';
    t[k] = 0;
    if (outn == 0) return;
    size_t n = k < outn - 1 ? k : outn - 1;
    memcpy(out, t, n);
    out[n] = 0;
}

int zip_disposition(sbuf* b, const char* name) {
    // At most 100 bytes of the name, cut before a UTF-8 sequence: the head has room for that.
    size_t n = strlen(name);
    if (n > 100) {
        n = 100;
        while (n > 0 && ((unsigned char)name[n] & 0xc0) == 0x80) --n;
    }
    char cut[101];
    memcpy(cut, name, n);
    cut[n] = 0;
    sb_puts(b, "Content-Disposition: attachment; filename=\"");
    for (size_t i = 0; i < n; ++i) {  // the plain form: ASCII, quotes and controls replaced
        unsigned char c = (unsigned char)cut[i];
        sb_putc(b, (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? '_' : (char)c);
    }
    sb_puts(b, ".zip\"; filename*=UTF-8''");
    sb_url_encode(b, cut);
    sb_puts(b, ".zip\r\n");
    return b->failed ? -1 : 0;
}

void zip_free(zip_archive* z) {
    if (!z) return;
    node_close(&z->dir);
    free(z->ent);
    free(z->names);
    free(z->scratch);
    free(z);
}
