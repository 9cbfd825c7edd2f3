// facts: what the host knows of the files of its roots (durations, pixels, tags, a thumbnail
// it made), kept per root and path with the size and time they were taken at, within a memory
// budget, and the one folder of the host's thumbnails, opened below its descriptor.
#ifndef TOVLS_FACTS_H
#define TOVLS_FACTS_H

#include "../include/tovls.h"
#include "bounds.h"
#include "media_probe.h"
#include "plat_fs.h"
#include <cstddef>

#define FACTS_MEMORY_MIB_DEFAULT 16
#define FACTS_MEMORY_MIB_MAX 1024
#define FACTS_STEP 64              // records stored under one hold of the lock
#define FACTS_SWEEP_STEP 4096      // buckets or records a removal passes under one hold

// Stores records facts[0, n) of the root named root, each replacing the facts of its path,
// FACTS_STEP records under one hold of the lock. The caller checked every path and size. 0;
// TOVLS_ENOENT when no root has that name (checked under the lock, so facts never outlive a
// root removed meanwhile); TOVLS_ENOMEM: the records before the one that failed stay stored.
// Past the budget the oldest facts stored are dropped (insertion order; a path stored again
// counts as new). Text is kept only where it is UTF-8, cut at a character to the field of
// media_info it fills; a thumbnail name facts_thumb_open would refuse is not kept. Takes the
// roots' lock inside its own: never called with the roots' lock held.
int facts_put(const char* root, const tovls_facts* facts, int n);
// The facts of rel in root into *out (picture none, mp3_layer3 0) and the thumbnail's name
// into thumb (thumbn bytes; "" when none or when it does not fit): 1 when facts are kept and
// were taken at this size and modification time (seconds), else 0 with *out untouched. Facts
// whose size or time no longer match are dropped on sight.
int facts_get(const char* root, const char* rel, long long size, long long mtime_s,
              media_info* out, char* thumb, size_t thumbn);
// Drops the facts of rel in root; rel NULL drops every fact of the root, a few thousand a hold
// of the lock, so another thread's lookup waits for one step at most.
void facts_remove(const char* root, const char* rel);
void facts_clear(void);  // every fact of every root, in the same steps
// The budget in bytes (1 MiB .. FACTS_MEMORY_MIB_MAX MiB); the oldest facts past it are
// dropped now, in steps.
void facts_set_budget(long long bytes);
// What the facts hold now, counted as the allocator gives it (each record's header and text
// with the allocator's word, rounded to 16 bytes, and the table's buckets), and how many.
long long facts_held_bytes(void);
long long facts_count(void);

// The thumbnail folder: path ("" or NULL none) resolved and opened as a root's folder is,
// reached through no link; later changes to what the path names are not followed. 0;
// TOVLS_EINVAL for a path over ROOT_PATH_MAX_BYTES; TOVLS_ENOENT when it names no folder;
// TOVLS_ENOMEM. Refused, the folder set before stays.
int facts_set_thumb_dir(const char* path);
// The thumbnail named thumb in that folder, opened below its descriptor, in *out with its type
// ("image/jpeg" or "image/png", by its first bytes) in *type (may be NULL): 0; TOVLS_EUNSAFE
// for a name that is empty, longer than THUMB_NAME_MAX_BYTES, starts with '.' or holds '/' or
// '\'; TOVLS_ENOENT when no folder is set, nothing is there, or it is a link, a folder or a
// file of other bytes; TOVLS_ENOMEM when no descriptor or memory is left.
int facts_thumb_open(const char* thumb, plat_file** out, const char** type);

#endif  // TOVLS_FACTS_H
