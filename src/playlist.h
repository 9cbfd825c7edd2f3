// playlist: the extended M3U playlist of a folder's audio and video files.
#ifndef TOVLS_PLAYLIST_H
#define TOVLS_PLAYLIST_H

#include "dirread.h"
#include "text.h"

// The playlist of the folder the handle dir holds: "#EXTM3U", then for each file its
// listing holds, in listing order, that plays (mime_playable, by the name's
// extension) an "#EXTINF:-1,NAME" line and its URL: the name percent-encoded as a listing's
// links are, relative to the folder. folder is NULL for a playlist at the folder's address with
// its trailing slash; for one at the address without it, the folder's own name, which then
// leads every URL (percent-encoded, then '/'), since a player resolves the URLs against the
// folder's parent. Lines end in LF; control bytes of a name become spaces in its title, never
// in its URL. With key (not NULL or ""), every URL ends in "?key=" and the key percent-encoded,
// for players that keep no cookie. 0 (b->failed when memory ran short), or TOVLS_ENOENT when
// the folder cannot be opened.
// query (NULL: all, by name) orders and filters the files as a listing's.
int render_m3u(sbuf* b, const node* dir, const char* folder, const char* key,
               const list_query* query = nullptr);

#endif  // TOVLS_PLAYLIST_H
