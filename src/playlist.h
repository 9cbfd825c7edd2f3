// playlist: the extended M3U playlist of a folder's audio and video files, whole or in pieces
// as a socket takes them.
#ifndef TOVLS_PLAYLIST_H
#define TOVLS_PLAYLIST_H

#include "dirread.h"
#include "text.h"

// The playlist of the folder the handle dir holds: "#EXTM3U", then for each file its
// listing holds, in listing order, that plays (mime_playable, by the name's
// extension) an "#EXTINF:-1,NAME" line and its URL: the name percent-encoded as a listing's
// links are, after base: NULL for URLs relative to the folder, else the text that leads every
// URL as it stands (the folder's absolute address with its slash, "http://HOST/ROOT/REL/", so
// a playlist saved to disk still plays; or, relative, the folder's own name percent-encoded
// and '/', as a player resolves a playlist at the folder's address without its slash against
// the folder's parent). Lines end in LF; control bytes of a name become spaces in its title, never
// in its URL. With key (not NULL or ""), every URL ends in "?key=" and the key percent-encoded,
// for players that keep no cookie. 0 (b->failed when memory ran short), or TOVLS_ENOENT when
// the folder cannot be opened.
// query (NULL: all, by name) orders and filters the files as a listing's.
int render_m3u(sbuf* b, const node* dir, const char* base, const char* key,
               const list_query* query = nullptr);

// The same playlist made in pieces, never held whole: the folder's files are examined once
// (into the records the folder's other listings share, see dir_stats) and the length counted
// from those records; the pieces are made from the same records as they are read, so their
// bytes match the length. 0 with *out and *length; TOVLS_ENOENT (or TOVLS_EBUSY, see
// dir_open) when the folder cannot be opened, TOVLS_ENOMEM when memory is short, TOVLS_EBUSY
// when the answers in flight, this one with them, would hold more than budget bytes of their
// own (0: no bound), WORK_AGAIN while a large folder's entries are examined a slice a loop
// turn (dir_stats_step: asked again in the next turn). A HEAD needs only the open: the length
// is known without a piece made.
struct m3u_stream;
// With rootname (the folder being relpath in that root), an entry whose file's duration or
// title is known (see media_known; a playlist of at most M3U_FACTS_MAX files) has
// "#EXTINF:SECONDS,ARTIST - TITLE" as its information line, as known when it was opened.
#define M3U_FACTS_MAX 4000
int m3u_stream_open(const node* dir, const char* base, const char* key,
                    const list_query* query, long long budget, m3u_stream** out,
                    long long* length, const char* rootname = nullptr,
                    const char* relpath = nullptr);
// The next at most cap bytes of the playlist into buf: their count, 0 at the end (or when
// memory ran out). st is the m3u_stream.
size_t m3u_stream_read(void* st, char* buf, size_t cap);
void m3u_stream_close(void* st);  // NULL ignored

#endif  // TOVLS_PLAYLIST_H
