// media_probe: the facts a media file gives in its own headers (duration, pixels, rate, tags,
// an embedded picture as a byte range), read through a caller's function in a few bounded
// reads. Leans on media_box and media_tags for the formats, media_read for the record.
#ifndef TOVLS_MEDIA_PROBE_H
#define TOVLS_MEDIA_PROBE_H

#include "media_read.h"  // media_info, media_picture, probe_read_fn, PROBE_MAX_READS

// Reads what can be read of a file's headers through read_at (ctx, offset, buf, n), size the
// file's length in bytes: at most PROBE_MAX_READS reads of at most PROBE_READ_BYTES each (the
// start, the end, and top-level box boundaries, so an MP4's moov after a large mdat is found).
// The name's extension picks the reader (MP4/MOV/M4A, Matroska/WebM, MP3, FLAC, Ogg, WAV, JPEG,
// PNG) and the bytes' own signature confirms it. 1 when anything was found, 0 for nothing (a
// file it cannot make sense of simply has no facts); *out is always initialised. Allocates two
// read buffers for the call (0 when it cannot); touches nothing else.
int media_probe(const char* name, long long size, probe_read_fn read_at, void* ctx,
                media_info* out);

#endif  // TOVLS_MEDIA_PROBE_H
