// zip: the stored archive of a folder. The walk makes a list of entries (names in one block),
// the layout gives every entry its offsets, and the source makes any byte from the list: the
// headers, records and ends from the entries, the data from the files, each opened when its
// data begins and checked to be the file that was listed. A data descriptor follows each
// file's data, so its CRC-32 is computed while the data passes; a CRC needed before its data
// passed (a range that starts later) is taken from the ones kept by file identity, or the file
// is read for it first, in bounded steps between the writer's turns. Leans on dirread for the entries, plat for identities, reads and the
// lock, text for the builder and digits.
#include "zip.h"
#include "../include/tovls.h"  // the result codes
#include "dirread.h"
#include "node.h"
#include "plat.h"
#include "plat_fs.h"
#include <cstdlib>
#include <cstring>

#define U32_MAX_FIELD 0xffffffffll  // a 32-bit field at this value says: see the Zip64 record
#define U16_MAX_FIELD 0xffff
#define LOCAL_FIXED 30
#define CENTRAL_FIXED 46
#define END_FIXED 22
#define END64_FIXED 56
#define LOCATOR_FIXED 20
#define EXTRA64_LOCAL 20            // the Zip64 field in a local header: both sizes
#define FLAG_DESCRIPTOR 0x0008      // CRC and sizes follow the data
#define FLAG_UTF8 0x0800            // names are UTF-8
#define MADE_BY 0x032d              // Unix attributes, version 4.5
#define SCRATCH_BYTES (LOCAL_FIXED + CANON_BYTES + 64)  // the largest header or record made

struct zip_entry {
    long long size;         // bytes of data; 0 for a folder
    long long at;           // the local header's offset in the archive
    long long cd_at;        // the central record's offset
    plat_ident id;          // the file or folder as listed: what its data is checked against
    size_t name;            // offset of the name in the block (a folder's ends in '/')
    size_t src;             // offset of the path below the folder the file is read from
    unsigned name_n;
    unsigned crc;
    unsigned char is_dir;
    unsigned char has_crc;  // 1 once crc holds the file's CRC
    unsigned char big;      // 1: its sizes need the Zip64 field (4 GiB or more)
};

struct zip_archive {
    node dir;               // the archived folder: every folder and file is opened below it
    const char* top;        // its canonical path (the handle's)
    size_t top_n;
    zip_entry* ent;
    int n, cap;
    char* names;            // every name and source path, NUL-terminated
    size_t names_n, names_cap;
    long long cd_start, cd_size, length;
    int end64;              // 1: the Zip64 end record and locator precede the end record
    unsigned long long tag; // hash of the entries
    // The source
    long long pos;          // the next byte to make
    plat_file* f;           // the current entry's file while its data is made
    unsigned run;           // CRC of the current file's bytes [0, run_upto)
    long long run_upto;
    int failed;
    char* scratch;          // SCRATCH_BYTES, for a header or a record
    char* block;            // ZIP_CRC_READ_BYTES, when a file is read for its CRC
    int job;                // the entry whose CRC is being read from its file, or -1
    plat_file* job_f;       // ... that file, open between the steps
    long long job_done;     // ... its bytes read so far
    unsigned job_crc;       // ... and their CRC
};

// ---------------------------------------------------------------------------------------
// CRC-32, eight bytes at a time

static unsigned CRC_TABLE[8][256];

static void crc_table_init(void) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        CRC_TABLE[0][i] = c;
    }
    for (unsigned i = 0; i < 256; ++i)
        for (int t = 1; t < 8; ++t)
            CRC_TABLE[t][i] = (CRC_TABLE[t - 1][i] >> 8) ^ CRC_TABLE[0][CRC_TABLE[t - 1][i] & 0xff];
}

unsigned zip_crc32(unsigned crc, const void* p, size_t n) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, crc_table_init);
    const unsigned char* b = static_cast<const unsigned char*>(p);
    unsigned c = ~crc;
    while (n >= 8) {  // little-endian order of the bytes, whatever the machine's
        unsigned lo = c ^ ((unsigned)b[0] | (unsigned)b[1] << 8 | (unsigned)b[2] << 16 | (unsigned)b[3] << 24);
        unsigned hi = (unsigned)b[4] | (unsigned)b[5] << 8 | (unsigned)b[6] << 16 | (unsigned)b[7] << 24;
        c = CRC_TABLE[7][lo & 0xff] ^ CRC_TABLE[6][(lo >> 8) & 0xff] ^
            CRC_TABLE[5][(lo >> 16) & 0xff] ^ CRC_TABLE[4][lo >> 24] ^
            CRC_TABLE[3][hi & 0xff] ^ CRC_TABLE[2][(hi >> 8) & 0xff] ^
            CRC_TABLE[1][(hi >> 16) & 0xff] ^ CRC_TABLE[0][hi >> 24];
        b += 8;
        n -= 8;
    }
    while (n--) c = CRC_TABLE[0][(c ^ *b++) & 0xff] ^ (c >> 8);
    return ~c;
}

// ---------------------------------------------------------------------------------------
// The CRCs kept by file identity: one slot per identity's hash, the newest one wins. A slot
// is 40 bytes, ZIP_CRC_SLOTS of them allocated at the first CRC kept (2.5 MiB).

struct crc_slot {
    plat_ident id;
    unsigned crc;
    int used;
};

static struct {
    plat_mutex lock;
    crc_slot* slot;
    int kept;
} CRCS;

static void crcs_init_objects(void) { plat_mutex_init(&CRCS.lock); }
static void crcs_init(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, crcs_init_objects);
}

static size_t crc_slot_of(const zip_entry* e) {
    const plat_ident& id = e->id;
    unsigned long long h = id.ino * 0x9e3779b97f4a7c15ull ^ id.dev ^ (unsigned long long)id.size * 31 ^
                           (unsigned long long)id.mtime_s * 1000003 ^ (unsigned long long)id.mtime_ns ^
                           (unsigned long long)id.ctime_ns * 7919;
    h ^= h >> 29;
    return (size_t)(h % ZIP_CRC_SLOTS);
}

static bool slot_is(const crc_slot* s, const zip_entry* e) {
    return s->used && plat_ident_same(&s->id, &e->id);
}

static bool crc_lookup(zip_entry* e) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    if (!CRCS.slot) return false;
    const crc_slot* s = &CRCS.slot[crc_slot_of(e)];
    if (!slot_is(s, e)) return false;
    e->crc = s->crc;
    e->has_crc = 1;
    return true;
}

static void crc_keep(const zip_entry* e) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    if (!CRCS.slot) CRCS.slot = static_cast<crc_slot*>(calloc(ZIP_CRC_SLOTS, sizeof(crc_slot)));
    if (!CRCS.slot) return;  // nothing kept: a later range reads the file again
    crc_slot* s = &CRCS.slot[crc_slot_of(e)];
    if (!s->used) CRCS.kept += 1;
    s->id = e->id;
    s->crc = e->crc;
    s->used = 1;
}

void zip_forget_crcs(void) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    free(CRCS.slot);
    CRCS.slot = nullptr;
    CRCS.kept = 0;
}

int zip_kept_crcs(void) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    return CRCS.kept;
}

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
    e->big = e->size >= U32_MAX_FIELD;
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
    if (plat_dir_stat_ident(l->d, name, &st, &id) != 0) return 0;  // gone since: left out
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
    if (rc != 0) return level == 0 ? rc : 0;  // a folder below that cannot be read: left out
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

static long long local_bytes(const zip_entry* e) {
    return LOCAL_FIXED + e->name_n + (e->big ? EXTRA64_LOCAL : 0);
}
static long long descriptor_bytes(const zip_entry* e) {
    if (e->is_dir) return 0;
    return e->big ? 24 : 16;
}
static int central_extra_fields(const zip_entry* e) {
    return (e->big ? 2 : 0) + (e->at >= U32_MAX_FIELD ? 1 : 0);
}
static long long central_bytes(const zip_entry* e) {
    int k = central_extra_fields(e);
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
        at += local_bytes(e) + e->size + descriptor_bytes(e);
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
    z->end64 = z->n >= U16_MAX_FIELD || z->cd_start >= U32_MAX_FIELD || z->cd_size >= U32_MAX_FIELD;
    z->length = at + (z->end64 ? END64_FIXED + LOCATOR_FIXED : 0) + END_FIXED;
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
        zip_close(z);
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
        zip_close(z);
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

// ---------------------------------------------------------------------------------------
// Making the bytes

static char* put16(char* p, unsigned v) {
    p[0] = (char)(v & 0xff);
    p[1] = (char)((v >> 8) & 0xff);
    return p + 2;
}
static char* put32(char* p, unsigned long long v) {
    for (int i = 0; i < 4; ++i) p[i] = (char)((v >> (8 * i)) & 0xff);
    return p + 4;
}
static char* put64(char* p, unsigned long long v) {
    for (int i = 0; i < 8; ++i) p[i] = (char)((v >> (8 * i)) & 0xff);
    return p + 8;
}
static unsigned long long field32(long long v) { return v >= U32_MAX_FIELD ? U32_MAX_FIELD : v; }

// The MS-DOS time and date of t (UTC), 1980 at the earliest.
static void dos_time(long long t, unsigned* time, unsigned* date) {
    struct tm tm;
    plat_gmtime(t, &tm);
    if (tm.tm_year < 80) {
        *time = 0;
        *date = (1 << 5) | 1;
        return;
    }
    *time = (unsigned)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    *date = (unsigned)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

// The fields a local header and a central record share, from "version needed" to the name's
// length.
static char* put_common(char* p, const zip_entry* e, int with_crc) {
    unsigned t, d;
    dos_time(e->id.mtime_s, &t, &d);
    p = put16(p, e->big ? 45 : 20);
    p = put16(p, FLAG_UTF8 | (e->is_dir ? 0 : FLAG_DESCRIPTOR));
    p = put16(p, 0);  // stored
    p = put16(p, t);
    p = put16(p, d);
    p = put32(p, with_crc ? e->crc : 0);
    p = put32(p, field32(e->size));
    p = put32(p, field32(e->size));
    return put16(p, e->name_n);
}

static size_t make_local(const zip_archive* z, const zip_entry* e, char* out) {
    char* p = put32(out, 0x04034b50);
    p = put_common(p, e, 0);
    p = put16(p, e->big ? EXTRA64_LOCAL : 0);
    memcpy(p, z->names + e->name, e->name_n);
    p += e->name_n;
    if (e->big) {
        p = put16(p, 1);
        p = put16(p, 16);
        p = put64(p, (unsigned long long)e->size);
        p = put64(p, (unsigned long long)e->size);
    }
    return (size_t)(p - out);
}

static size_t make_descriptor(const zip_entry* e, char* out) {
    char* p = put32(out, 0x08074b50);
    p = put32(p, e->crc);
    if (e->big) {
        p = put64(p, (unsigned long long)e->size);
        p = put64(p, (unsigned long long)e->size);
    } else {
        p = put32(p, (unsigned long long)e->size);
        p = put32(p, (unsigned long long)e->size);
    }
    return (size_t)(p - out);
}

static size_t make_central(const zip_archive* z, const zip_entry* e, char* out) {
    int k = central_extra_fields(e);
    char* p = put32(out, 0x02014b50);
    p = put16(p, MADE_BY);
    p = put_common(p, e, 1);
    p = put16(p, k ? 4 + 8 * k : 0);
    p = put16(p, 0);  // comment
    p = put16(p, 0);  // disk
    p = put16(p, 0);  // internal attributes
    p = put32(p, e->is_dir ? (040755ull << 16 | 0x10) : 0100644ull << 16);
    p = put32(p, field32(e->at));
    memcpy(p, z->names + e->name, e->name_n);
    p += e->name_n;
    if (k) {
        p = put16(p, 1);
        p = put16(p, (unsigned)(8 * k));
        if (e->big) {
            p = put64(p, (unsigned long long)e->size);
            p = put64(p, (unsigned long long)e->size);
        }
        if (e->at >= U32_MAX_FIELD) p = put64(p, (unsigned long long)e->at);
    }
    return (size_t)(p - out);
}

static size_t make_end(const zip_archive* z, char* out) {
    char* p = out;
    long long cd_end = z->cd_start + z->cd_size;
    if (z->end64) {
        p = put32(p, 0x06064b50);
        p = put64(p, END64_FIXED - 12);
        p = put16(p, MADE_BY);
        p = put16(p, 45);
        p = put32(p, 0);
        p = put32(p, 0);
        p = put64(p, (unsigned long long)z->n);
        p = put64(p, (unsigned long long)z->n);
        p = put64(p, (unsigned long long)z->cd_size);
        p = put64(p, (unsigned long long)z->cd_start);
        p = put32(p, 0x07064b50);  // the locator
        p = put32(p, 0);
        p = put64(p, (unsigned long long)cd_end);
        p = put32(p, 1);
    }
    unsigned count = z->n >= U16_MAX_FIELD ? U16_MAX_FIELD : (unsigned)z->n;
    p = put32(p, 0x06054b50);
    p = put16(p, 0);
    p = put16(p, 0);
    p = put16(p, count);
    p = put16(p, count);
    p = put32(p, field32(z->cd_size));
    p = put32(p, field32(z->cd_start));
    p = put16(p, 0);
    return (size_t)(p - out);
}

// The file of entry e, opened and checked to be the one listed; NULL when it is not.
static plat_file* open_entry(const zip_archive* z, const zip_entry* e) {
    node_scope found;
    if (node_open_below(&z->dir, z->names + e->src, &found.n) != 0 || found.n.kind != NODE_FILE)
        return nullptr;
    plat_file* f = found.n.file;
    found.n.file = nullptr;
    plat_ident id;
    if (!f || plat_fident(f, &id) != 0 || !plat_ident_same(&id, &e->id)) {
        plat_fclose(f);
        return nullptr;
    }
    return f;
}

static bool crc_known(zip_entry* e) { return e->has_crc || crc_lookup(e); }

// A bounded step of the CRC of entry i read from its file, at most *budget bytes (taken off
// it; opening a file costs ZIP_CRC_OPEN_COST): 1 when the entry has its CRC, 0 when more is to
// be read, -1 when the file changed or cannot be read. The file stays open between steps.
static int crc_step(zip_archive* z, int i, long long* budget) {
    zip_entry* e = &z->ent[i];
    if (crc_known(e)) return 1;
    if (z->job != i) {
        plat_fclose(z->job_f);
        z->job = -1;
        z->job_f = open_entry(z, e);
        *budget -= ZIP_CRC_OPEN_COST;
        if (!z->job_f) return -1;
        z->job = i;
        z->job_done = 0;
        z->job_crc = 0;
    }
    if (!z->block) z->block = static_cast<char*>(malloc(ZIP_CRC_READ_BYTES));
    if (!z->block) return -1;
    while (z->job_done < e->size && *budget > 0) {
        long long left = e->size - z->job_done;
        size_t want = left < ZIP_CRC_READ_BYTES ? (size_t)left : (size_t)ZIP_CRC_READ_BYTES;
        long long got = plat_fread_at(z->job_f, z->job_done, z->block, want);
        if (got <= 0) {  // shrank, or a read failed
            plat_fclose(z->job_f);
            z->job_f = nullptr;
            z->job = -1;
            return -1;
        }
        z->job_crc = zip_crc32(z->job_crc, z->block, (size_t)got);
        z->job_done += got;
        *budget -= got;
    }
    if (z->job_done < e->size) return 0;
    e->crc = z->job_crc;
    e->has_crc = 1;
    crc_keep(e);
    plat_fclose(z->job_f);
    z->job_f = nullptr;
    z->job = -1;
    return 1;
}

// Gives entry e its CRC now, all of it read at once if need be: for a reader that takes the
// bytes in one call. False when the file changed.
static bool need_crc(zip_archive* z, zip_entry* e) {
    long long budget = (long long)1 << 62;
    return crc_step(z, (int)(e - z->ent), &budget) == 1;
}

// Copies the bytes [off, off + want) of a made part of n bytes into buf; their count.
static size_t copy_part(char* buf, size_t want, const char* part, size_t n, long long off) {
    size_t k = n - (size_t)off < want ? n - (size_t)off : want;
    memcpy(buf, part + off, k);
    return k;
}

// Makes bytes of entry e's data from z->pos (of offset off within the data) into buf. Data made
// from its first byte has its CRC computed as it passes; data made from a later byte needs
// the CRC known first (the source's step, or need_crc).
static long long make_data(zip_archive* z, zip_entry* e, long long off, char* buf, size_t want) {
    if (!z->f) {
        if (off > 0 && !need_crc(z, e)) return -1;
        z->f = open_entry(z, e);
        if (!z->f) return -1;
        z->run = 0;
        z->run_upto = crc_known(e) ? -1 : 0;  // -1: known, nothing to compute
    }
    long long left = e->size - off;
    size_t k = left < (long long)want ? (size_t)left : want;
    long long got = plat_fread_at(z->f, off, buf, k);
    if (got <= 0) return -1;  // shrank, or a read failed
    if (z->run_upto == off) {
        z->run = zip_crc32(z->run, buf, (size_t)got);
        z->run_upto += got;
    }
    if (off + got == e->size) {
        if (z->run_upto == e->size) {
            e->crc = z->run;
            e->has_crc = 1;
            crc_keep(e);
        }
        plat_fclose(z->f);
        z->f = nullptr;
    }
    return got;
}

// The entry whose bytes hold pos (local header to descriptor), or the first central record
// at or after it: the last one starting at or before pos.
static int entry_at(const zip_archive* z, long long pos, bool central) {
    int lo = 0, hi = z->n - 1, best = 0;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        long long start = central ? z->ent[mid].cd_at : z->ent[mid].at;
        if (start <= pos) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

void zip_start(void* st, long long first) {
    zip_archive* z = static_cast<zip_archive*>(st);
    plat_fclose(z->f);
    z->f = nullptr;
    z->pos = first < 0 ? 0 : first;
}

// The entry whose CRC the bytes at pos need before they can be made (*central: in the
// directory), or -1: a descriptor's, a central record's, and data made from a later byte than
// its first; data being made from its first byte computes its own.
static int crc_needed_at(zip_archive* z, long long pos, bool* central) {
    *central = false;
    if (pos >= z->cd_start + z->cd_size) return -1;
    if (pos >= z->cd_start) {
        int j = entry_at(z, pos, true);
        *central = true;
        return crc_known(&z->ent[j]) ? -1 : j;
    }
    int i = entry_at(z, pos, false);
    zip_entry* e = &z->ent[i];
    long long off = pos - e->at - local_bytes(e);
    if (e->is_dir || off <= 0) return -1;
    if (off < e->size && z->f && z->run_upto == off) return -1;  // being computed as it passes
    return crc_known(e) ? -1 : i;
}

size_t zip_read(void* st, char* buf, size_t cap) {
    zip_archive* z = static_cast<zip_archive*>(st);
    size_t filled = 0;
    bool central = false;
    while (!z->failed && filled < cap && z->pos < z->length) {
        // A CRC to read from a file first: once some bytes are made, they go now and the
        // source's steps read it (the writer asks before each read); else it is read now.
        int need = crc_needed_at(z, z->pos, &central);
        if (need >= 0 && filled > 0) break;
        if (need >= 0 && !need_crc(z, &z->ent[need])) {
            z->failed = 1;
            break;
        }
        size_t want = cap - filled;
        char* to = buf + filled;
        long long k = 0;
        if (z->pos < z->cd_start) {
            zip_entry* e = &z->ent[entry_at(z, z->pos, false)];
            long long off = z->pos - e->at;
            long long hn = local_bytes(e);
            if (off < hn)
                k = (long long)copy_part(to, want, z->scratch, make_local(z, e, z->scratch), off);
            else if (off < hn + e->size)
                k = make_data(z, e, off - hn, to, want);
            else
                k = (long long)copy_part(to, want, z->scratch, make_descriptor(e, z->scratch),
                                         off - hn - e->size);
        } else if (z->pos < z->cd_start + z->cd_size) {
            zip_entry* e = &z->ent[entry_at(z, z->pos, true)];
            k = (long long)copy_part(to, want, z->scratch, make_central(z, e, z->scratch),
                                     z->pos - e->cd_at);
        } else {
            k = (long long)copy_part(to, want, z->scratch, make_end(z, z->scratch),
                                     z->pos - z->cd_start - z->cd_size);
        }
        if (k <= 0) {
            z->failed = 1;
            break;
        }
        z->pos += k;
        filled += (size_t)k;
    }
    return filled;  // a failure ends the answer at the next call, after the good bytes
}

int zip_span(void* st, int kernel, int* fd, long long* off, long long* n) {
    zip_archive* z = static_cast<zip_archive*>(st);
    if (z->failed) return ZIP_MAKE;  // read says so: the answer ends short
    bool central = false;
    int need = crc_needed_at(z, z->pos, &central);
    if (need >= 0) {
        long long budget = ZIP_CRC_TURN_BYTES;
        int r = crc_step(z, need, &budget);
        if (r < 0) z->failed = 1;
        if (r <= 0) return r < 0 ? ZIP_MAKE : ZIP_BUSY;
        // The directory's records that follow need theirs too: read while the turn lasts.
        for (int j = need + 1; central && j < z->n && budget > 0; ++j)
            if (crc_step(z, j, &budget) <= 0) break;  // a failure shows when its record is made
    }
    if (!kernel || z->pos >= z->cd_start) return ZIP_MAKE;
    zip_entry* e = &z->ent[entry_at(z, z->pos, false)];
    long long at = z->pos - e->at - local_bytes(e);  // within the data
    if (at < 0 || at >= e->size) return ZIP_MAKE;
    if (!z->f) {  // the kernel sends only what needs no CRC computed
        if (!crc_known(e)) return ZIP_MAKE;
        z->f = open_entry(z, e);
        if (!z->f) return ZIP_MAKE;  // read finds it changed too: the answer ends short
        z->run_upto = -1;
    } else if (z->run_upto >= 0) {
        return ZIP_MAKE;  // its CRC is being computed as it passes
    }
    *fd = plat_file_fd(z->f);
    *off = at;
    *n = e->size - at;
    return ZIP_FILE;
}

void zip_sent(void* st, size_t n) {
    zip_archive* z = static_cast<zip_archive*>(st);
    z->pos += (long long)n;
    zip_entry* e = &z->ent[entry_at(z, z->pos - 1, false)];
    if (z->pos == e->at + local_bytes(e) + e->size) {
        plat_fclose(z->f);
        z->f = nullptr;
    }
}

void zip_close(void* st) {
    zip_archive* z = static_cast<zip_archive*>(st);
    if (!z) return;
    plat_fclose(z->f);
    plat_fclose(z->job_f);
    node_close(&z->dir);
    free(z->ent);
    free(z->names);
    free(z->scratch);
    free(z->block);
    free(z);
}
