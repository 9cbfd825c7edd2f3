// upnp_route: the media server over HTTP, while upnp is 1: which requests are its own, the
// descriptions, the icons and the control answers, and the DLNA lines a file answer adds. Its
// addresses are these exact paths, nothing else below /upnp/: every other path, and every path
// while upnp is 0, is a root's as before (a root named "upnp" keeps its other files).
#ifndef TOVLS_UPNP_ROUTE_H
#define TOVLS_UPNP_ROUTE_H

#include "http_parse.h"
#include "response.h"
#include <cstddef>

// 1 when rq is the media server's. *body is then what the connection must read after the head
// before rq is answered: the Content-Length of a POST to a control address when it is at most
// SOAP_BODY_MAX_BYTES, else 0 (such a request is refused unread, and its connection closed).
// The connection also fills rq->local for it.
int upnp_route_prepare(const http_req* rq, size_t* body);
// Answers rq when it is the media server's: 1 with out filled, 0 with out untouched. A control
// address takes POST only (411 without a Content-Length or with a Transfer-Encoding, 413 past
// SOAP_BODY_MAX_BYTES); the descriptions and icons GET and HEAD, any other method being left
// to the caller's rule.
int upnp_route(const http_req* rq, answer* out);
// Adds the DLNA lines of the answer to rq for the file called name to out: only while upnp is
// 1 and only when rq asks for them.
void upnp_route_file_lines(const http_req* rq, answer* out, const char* name);

// Adds the CaptionInfo.sec line of the answer to rq for the file at rel inside root to out:
// only while upnp is 1 and only when rq asks with getCaptionInfo.sec, the URL at the address
// the request came in on.
void upnp_route_caption_line(const http_req* rq, answer* out, const char* root, const char* rel);

#endif  // TOVLS_UPNP_ROUTE_H
