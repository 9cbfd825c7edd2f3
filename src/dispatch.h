// dispatch: one parsed request turned into its answer: the query read once, the gate (Host,
// preflight, the key), then the route table: the media server's addresses, the method rule,
// the /api/ names, the page of the roots at /, a root's path (a folder's listing, JSON page,
// playlist or archive, or a file); and the one mapping from library codes to HTTP statuses.
#ifndef TOVLS_DISPATCH_H
#define TOVLS_DISPATCH_H

#include "node.h"
#include "http_parse.h"
#include "response.h"

// Fills out (an answer record holding nothing) with the answer to rq, and decides there
// whether the connection stays open after it. Touches no socket; the only waits are the file
// system's. files is the calling loop's table of open files (NULL for none). An answer that
// needs more of the loop's work first (an archive's list in the making) comes back with
// out->again set and nothing else: the caller asks again in the loop's next turn, giving back
// out->ticket as ticket (0 for a request asked the first time).
void dispatch(const http_req* rq, answer* out, node_table* files, unsigned ticket = 0);
// 1 when rq is one the connection must prepare before dispatch: it then fills rq->local with
// the address rq came in on and, when *body is not 0, reads that many bytes of body after the
// head into rq->body first. 0 for every other request, whose body is never read.
int dispatch_prepare(const http_req* rq, size_t* body);
// Housekeeping between requests: what the answers keep for later (a large folder's names, the
// archives' lists) is let go once unused for a while. now_ms monotonic; -1 lets go of all of it.
// 1 while something is kept still, which a later tick lets go; 0 when nothing waits for one.
int dispatch_tick(long long now_ms);
// A new turn of the calling loop: the work answers wait for may take one more slice of it.
void dispatch_turn(void);

#endif  // TOVLS_DISPATCH_H
