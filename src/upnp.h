// upnp: the media server's documents and control as pure functions over buffers and the
// folder reader: the device description and the two service descriptions, the two icons, the
// reader of a control request's envelope, the browse of the shared tree in DIDL-Lite, and the
// answers and faults of every action. No socket and no route: the dispatcher calls these.
//
// Object IDs: "0" holds the roots; every other object's ID is its parent's, a '/', and its own
// name percent-encoded as a link encodes it ("0/Movies", "0/Movies/a%20b.mp4"). An ID is taken
// apart into a root name and a relative path and resolved as a request path is, so it never
// leads outside a root.
#ifndef TOVLS_UPNP_H
#define TOVLS_UPNP_H

#include "bounds.h"
#include "codes.h"
#include "text.h"

// What every media file is offered with, in its res and in a file answer's
// contentFeatures.dlna.org: byte ranges served, no transcoding, streaming and background
// transfers, a DLNA 1.5 server.
#define UPNP_DLNA_FEATURES \
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"
#define UPNP_ICON_SMALL_PX 48
#define UPNP_ICON_LARGE_PX 120

// The device description: a MediaServer:1 with both services, named name (UTF-8, escaped
// here), identified by uuid (36 characters), with the two icons. Its addresses are paths; base
// ("http://ADDRESS:PORT", the address the description was asked at) becomes its URLBase, for
// the clients that resolve them against nothing else (NULL: none). 0, or -1 once b has failed.
int upnp_device_xml(sbuf* b, const char* name, const char* uuid, const char* base);
// The service descriptions: constant text, its length into *n.
const char* upnp_cds_xml(size_t* n);
const char* upnp_cms_xml(size_t* n);
// The PNG of the icon of px pixels (UPNP_ICON_SMALL_PX or UPNP_ICON_LARGE_PX) and its length;
// NULL for any other size.
const unsigned char* upnp_icon(int px, size_t* n);

// A control request's envelope as read.
struct soap_arg {
    char name[SOAP_NAME_MAX_BYTES + 1];  // the local name, prefix left out
    const char* value;                   // decoded, terminated; inside the call's text
};
struct soap_call {
    char action[SOAP_NAME_MAX_BYTES + 1];  // the local name of the Body's element
    char service[SOAP_NAME_MAX_BYTES * 2 + 2];  // its namespace: the service type asked for
    int nargs;
    soap_arg arg[SOAP_ARGS_MAX];
    char text[SOAP_BODY_MAX_BYTES + 1];  // the decoded values, each terminated
    size_t used;
};
// Reads body[0, n) (at most SOAP_BODY_MAX_BYTES): an Envelope holding a Body (an optional
// Header before it is skipped) holding one action element whose children are its arguments,
// each plain text (entities and character references decoded, CDATA taken as it is). No
// document type, no nesting within an argument, every tag closed by its own name. 0 with *out,
// SOAP_BAD_XML or SOAP_BAD_ARGS (more than SOAP_ARGS_MAX, one named twice, a name too long).
int soap_parse(const char* body, size_t n, soap_call* out);
// The argument called name, or NULL when the call has none.
const char* soap_arg_value(const soap_call* c, const char* name);

// What a control answer depends on besides the request.
struct upnp_ctx {
    const char* base;      // "http://ADDRESS:PORT", the address the request came in on
    const char* name;      // the server's name, the title of object "0"
    unsigned update_id;    // SystemUpdateID: grows with every change of the shared tree
};

enum upnp_service { UPNP_CDS, UPNP_CMS };

// One browse: the object's own metadata, or a page of its children in listing order (folders,
// then the audio, video and image files; other files left out) from start, at most count of
// them (0: as many as BROWSE_MAX_ITEMS allows), the same names cache paging them as the JSON
// pages. The DIDL-Lite document into didl, the objects in it into *returned and the children
// in all (1 for metadata) into *total. 0; 701 when there is no such object, 710 when the
// children of an item are asked for. Memory that runs short marks didl failed.
int upnp_browse(sbuf* didl, const char* object_id, int children, long long start,
                long long count, const upnp_ctx* ctx, int* returned, int* total);

// The DLNA lines of a file answer for the file called name, each ending in CR LF:
// contentFeatures.dlna.org with UPNP_DLNA_FEATURES when get_features is "1" and the file is of
// an audio, video or image type, and transferMode.dlna.org when transfer_mode names Streaming,
// Interactive or Background (letter case ignored, written in its usual case). Blanks around a
// value are ignored; NULL is a header not sent. Appends nothing for a request without either,
// so answers to other clients stay as they are. 0, or -1 once b has failed.
int upnp_stream_lines(sbuf* b, const char* name, const char* get_features,
                      const char* transfer_mode);

// Answers one control request to service: soapaction is the SOAPACTION header's value (NULL
// when absent; when present it must name the same service and action as the body). The answer
// envelope into out, and its HTTP status: 200, 500 with a UPnP fault (401 an action the service
// has not, 402 arguments missing or malformed, 701 no such object, 706 no such connection,
// 710 no such container), or 400 for a body that is no envelope. Memory that runs short marks
// out failed.
int upnp_control(sbuf* out, upnp_service service, const char* soapaction, const char* body,
                 size_t n, const upnp_ctx* ctx);

#endif  // TOVLS_UPNP_H
