// media_box: the readers of the two box-structured containers: MP4 (and its QuickTime, M4A
// kin) and Matroska (WebM too). Leans on media_read for the bounded access to the file.
#ifndef TOVLS_MEDIA_BOX_H
#define TOVLS_MEDIA_BOX_H

#include "media_read.h"

// 1 when the file's first bytes look like one of these containers (p[0, n) of its start).
int looks_mp4(const unsigned char* p, size_t n);
int looks_mkv(const unsigned char* p, size_t n);
// Fill what the file's headers tell into *out (already initialised): MP4's movie header
// duration, the video track's size, the audio track's rate and channels, the item list's
// tags and cover; Matroska's segment duration, title, tracks, global tags and attached cover.
void read_mp4(probe_src* s, media_info* out);
void read_mkv(probe_src* s, media_info* out);

#endif  // TOVLS_MEDIA_BOX_H
