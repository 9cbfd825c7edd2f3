// player: the page that plays a folder's audio and video in a browser: one media element that
// moves through them in the listing's order, each with the subtitles of its own stem beside it,
// and a small script allowed by its hash alone; without the script the page plays its one file.
#ifndef TOVLS_PLAYER_H
#define TOVLS_PLAYER_H

#include "dirread.h"
#include "node.h"
#include "text.h"

// The script's SHA-256 in base64, as the page's Content-Security-Policy names it.
#define PLAYER_SCRIPT_SHA256 "TMHCmTZl8Fbql8Bjpvsm2GqjQ/oJM5ld8+6RltJVcuc="
#define PLAYER_CSP                                                                              \
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; " \
    "media-src 'self'; script-src 'sha256-" PLAYER_SCRIPT_SHA256 "'\r\n"

const char* player_script(void);  // the page's script, as the page holds it

// The player page of the folder the handle holds (relpath inside rootname) into b, its media
// in the order and filter of query (NULL: by name, all): the file called start first shown
// (NULL or not among them: the first), its subtitles as tracks (name.srt and name.LANG.srt as
// WebVTT at ?format=vtt, name.vtt and name.LANG.vtt as they are). with_base adds a <base> of the
// folder's address with its slash. 0 (b->failed when memory ran short); TOVLS_ENOENT when the
// folder cannot be opened, TOVLS_EBUSY when it may be a moment later.
int render_player_page(sbuf* b, const node* folder, const char* rootname, const char* relpath,
                       const char* start, int with_base, const list_query* query);

#endif  // TOVLS_PLAYER_H
