// query: a request's query text read once into the parameters the server reads, each value
// decoded as a form's is (percent escapes, '+' a space). Leans on text for the decoding and
// the case-blind names.
#ifndef TOVLS_QUERY_H
#define TOVLS_QUERY_H

#include "bounds.h"
#include <cstddef>

// One parameter. Its first name=value pair decides its value, the name in any letter case.
struct query_param {
    const char* v;  // decoded, NUL-terminated, in the record's store; NULL when no pair came or
                    // its value did not decode or did not fit (the sizes below)
    size_t n;       // v's decoded length: a %00 makes it pass strlen(v)
    bool named;     // the name came, alone or with '=' and a value
};

// What each parameter's value may hold, terminator included: a longer value is none.
#define QP_WORD_BYTES 16    // format, sort, order, thumb, view, charset
#define QP_NUMBER_BYTES 24  // cursor, limit
#define QP_STORE_BYTES (6 * QP_WORD_BYTES + 2 * QP_NUMBER_BYTES + SERVER_KEY_BYTES + \
                        QUERY_MAX_BYTES + 1)

// The parameters the server reads. The values point into store: the record is never copied.
struct req_query {
    query_param format;  // the answer's form: json, zip or m3u (else the HTML page); vtt: a
                         // SubRip file as WebVTT
    query_param sort;    // a listing's order: name, natural, modified or size
    query_param order;   // asc or desc
    query_param q;       // the text a listing's names must hold (up to QUERY_MAX_BYTES)
    query_param cursor;  // a JSON page's first entry
    query_param limit;   // a JSON page's most entries
    query_param key;     // the server's key (up to SERVER_KEY_BYTES - 1 bytes)
    query_param thumb;   // named: a file's picture rather than the file
    query_param view;    // a listing page's view: list or grid
    query_param charset; // the encoding a subtitle file is read in, for its WebVTT
    char store[QP_STORE_BYTES];
};

// Fills out from the query text (not decoded, after the '?'; NULL or "" for none), any length.
void query_parse(const char* query, req_query* out);
// p's value as a decimal int, read as strtoll reads (blanks, a sign, the digits up to the
// first other byte; none of them: 0) and clamped; dflt when p has no value.
int query_int(const query_param* p, int dflt);

#endif  // TOVLS_QUERY_H
