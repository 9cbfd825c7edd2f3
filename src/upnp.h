// upnp: the media server's control answers as pure functions over buffers: each action of its
// three services answered from the envelope read, the faults, and the DLNA lines of a file
// answer. No socket and no route: upnp_route calls these and gives the answers their status.
#ifndef TOVLS_UPNP_H
#define TOVLS_UPNP_H

#include "codes.h"
#include "text.h"
#include "upnp_browse.h"
#include <cstddef>

enum upnp_service { UPNP_CDS, UPNP_CMS };

// The DLNA lines of a file answer for the file called name, each ending in CR LF:
// contentFeatures.dlna.org with the features of its class (upnp_dlna_features) when
// get_features is "1" and the file is of an audio, video or image type, and
// transferMode.dlna.org when transfer_mode names Streaming,
// Interactive or Background (letter case ignored, written in its usual case). Blanks around a
// value are ignored; NULL is a header not sent. Appends nothing for a request without either,
// so answers to other clients stay as they are. 0, or -1 once b has failed.
int upnp_stream_lines(sbuf* b, const char* name, const char* get_features,
                      const char* transfer_mode);

// The CaptionInfo.sec line of a file answer, ending in CR LF, for the file at rel inside root
// when get_caption is "1" (blanks around it ignored) and the file is a video with a subtitle of
// the same stem beside it (the first a Browse offers): that subtitle's URL after base
// ("http://ADDRESS:PORT"). Appends nothing otherwise, nor for a root that is a file (rel "").
// 0, or -1 once b has failed.
int upnp_caption_line(sbuf* b, const char* base, const char* root, const char* rel,
                      const char* get_caption);

// Answers one control request to service: soapaction is the SOAPACTION header's value (NULL
// when absent; when present it must name the same service and action as the body). The answer
// envelope into out: 0 for the action's answer; UPNP_FAULT for a UPnP fault (UPNP_INVALID_ACTION
// an action the service has not, UPNP_INVALID_ARGS arguments missing or malformed,
// UPNP_NO_SUCH_OBJECT, UPNP_NO_SUCH_CONNECTION, UPNP_NO_SUCH_CONTAINER); SOAP_BAD_XML, with out
// left empty, for a body that is no envelope; WORK_AGAIN, with out left empty, while a Search
// (or a Browse with a SortCriteria) is still being made in slices: ask again with the same body
// in the loop's next turn (see upnp_search). Memory that runs short marks out failed, whatever
// the result.
//
// With streamed given, a Browse of a folder's children is not made into out: 0 with
// streamed->st, the answer made in pieces as it is read (upnp_stream_read), of streamed->length
// bytes (the same bytes out would hold), counted against streamed->budget (0: no bound) while
// it is held; past it the fault UPNP_ACTION_FAILED. Every other answer goes into out as
// without it, streamed->st NULL.
struct upnp_stream;
struct upnp_streamed {
    long long budget;  // in: the bound of what the answers made from folders hold
    upnp_stream* st;   // out: the answer in pieces, or NULL
    long long length;  // out: its bytes
};
int upnp_control(sbuf* out, upnp_service service, const char* soapaction, const char* body,
                 size_t n, const upnp_ctx* ctx, upnp_streamed* streamed = nullptr);
// Answers one control request to the media receivers' registrar as upnp_control answers the
// other two: IsAuthorized and IsValidated say 1 to every DeviceID (one is required),
// RegisterDevice answers "uuid:" and uuid, this device's UUID (36 characters).
int upnp_registrar_control(sbuf* out, const char* soapaction, const char* body, size_t n,
                           const char* uuid);
// The next at most cap bytes of a streamed answer into buf: their count, 0 at the end (or when
// memory ran out, which ends it short). st is the upnp_stream.
size_t upnp_stream_read(void* st, char* buf, size_t cap);
void upnp_stream_close(void* st);  // NULL ignored

// The property set a notification of service carries: for the
// ContentDirectory its SystemUpdateID (update_id), ContainerUpdateIDs and TransferIDs, for
// the ConnectionManager its SourceProtocolInfo (what GetProtocolInfo answers),
// SinkProtocolInfo and CurrentConnectionIDs. 0, or -1 once out has failed.
int upnp_event_props(sbuf* out, upnp_service service, unsigned update_id);

#endif  // TOVLS_UPNP_H
