// zip_send: the bytes of a listed archive from any offset. The headers, records and ends are
// made from the entries; the data comes from the files, each opened below the archived folder
// when its data begins and checked to be the file that was listed. A data descriptor follows
// each file's data, so its CRC-32 is computed while the data passes; a CRC needed before its
// data passed (a range that starts later) is taken from the ones kept by file identity, or the
// file is read for it first, in bounded steps between the writer's turns. Leans on zip for the
// list, zip_crc for the CRCs, node for the opens, plat_fs for the reads and identities and
// dates for the entries' times.
#include "zip_send.h"
#include "dates.h"
#include "node.h"
#include "plat.h"
#include "plat_fs.h"
#include "zip_crc.h"
#include <cstdlib>
#include <cstring>

#define FLAG_DESCRIPTOR 0x0008      // CRC and sizes follow the data
#define FLAG_UTF8 0x0800            // names are UTF-8
#define MADE_BY 0x032d              // Unix attributes, version 4.5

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
static unsigned long long field32(long long v) {
    return v >= ZIP_U32_MAX_FIELD ? ZIP_U32_MAX_FIELD : v;
}

// The MS-DOS time and date of t (UTC), to two seconds: 1980 at the earliest, and at the latest
// 2107's last even second, since the date holds the year past 1980 in seven bits.
static void dos_time(long long t, unsigned* time, unsigned* date) {
    utc_date d;
    utc_date_of(t, &d);
    if (d.year < 1980) {
        *time = 0;
        *date = (1 << 5) | 1;
        return;
    }
    if (d.year > 2107) {
        *time = 23 << 11 | 59 << 5 | 29;
        *date = 127 << 9 | 12 << 5 | 31;
        return;
    }
    *time = (unsigned)(d.hour << 11 | d.min << 5 | d.sec / 2);
    *date = (unsigned)((d.year - 1980) << 9 | d.mon << 5 | d.mday);
}

// The fields a local header and a central record share, from "version needed" to the name's
// length.
static char* put_common(char* p, const zip_entry* e, int with_crc) {
    unsigned t, d;
    dos_time(e->id.mtime_s, &t, &d);
    p = put16(p, e->big ? 45 : 20);
    // A name that is not UTF-8 goes as its bytes without the flag, as archivers write names of
    // another charset: every reader opens it, and two names that differ stay two. (A Unicode
    // Path field with an escaped form longer than the name makes unzip 6 refuse the archive.)
    p = put16(p, (e->raw ? 0 : FLAG_UTF8) | (e->is_dir ? 0 : FLAG_DESCRIPTOR));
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
    p = put16(p, e->big ? ZIP_EXTRA64_LOCAL : 0);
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
    int k = zip_central_extras(e);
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
        if (e->at >= ZIP_U32_MAX_FIELD) p = put64(p, (unsigned long long)e->at);
    }
    return (size_t)(p - out);
}

static size_t make_end(const zip_archive* z, char* out) {
    char* p = out;
    long long cd_end = z->cd_start + z->cd_size;
    if (z->end64) {
        p = put32(p, 0x06064b50);
        p = put64(p, ZIP_END64_FIXED - 12);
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
    unsigned count = z->n >= ZIP_U16_MAX_FIELD ? ZIP_U16_MAX_FIELD : (unsigned)z->n;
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

// True once e has its CRC: computed here, or kept for its file's identity.
static bool crc_known(zip_entry* e) {
    if (!e->has_crc && zip_crc_find(&e->id, &e->crc)) e->has_crc = 1;
    return e->has_crc;
}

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
    zip_crc_keep(&e->id, e->crc);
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
            zip_crc_keep(&e->id, e->crc);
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
    long long off = pos - e->at - zip_local_bytes(e);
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
            long long hn = zip_local_bytes(e);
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
    long long at = z->pos - e->at - zip_local_bytes(e);  // within the data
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
    if (z->pos == e->at + zip_local_bytes(e) + e->size) {
        plat_fclose(z->f);
        z->f = nullptr;
    }
}

void zip_close(void* st) {
    zip_archive* z = static_cast<zip_archive*>(st);
    if (!z) return;
    plat_fclose(z->f);
    plat_fclose(z->job_f);
    free(z->block);
    zip_free(z);
}
