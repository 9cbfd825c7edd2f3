// mime: the media type of a file by the extension of its name, from a fixed table.
#ifndef TOVLS_MIME_H
#define TOVLS_MIME_H

#include <cstddef>

#define MIME_DEFAULT "application/octet-stream"

// The table's row for name's extension (ASCII case ignored), else MIME_DEFAULT; never NULL.
const char* mime_of(const char* name);
// 1 when a player plays what name holds: audio or video by its type, other playlists aside.
int mime_playable(const char* name);
// The names of a folder's own art, as players name it, in the order they are looked for.
#define FOLDER_ART_COUNT 4
extern const char* const FOLDER_ART[FOLDER_ART_COUNT];
// 1 when name is one of them.
int mime_folder_art(const char* name);

#endif  // TOVLS_MIME_H
