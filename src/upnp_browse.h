// upnp_browse: the shared tree as the media server shows it: object IDs, the DIDL-Lite of
// containers and items, the subtitles offered beside a video, and the browse of the root of
// roots and of the folders and files inside each root.
//
// Object IDs: "0" holds the roots; every other object's ID is its parent's, a '/', and its own
// name percent-encoded as a link encodes it ("0/Movies", "0/Movies/a%20b.mp4"). An ID is taken
// apart into a root name and a relative path and resolved as a request path is, so it never
// leads outside a root.
#ifndef TOVLS_UPNP_BROWSE_H
#define TOVLS_UPNP_BROWSE_H

#include "text.h"
#include "upnp_didl.h"

// The errors of an action as UPnP numbers them: the errorCode of its fault.
enum upnp_error {
    UPNP_INVALID_ACTION = 401,      // an action the service has not
    UPNP_INVALID_ARGS = 402,        // arguments missing or malformed
    UPNP_NO_SUCH_OBJECT = 701,      // an object ID that names nothing shown
    UPNP_NO_SUCH_CONNECTION = 706,  // a connection ID other than the one there is
    UPNP_NO_SUCH_CONTAINER = 710,   // the children of an item asked for, or a search in one
    UPNP_BAD_CRITERIA = 708,        // a SearchCriteria not of the grammar
    UPNP_ACTION_FAILED = 501,       // an object that is there could not be read now (no
                                    //   descriptor or memory left): it may be a moment later
};

// What a browse and a control answer depend on besides the request.
struct upnp_ctx {
    const char* base;      // "http://ADDRESS:PORT", the address the request came in on
    const char* name;      // the server's name, the title of object "0"
    unsigned update_id;    // SystemUpdateID: grows with every change of the shared tree
};

struct dir_entry;
// Whether the entry e of a folder is an object: a folder, or a file of a media type, whose
// name a path may hold (one with a control byte or a backslash could never be resolved again).
bool upnp_shown(const dir_entry* e);

// The children the folder at rel inside root shows, for its container's childCount, while the
// names read for one page stay within *names_left (those read are taken off it); -1 when it
// cannot be read now or the page has read its share.
int upnp_child_count(const char* root, const char* rel, long long* names_left);

// The item of the media file at rel inside root (its folder's path, a '/', its name; or a file
// root's one name), of size bytes changed at mtime (seconds since 1970 UTC), with what is known
// of it (wished for when nothing is yet) and, with with_subs, the subtitles beside a video:
// made into b as a Browse makes it, id and parent canonical. Memory short marks b failed.
void put_file_item(sbuf* b, const char* id, const char* parent, const char* root,
                   const char* rel, long long size, long long mtime, int with_subs,
                   const upnp_ctx* ctx);

// One browse: the object's own metadata, or a page of its children in listing order (folders,
// then the audio, video and image files; other files left out) from start, at most count of
// them (0: as many as BROWSE_MAX_ITEMS allows), paged by the same window (dir_window) over the
// same names cache as the JSON pages. The DIDL-Lite document into didl, the objects in it into
// *returned and the children in all (1 for metadata) into *total. 0; UPNP_NO_SUCH_OBJECT when
// there is no such object, UPNP_NO_SUCH_CONTAINER when the children of an item are asked for.
// Memory that runs short marks didl failed.
int upnp_browse(sbuf* didl, const char* object_id, int children, long long start,
                long long count, const upnp_ctx* ctx, int* returned, int* total);

// The same browse of a folder's children made in pieces, never held whole: the page's entries
// are examined once into records of its own, *returned and *total known at once, then the
// DIDL-Lite document comes piece by piece from those records, the same bytes upnp_browse makes.
// 0 with *out for an object that is a folder; 0 with *out NULL for any other object (or ID),
// which upnp_browse answers whole; UPNP_ACTION_FAILED when the folder cannot be read now or
// the answers in flight, this one with them, would hold more than budget bytes of their own
// (0: no bound); UPNP_NO_SUCH_OBJECT when it cannot be read at all. Memory short: *failed set.
struct browse_stream;
int browse_stream_open(const char* object_id, long long start, long long count,
                       const upnp_ctx* ctx, long long budget, browse_stream** out,
                       int* returned, int* total, int* failed);
// Appends the next piece of the document to b: 1, or 0 after the last. Memory short marks b.
int browse_stream_next(browse_stream* s, sbuf* b);
void browse_stream_rewind(browse_stream* s);  // the next piece is the first again
void browse_stream_close(browse_stream* s);   // NULL ignored; gives its share back

#endif  // TOVLS_UPNP_BROWSE_H
