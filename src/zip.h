// zip: a folder as one stored archive, made as it is sent. The list of entries (made by
// zip_walk, every folder below included) is laid out here: from it the archive's whole length
// and tag are known before a byte is made, and zip_send makes any byte again from any offset.
#ifndef TOVLS_ZIP_H
#define TOVLS_ZIP_H

#include "bounds.h"
#include "codes.h"
#include "node.h"
#include "plat_fs.h"
#include "text.h"
#include <cstddef>

#define ZIP_U32_MAX_FIELD 0xffffffffll  // a 32-bit field at this value says: see the Zip64 record
#define ZIP_U16_MAX_FIELD 0xffff
#define ZIP_EXTRA64_LOCAL 20            // the Zip64 field in a local header: both sizes
#define ZIP_END64_FIXED 56              // the Zip64 end record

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
    unsigned char raw;      // 1: its name is not UTF-8, so it goes without the UTF-8 flag
};

// A folder's entries, laid out: made once by zip_walk and held by every answer that sends it
// (and by the loop's store of kept lists) until the last lets go; a list that changed is
// made again as a new one, so what an answer sends never changes under it. One loop's thread
// alone uses a list: the CRCs its entries learn are written without a lock.
struct zip_list {
    int refs;               // holders: the store, each answer sending it
    zip_entry* ent;
    int n;
    size_t cap;
    char* names;            // every name and source path, NUL-terminated
    size_t names_n, names_cap;
    long long cd_start, cd_size, length;
    int end64;              // 1: the Zip64 end record and locator precede the end record
    unsigned long long tag; // hash of the entries
    plat_ident top;         // the archived folder as it was when its entries were read
    long long charged;      // bytes of the list counted in the budget, given back with it
};

// One answer's archive: the list it sends (held) and the source's state.
struct zip_archive {
    node dir;               // the archived folder: every file is opened below it
    zip_list* list;         // held until zip_free
    zip_entry* ent;
    int n;
    const char* names;
    long long cd_start, cd_size, length;
    int end64;
    unsigned long long tag;
    // The source (zip_send's), all clear when the archive is made
    long long pos;          // the next byte to make
    plat_file* f;           // the current entry's file while its data is made
    unsigned run;           // CRC of the current file's bytes [0, run_upto)
    long long run_upto;
    int failed;
    char* scratch;          // room for the largest header or record
    char* block;            // ZIP_CRC_READ_BYTES, when a file is read for its CRC
    int job;                // the entry whose CRC is being read from its file, or -1
    plat_file* job_f;       // ... that file, open between the steps
    long long job_done;     // ... its bytes read so far
    unsigned job_crc;       // ... and their CRC
};

// Gives every entry of l its offsets and l its directory, length and tag.
void zip_lay_out(zip_list* l);
// Drops one hold of l; the last frees it and gives its bytes back to the budget. NULL ignored.
void zip_list_put(zip_list* l);
// The archive of the folder the handle holds that sends l: both taken over (the archive holds
// l and the folder until zip_free; the handle is left empty either way). 0 with *out set;
// TOVLS_ENOMEM with nothing held.
int zip_archive_of(zip_list* l, node* folder, zip_archive** out);
long long zip_length(const zip_archive* z);  // bytes of the whole archive
// The strong entity tag of the archive, quoted, into out (at least ZIP_TAG_BYTES): the same
// for the same entries, names, sizes, times and inodes, so the same bytes.
void zip_tag(const zip_archive* z, char* out, size_t outn);

// The layout the records follow: the bytes of e's local header, and how many 8-byte fields
// its central record's Zip64 field holds (0: none).
long long zip_local_bytes(const zip_entry* e);
int zip_central_extras(const zip_entry* e);
// Lets go of what the archive holds of its own: the folder, its hold of the list and the
// scratch (the source's files and block are zip_close's); NULL ignored.
void zip_free(zip_archive* z);

#endif  // TOVLS_ZIP_H
