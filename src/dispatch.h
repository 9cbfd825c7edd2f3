// dispatch: one parsed request turned into its answer: the cross-origin lines and preflight,
// the key check, the method rule, the /api/ names, the page of the roots at /, the root and
// path split, then a folder's listing or playlist, or a file.
#ifndef TOVLS_DISPATCH_H
#define TOVLS_DISPATCH_H

#include "node.h"
#include "http_parse.h"
#include "response.h"

// Fills out (an answer record holding nothing) with the answer to rq, and decides there
// whether the connection stays open after it. Touches no socket; the only waits are the file
// system's. files is the calling loop's table of open files (NULL for none).
void dispatch(const http_req* rq, answer* out, node_table* files);
// 1 when rq is one the connection must prepare before dispatch: it then fills rq->local with
// the address rq came in on and, when *body is not 0, reads that many bytes of body after the
// head into rq->body first. 0 for every other request, whose body is never read.
int dispatch_prepare(const http_req* rq, size_t* body);
// 1 when no key is required, or the right key came as "Authorization: Bearer KEY", as the
// query parameter key (percent-encoded) or as the tovls_key cookie; every form present is
// compared in constant time. When the parameter held it, the key is also copied to param
// (paramn bytes, "" otherwise; NULL for none): the answer sets the cookie from it, and a page
// of links for a player that keeps no cookie (a playlist) carries it in each link with
// sb_key_query.
int auth_check(const http_req* rq, char* param, size_t paramn);
// Housekeeping between requests: what the answers keep for later (a large folder's names) is
// let go once unused for a while. now_ms monotonic; -1 lets go of all of it.
void dispatch_tick(long long now_ms);
// 1 when the request names this server as an address would: no Host, an IPv4 or bracketed
// IPv6 literal, localhost, or a name of allowed_hosts, each with or without a port.
int host_ok(const http_req* rq);

#endif  // TOVLS_DISPATCH_H
