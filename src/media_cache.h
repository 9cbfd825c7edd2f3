// media_cache: what files' own headers say of them, read by a thread of its own and kept by
// the file as a listing sees it: its root, its path there, its size and modification time (to
// the second, as the host's facts are). A loop never waits for it: it asks for what is known
// now and, for a file not read yet, leaves a wish the thread takes up; what it reads shows in
// a later answer.
#ifndef TOVLS_MEDIA_CACHE_H
#define TOVLS_MEDIA_CACHE_H

#include "media_probe.h"

#define MEDIA_CACHE_ENTRIES 4096  // files whose facts are kept at most (about 1 KiB each)
#define MEDIA_WISHES 64           // files waiting to be read at most; more wishes are dropped

// The facts read from the file at rel in root of size bytes changed at mtime_s (a file of
// another size or time is another file): 1 with *out when it was read and gave facts, 2 when
// it was read and gave nothing (*out untouched), 0 when it was not read yet. Never waits on a
// read.
int media_cache_get(const char* root, const char* rel, long long size, long long mtime_s,
                    media_info* out);
// Asks the reader to read that file, when it is neither known nor wished for already: the
// wish is dropped when MEDIA_WISHES wait, or the reader is not running. Never waits on a read.
// The reader opens the file as a request would and reads it only when it still has that size
// and time.
void media_cache_wish(const char* root, const char* rel, long long size, long long mtime_s);
// The reading thread: started with the server and stopped with it (stop waits for the read
// under way, at most PROBE_MAX_READS reads of one file, and drops the wishes); what it read
// stays known. 0, or -1 when no thread could be started (wishes are then dropped).
int media_cache_start(void);
void media_cache_stop(void);
void media_cache_clear(void);  // forgets every file read (for tests)

// What is known of the file at rel in root of size bytes changed at mtime_s: the facts the host
// gave for this size and time (the name of the picture it made, in the thumbnail folder, into
// thumb of thumbn bytes; "" for none; thumb may be NULL), else what the file's own headers
// gave. 1 with *out; 0 when nothing is known: not yet (then, with wish set, the file is wished
// for, so a later answer shows what it holds), or the file gave nothing. Never waits on a read.
int media_known(const char* root, const char* rel, long long size, long long mtime_s, int wish,
                media_info* out, char* thumb, size_t thumbn);
// The same for the file called name in the folder at folder_rel in root ("" or NULL: its top),
// with no allocation: a listing's refused allocations all show in the listing. 0 for a path
// too long to be a request's.
int media_known_in(const char* root, const char* folder_rel, const char* name, long long size,
                   long long mtime_s, int wish, media_info* out, char* thumb, size_t thumbn);

#endif  // TOVLS_MEDIA_CACHE_H
