// upnp_didl: the DIDL-Lite records of the shared tree as the media server shows it: object IDs
// taken apart and made, the document's head and tail, a container, an item with its res lines,
// and the subtitles offered beside a video.
//
// Object IDs: "0" holds the roots; every other object's ID is its parent's, a '/', and its own
// name percent-encoded as a link encodes it ("0/Movies", "0/Movies/a%20b.mp4").
#ifndef TOVLS_UPNP_DIDL_H
#define TOVLS_UPNP_DIDL_H

#include "bounds.h"
#include "text.h"

struct dir_listing;

// What a media file is offered with, in its res and in a file answer's
// contentFeatures.dlna.org: byte ranges served, no transcoding, and the primary flags (the
// first 8 of the 32 hex digits) of its class. Both carry background transfer (bit 22), a
// connection that may stall (bit 21) and a DLNA 1.5 server (bit 20); audio and video are for
// streaming (bit 24), pictures for interactive transfer (bit 23), the modes a player asks for.
#define UPNP_DLNA_FEATURES \
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
#define UPNP_DLNA_IMAGE_FEATURES \
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000"

// The kinds of file the media server offers; every other file is no object.
enum media_kind { MEDIA_NONE, MEDIA_VIDEO, MEDIA_AUDIO, MEDIA_IMAGE };
// The kind of the file called name by its media type (that type into *mime when mime is not
// NULL).
media_kind upnp_media_of(const char* name, const char** mime);
// The features a file of kind k is offered with: UPNP_DLNA_IMAGE_FEATURES for a picture,
// UPNP_DLNA_FEATURES for audio and video; NULL for MEDIA_NONE.
const char* upnp_dlna_features(media_kind k);
// The upnp:class of an item of kind k (not MEDIA_NONE).
const char* upnp_class_of(media_kind k);

// An object ID taken apart: the root of roots, or a root's name and a path inside it.
struct object_ref {
    bool top;
    char root[ROOTNAME_BYTES];
    char rel[REL_BYTES];
};

// "0", or "0/" and a root's name and path, each segment non-empty, decoded into *o; false for
// any other form (a bad escape, a NUL, an empty segment, a part too long).
bool object_parse(const char* id, object_ref* o);
// The canonical ID of the object at rel inside root ("" for the root itself).
void put_id(sbuf* b, const char* root, const char* rel);
// The ID of the parent of the object whose canonical ID is id[0, n) ("-1" for "0").
void put_parent_id(sbuf* b, const char* id, size_t n);
void didl_head(sbuf* b);
void didl_tail(sbuf* b);
// One container: id and parent already canonical; count the children when known (-1 not).
void put_container(sbuf* b, const char* id, const char* parent, const char* title, int count);

// A subtitle offered with a video: its address and its type.
struct subtitle {
    const char* type;  // "srt" or "vtt"
    sbuf url;
};

#define SUBS_MAX 4  // subtitles offered with one video at most

// What an item shows of its file's facts, made once when its page is examined, so every time
// the item is made it says the same: the res element's attributes (duration, resolution,
// bitrate, sample rate, channels), the elements after its class (artist, album, genre, track,
// date), the title from the tags (NULL: none) and the DLNA profile it can name for sure (NULL
// for none: MP3 for MPEG-1 Layer III at 32, 44.1 or 48 kHz; JPEG_TN, _SM, _MED or _LRG by a
// JPEG's pixels). All NULL: nothing known.
struct didl_facts {
    char* attrs;
    char* elems;
    char* title;
    const char* profile;  // static text
    int picture;          // 1: a picture of it is known, at its address with ?thumb
};
struct media_info;
// The facts m of the file called name (its type by its extension) as an item shows them into
// *out (all NULL when nothing shows; memory short leaves NULL too, so the item shows less).
// picture: 1 when the host made a picture of it (m's own picture counts too).
void didl_facts_make(const media_info* m, const char* name, int picture, didl_facts* out);
void didl_facts_free(didl_facts* f);
long long didl_facts_bytes(const didl_facts* f);  // what it holds

// One item. url: the file's address, whole; subs: the subtitles beside it (nsubs of them);
// facts what it shows of the file (NULL: nothing). Its title is the tags' title, else name
// without its extension.
void put_item(sbuf* b, const char* id, const char* parent, const char* name, long long size,
              const char* url, const subtitle* subs, int nsubs, const didl_facts* facts);
// The address of the file at rel inside root, after base ("http://ADDRESS:PORT").
void put_url(sbuf* b, const char* base, const char* root, const char* rel);
// The subtitles beside the video at dir_rel/name inside root into subs (SUBS_MAX of room):
// those the listing l holds when one is given, else those that resolve. Returns how many;
// memory short on the way leaves one whose url is marked failed, so the answer it goes into
// is never sent. Each is let go with free_subtitles.
int find_subtitles(const dir_listing* l, const char* base, const char* root,
                   const char* dir_rel, const char* name, subtitle* subs);
void free_subtitles(subtitle* subs, int n);

#endif  // TOVLS_UPNP_DIDL_H
