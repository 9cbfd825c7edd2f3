// zip: a folder as one stored archive, made as it is sent. The list of entries is made once
// from what the folder reader gives, every folder below it included; from it the archive's
// whole length and tag are known before a byte is made, and any byte of it can be made again
// from any offset: headers and records from the list, file data read from the files with its
// CRC-32 computed as it passes.
#ifndef TOVLS_ZIP_H
#define TOVLS_ZIP_H

#include "bounds.h"
#include "codes.h"
#include "text.h"
#include <cstddef>


struct zip_archive;

// The archive of the folder the handle holds (taken over: the archive opens every folder and
// file below it, and lets it go with zip_close; left empty either way): every listed entry
// below it, its folders followed (a link that stays inside once, never into a folder it is
// already in), paths relative to it. Only entries are examined; no file is opened. 0 with *out
// set (closed with zip_close); TOVLS_ENOENT, TOVLS_ENOMEM, ZIP_OVER_ENTRIES or ZIP_OVER_DEPTH
// with nothing held.
struct node;
int zip_open(node* folder, zip_archive** out);
long long zip_length(const zip_archive* z);  // bytes of the whole archive
// The strong entity tag of the archive, quoted, into out (at least ZIP_TAG_BYTES): the same
// for the same entries, names, sizes, times and inodes, so the same bytes.
void zip_tag(const zip_archive* z, char* out, size_t outn);
// The Content-Disposition line (CR LF included) that names the download NAME.zip.
int zip_disposition(sbuf* b, const char* name);

// A body source over z: makes the archive from byte first (0 unless called before the first
// read), up to cap bytes a call; 0 when a file changed, shrank or vanished since the list was
// made, or cannot be read, which ends the answer short. st is the zip_archive.
void zip_start(void* st, long long first);
size_t zip_read(void* st, char* buf, size_t cap);
void zip_close(void* st);
// What the source's next bytes are, for a writer that asks before each read: ZIP_BUSY while a
// CRC they need is read from its file (one bounded step a call), then ZIP_FILE for the data of
// a file whose CRC is known already (kept, or passed earlier in this answer), which the kernel
// may send (kernel 1; *fd, *off and *n say what), else ZIP_MAKE: zip_read makes them.
// zip_sent moves past n bytes the kernel sent.
#define ZIP_MAKE 0
#define ZIP_FILE 1
#define ZIP_BUSY 2
int zip_span(void* st, int kernel, int* fd, long long* off, long long* n);
void zip_sent(void* st, size_t n);

// The CRC-32 (the archive's polynomial) of n bytes continuing from crc (0 to begin).
unsigned zip_crc32(unsigned crc, const void* p, size_t n);
// Forgets the CRCs kept by file identity (a test hook), and says how many are kept now.
void zip_forget_crcs(void);
int zip_kept_crcs(void);

#endif  // TOVLS_ZIP_H
