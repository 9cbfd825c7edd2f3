// zip_crc: the CRC-32 of the archive's entries, eight bytes at a time through eight tables made
// once, and the CRCs kept by file identity in one table under a lock, shared by every loop.
// Leans on plat for the once-flag and the lock, plat_fs for comparing identities.
#include "zip_crc.h"
#include "bounds.h"
#include "plat.h"
#include <cstdlib>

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

static size_t crc_slot_of(const plat_ident& id) {
    unsigned long long h = id.ino * 0x9e3779b97f4a7c15ull ^ id.dev ^ (unsigned long long)id.size * 31 ^
                           (unsigned long long)id.mtime_s * 1000003 ^ (unsigned long long)id.mtime_ns ^
                           (unsigned long long)id.ctime_ns * 7919;
    h ^= h >> 29;
    return (size_t)(h % ZIP_CRC_SLOTS);
}

int zip_crc_find(const plat_ident* id, unsigned* crc) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    if (!CRCS.slot) return 0;
    const crc_slot* s = &CRCS.slot[crc_slot_of(*id)];
    if (!s->used || !plat_ident_same(&s->id, id)) return 0;
    *crc = s->crc;
    return 1;
}

void zip_crc_keep(const plat_ident* id, unsigned crc) {
    crcs_init();
    lock_scope hold(&CRCS.lock);
    if (!CRCS.slot) CRCS.slot = static_cast<crc_slot*>(calloc(ZIP_CRC_SLOTS, sizeof(crc_slot)));
    if (!CRCS.slot) return;  // nothing kept: a later range reads the file again
    crc_slot* s = &CRCS.slot[crc_slot_of(*id)];
    if (!s->used) CRCS.kept += 1;
    s->id = *id;
    s->crc = crc;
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
