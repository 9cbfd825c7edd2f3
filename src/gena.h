// gena: the event subscriptions of the media server's two services and the notifications sent
// to them: the table (GENA_SUBS_MAX at most), the answers to SUBSCRIBE and UNSUBSCRIBE, and
// each notification as a small HTTP client the listener's loop drives, never waiting on one.
#ifndef TOVLS_GENA_H
#define TOVLS_GENA_H

#include "plat_poll.h"
#include "upnp.h"

#define GENA_SUBS_MAX 32            // live subscriptions; one more is refused 503
#define GENA_TIMEOUT_MAX_S 1800     // a subscription's duration at most, and for "infinite"
#define GENA_MODERATION_MS 2000     // between two notifications begun for one subscription
#define GENA_FIRST_DELAY_MS 100     // the first one waits this long, so the answer that gives
                                    // its SID reaches the subscriber before it
#define GENA_SEND_MAX_MS 5000       // one notification, from its connect to its answer's status
#define GENA_ANSWER_MAX_BYTES 1024  // of a notification's answer read before it is let go
#define GENA_MESSAGE_MAX_BYTES 8192 // a notification, head and body
#define GENA_CALLBACK_BYTES 256     // a delivery URL's path, terminator included
#define GENA_SID_BYTES 42           // "uuid:" and a UUID's text, terminator included

// A SUBSCRIBE or UNSUBSCRIBE to one service's event address, its header values (NULL: absent).
struct gena_request {
    const char* method;    // "SUBSCRIBE" or "UNSUBSCRIBE"
    const char* peer;      // the address it came from as text, a link-local one with its zone
    const char* callback;  // "<http://host:port/path>", maybe more URLs after the first
    const char* nt;
    const char* sid;
    const char* timeout;   // "Second-N" or "Second-infinite"
};

// What the request gets: code 200 with sid and timeout_s for a SUBSCRIBE; 400 for a SID with
// an NT or CALLBACK; 412 for an NT other than upnp:event, a CALLBACK missing, not an http URL
// with an address for its host, or naming another address than peer, and for a SID that names
// no live subscription of that service; 503 with GENA_SUBS_MAX live already.
struct gena_answer {
    int code;
    char sid[GENA_SID_BYTES];
    int timeout_s;
};

// Answers rq for service at now_ms (monotonic): a new subscription, a renewal or an end. A new
// one has its first notification due GENA_FIRST_DELAY_MS later, and the loop is woken for it.
void gena_answer_at(upnp_service service, const gena_request* rq, long long now_ms,
                    gena_answer* out);
void gena_answer_now(upnp_service service, const gena_request* rq, gena_answer* out);

// The notifications' sockets wait in p, each with its subscription's record as its tag, and a
// new subscription wakes p (its driver wakes it for a change of the shared tree). Called by the
// thread that then drives gena_event and gena_tick; subscriptions made before stay.
void gena_start(plat_poller* p);
// Ends every notification on its way and drops every subscription; p is no longer woken.
void gena_stop(void);
// 1 when tag is one of the notifications' (its socket is ready: it goes on), else 0.
int gena_event(void* tag, long long now_ms);
// Begins the notifications due (a subscription's first, then one for a change, at most one
// per GENA_MODERATION_MS), ends those past GENA_SEND_MAX_MS and drops the subscriptions
// expired or ended. The next time (monotonic ms) it has work at, or -1 for none: a
// notification due or on its way, or the nearest expiry.
long long gena_tick(long long now_ms);
int gena_count(void);  // live subscriptions
// A subscription's next SEQ and whether a notification is on its way: 0, or -1 for no such.
int gena_peek(const char* sid, unsigned* seq, int* sending);

#endif  // TOVLS_GENA_H
