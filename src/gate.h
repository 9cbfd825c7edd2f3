// gate: what every request passes before its route: the Host check, a browser's cross-origin
// preflight and the key in its four forms (Bearer, Basic, the key parameter, the tovls_key
// cookie), with the 401 answers and the cookie a right key parameter sets.
#ifndef TOVLS_GATE_H
#define TOVLS_GATE_H

#include "bounds.h"
#include "http_parse.h"
#include "query.h"
#include "response.h"

// What a request that passed takes on to its handler.
struct gate_pass {
    // The key when the key parameter held it, else "": a page of links for a player that keeps
    // no cookie (a playlist) carries it in each link with sb_key_query.
    char key[SERVER_KEY_BYTES];
    // The key when the key parameter or Basic authentication held it, else "": a playlist's
    // absolute entries carry it as the parameter, since a player does not carry an address's
    // user and password over to the addresses a playlist names.
    char carried[SERVER_KEY_BYTES];
};

// Runs the gate on rq (qp its parsed query) into out, an answer record made for rq and
// holding nothing. 1 when out now holds the gate's answer: 403 "forbidden host", closing,
// for a Host that is not an IPv4 or bracketed IPv6 literal, localhost or a name of
// allowed_hosts (each with or without a port; no Host passes); 204 for an OPTIONS while
// cors_origin is set; 401 while a key is required and none of its forms held it. 0 when rq
// goes on: pass filled and, when the key parameter held the key, the cookie that carries it
// set in out. Every form of the key present is compared in full, in constant time.
int gate_check(const http_req* rq, const req_query* qp, answer* out, gate_pass* pass);

#endif  // TOVLS_GATE_H
