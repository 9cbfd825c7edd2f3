// zip: the layout of a folder's archive: every entry of the list its offsets, the archive its
// length and tag, and each answer's archive over a held list. Leans on node for the folder's
// handle, budget for what a list holds, text for the builder.
#include "zip.h"
#include "../include/tovls.h"  // the result codes
#include "budget.h"
#include <cstdlib>
#include <cstring>

#define LOCAL_FIXED 30
#define CENTRAL_FIXED 46
#define END_FIXED 22
#define LOCATOR_FIXED 20
// Beyond the name, a central record takes at most 46 + 4 + 3 * 8 = 74 bytes, which the 30 + 64
// here cover.
#define SCRATCH_BYTES (LOCAL_FIXED + CANON_BYTES + 64)  // the largest header or record made

// ---------------------------------------------------------------------------------------
// The layout

long long zip_local_bytes(const zip_entry* e) {
    return LOCAL_FIXED + e->name_n + (e->big ? ZIP_EXTRA64_LOCAL : 0);
}
// Signature, CRC and two sizes, the sizes 8 bytes wide each for a big entry; a folder has no
// descriptor.
static long long descriptor_bytes(const zip_entry* e) {
    if (e->is_dir) return 0;
    return e->big ? 24 : 16;
}
// Reads e->at, so the entry's offset must be set first. A big entry at 5 GiB gives 3: both sizes
// and the offset.
int zip_central_extras(const zip_entry* e) {
    return (e->big ? 2 : 0) + (e->at >= ZIP_U32_MAX_FIELD ? 1 : 0);
}
static long long central_bytes(const zip_entry* e) {
    int k = zip_central_extras(e);
    return CENTRAL_FIXED + e->name_n + (k ? 4 + 8 * k : 0);
}

// FNV-1a, chained through *h, so the order of the calls counts as well as the bytes.
static void hash_in(unsigned long long* h, const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) *h = (*h ^ b[i]) * 0x100000001b3ull;
}

// One small file of 10 bytes with a 5-byte name: 30 + 5 + 10 + 16 puts the directory at 61, its
// record takes 46 + 5, and the length is 61 + 51 + 22 = 134. An empty list gives 22.
void zip_lay_out(zip_list* z) {
    long long at = 0;
    unsigned long long h = 0xcbf29ce484222325ull;
    for (int i = 0; i < z->n; ++i) {
        zip_entry* e = &z->ent[i];
        e->at = at;
        at += zip_local_bytes(e) + e->size + descriptor_bytes(e);
        // The NUL is hashed too, so a name's end is part of the hash.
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
    // The limits themselves count as too large, since a field holding its maximum points to the
    // Zip64 record: 65535 entries already need it.
    z->end64 = z->n >= ZIP_U16_MAX_FIELD || z->cd_start >= ZIP_U32_MAX_FIELD ||
               z->cd_size >= ZIP_U32_MAX_FIELD;
    z->length = at + (z->end64 ? ZIP_END64_FIXED + LOCATOR_FIXED : 0) + END_FIXED;
    z->tag = h;
}

void zip_list_put(zip_list* l) {
    if (!l || --l->refs > 0) return;
    budget_give(l->charged);
    free(l->ent);
    free(l->names);
    free(l);
}

int zip_archive_of(zip_list* l, node* folder, zip_archive** out) {
    *out = nullptr;
    zip_archive* z = static_cast<zip_archive*>(calloc(1, sizeof *z));
    if (z) z->scratch = static_cast<char*>(malloc(SCRATCH_BYTES));
    if (!z || !z->scratch) {
        // Scratch is null whenever z is not, so z alone is freed.
        free(z);
        zip_list_put(l);
        node_close(folder);
        return TOVLS_ENOMEM;
    }
    z->dir = node_take(folder);
    // The count stays as it is: the caller's hold becomes the archive's. The pointers copied below
    // still belong to the list.
    z->list = l;
    z->ent = l->ent;
    z->n = l->n;
    z->names = l->names;
    z->cd_start = l->cd_start;
    z->cd_size = l->cd_size;
    z->length = l->length;
    z->end64 = l->end64;
    z->tag = l->tag;
    // 0 would name the first entry.
    z->job = -1;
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
        // Sixteen digits whatever the value, leading zeros kept: a length of 134 ends in 86.
        for (int s = 60; s >= 0; s -= 4) t[k++] = HEX[(parts[p] >> s) & 15];
    }
    t[k++] = '"';
    t[k] = 0;
    if (outn == 0) return;
    // A short buffer gets a cut tag, still NUL-terminated.
    size_t n = k < outn - 1 ? k : outn - 1;
    memcpy(out, t, n);
    out[n] = 0;
}

void zip_free(zip_archive* z) {
    if (!z) return;
    node_close(&z->dir);
    zip_list_put(z->list);
    free(z->scratch);
    free(z);
}
