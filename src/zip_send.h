// zip_send: the bytes of an archive zip made the list of, from any offset: headers, data
// descriptors, central records and ends made from the list, file data read from the files, its
// CRC-32 computed as it passes or read first in bounded steps between the writer's turns.
#ifndef TOVLS_ZIP_SEND_H
#define TOVLS_ZIP_SEND_H

#include "zip.h"
#include <cstddef>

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

#endif  // TOVLS_ZIP_SEND_H
