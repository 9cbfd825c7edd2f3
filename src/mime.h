// mime: the media type of a file by the extension of its name, from a fixed table.
#ifndef TOVLS_MIME_H
#define TOVLS_MIME_H

#include <cstddef>

#define MIME_DEFAULT "application/octet-stream"

// The table's row for name's extension (ASCII case ignored), else MIME_DEFAULT; never NULL.
const char* mime_of(const char* name);
// 1 when a player plays what name holds: audio or video by its type, other playlists aside.
int mime_playable(const char* name);

#endif  // TOVLS_MIME_H
