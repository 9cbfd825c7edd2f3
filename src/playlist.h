// playlist: the extended M3U playlist of a folder's audio and video files.
#ifndef TOVLS_PLAYLIST_H
#define TOVLS_PLAYLIST_H

#include "listing.h"
#include "text.h"

// "#EXTM3U", then for each file of e[0, n), in that order, whose media type is audio/* or
// video/* (mime, by the name's extension) an "#EXTINF:-1,NAME" line and its URL: the name
// percent-encoded as a listing's links are, relative to the folder. folder is NULL for a
// playlist at the folder's address with its trailing slash; for one at the address without it,
// the folder's own name, which then leads every URL (percent-encoded, then '/'), since a player
// resolves the URLs against the folder's parent. Lines end in LF; control bytes of a name
// become spaces in its title, never in its URL. With key (not NULL or ""), every URL ends in
// "?key=" and the key percent-encoded, for players that keep no cookie. Always 0; the builder
// marks a refused append.
int render_m3u(sbuf* b, const char* folder, const char* key, const tovls_dent* e, int n);

#endif  // TOVLS_PLAYLIST_H
