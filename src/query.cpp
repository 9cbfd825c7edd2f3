// query: the one pass over a request's query text. Leans on text for percent-decoding and
// case-blind names; every value has its own room in the record's store, so nothing is
// allocated.
#include "query.h"
#include "text.h"
#include <climits>
#include <cstdlib>
#include <cstring>

static const struct {
    const char* name;
    query_param req_query::*at;
    size_t room;  // the most its value may take in the store, terminator included
    bool strict;  // a '%' without two characters after it is no value (else it stands as '%')
} PARAMS[] = {
    {"format", &req_query::format, QP_WORD_BYTES, false},
    {"sort", &req_query::sort, QP_WORD_BYTES, true},
    {"order", &req_query::order, QP_WORD_BYTES, true},
    {"q", &req_query::q, QUERY_MAX_BYTES + 1, true},
    {"cursor", &req_query::cursor, QP_NUMBER_BYTES, false},
    {"limit", &req_query::limit, QP_NUMBER_BYTES, false},
    {"key", &req_query::key, SERVER_KEY_BYTES, false},
    {"thumb", &req_query::thumb, QP_WORD_BYTES, false},
    {"view", &req_query::view, QP_WORD_BYTES, true},
    {"charset", &req_query::charset, QP_WORD_BYTES, true},
};
#define PARAM_COUNT (sizeof PARAMS / sizeof PARAMS[0])
static_assert(6 * QP_WORD_BYTES + 2 * QP_NUMBER_BYTES + SERVER_KEY_BYTES + QUERY_MAX_BYTES + 1 ==
                  QP_STORE_BYTES, "each parameter's room in the store, once");

// Decodes the value text v[0, n) into p, within room bytes at out: p->v stays NULL when it does
// not decode or fit, or, strict, when a '%' in it has fewer than two characters after it.
static void decode_into(query_param* p, const char* v, size_t n, char* out, size_t room,
                        bool strict) {
    // Even a value of escapes alone would not fit: its text need not be copied to be refused.
    if ((n + 2) / 3 >= room) return;
    if (strict && n && (v[n - 1] == '%' || (n >= 2 && v[n - 2] == '%'))) return;
    char text[3 * (QUERY_MAX_BYTES + 1)];  // the longest value that may still fit
    memcpy(text, v, n);
    text[n] = 0;
    size_t len = 0;
    if (url_decode(text, out, room, 1, &len) != 0) return;
    p->v = out;
    p->n = len;
}

void query_parse(const char* query, req_query* out) {
    bool paired[PARAM_COUNT] = {};  // its first name=value pair came: later ones are not read
    char* room = out->store;
    for (size_t k = 0; k < PARAM_COUNT; ++k) {
        query_param& p = out->*PARAMS[k].at;
        p.v = nullptr;
        p.n = 0;
        p.named = false;
    }
    for (const char* p = query; p && *p;) {
        const char* end = strchr(p, '&');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        size_t name_n = eq ? (size_t)(eq - p) : n;
        for (size_t k = 0; k < PARAM_COUNT; ++k) {
            if (!str_ieq_n(p, name_n, PARAMS[k].name)) continue;
            query_param& param = out->*PARAMS[k].at;
            param.named = true;
            if (eq && !paired[k]) {
                paired[k] = true;
                decode_into(&param, eq + 1, n - name_n - 1, room, PARAMS[k].room, PARAMS[k].strict);
                room += PARAMS[k].room;
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

int query_int(const query_param* p, int dflt) {
    if (!p->v) return dflt;
    long long x = strtoll(p->v, nullptr, 10);
    if (x > INT_MAX) return INT_MAX;
    if (x < INT_MIN) return INT_MIN;
    return (int)x;
}
