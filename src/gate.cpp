// gate: the checks before routing. Leans on config for the allowed hosts, the cross-origin
// setting, the key pair and the server's name, query for the key parameter, http_parse for the
// headers and the cookie reader, and response for the answer records.
#include "gate.h"
#include "addr_text.h"
#include "config.h"
#include "text.h"
#include <cstdio>
#include <cstring>

#define KEY_COOKIE "tovls_key"     // the cookie a right key parameter sets

// The page a browser gets without the key: a form that sends it as the key parameter to the
// same address (an empty action), which then sets the cookie. Fixed text: it names nothing of
// the request.
static const char KEY_PAGE[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <meta name=\"color-scheme\" content=\"light dark\">\n"
    "  <title>Key needed</title>\n  <style>\n"
    "    :root { color-scheme: light dark; --fg: #1f1f1f; --bg: #ffffff; }\n"
    "    @media (prefers-color-scheme: dark) { :root { --fg: #e6e6e6; --bg: #121212; } }\n"
    "    body { margin: 0 auto; padding: 16px; max-width: 30em; color: var(--fg);"
    " background: var(--bg); font-family: \"Segoe UI\", system-ui, sans-serif;"
    " font-size: 16px; }\n"
    "    input, button { font: inherit; min-height: 44px; box-sizing: border-box; }\n"
    "    input { width: 100%; margin: 8px 0; }\n"
    "  </style>\n</head>\n<body>\n"
    "  <h1>Key needed</h1>\n"
    "  <form method=\"get\" action=\"\">\n"
    "    <label for=\"key\">This server is shared with a key: type the key its owner gave"
    " you.</label>\n"
    "    <input id=\"key\" name=\"key\" type=\"password\" autocomplete=\"current-password\""
    " autofocus required>\n"
    "    <button type=\"submit\">Open</button>\n"
    "  </form>\n"
    "  <p>A player that asks for a name and a password takes any name, and the key as the"
    " password.</p>\n</body>\n</html>\n";

// The digits of a port after a Host name's colon: 1..5 digits, nothing else.
static bool port_text(const char* p) {
    size_t n = strlen(p);
    unsigned long long port = 0;
    return n <= 5 && dec_read(p, n, 99999, &port) == 0;
}

// A preflight while cors_origin is set: the methods and request headers a page of that origin
// may use.
static void answer_preflight(answer* a) {
    answer_simple(a, 204, nullptr, nullptr, 0,
                  "Access-Control-Allow-Methods: GET, HEAD\r\n"
                  "Access-Control-Allow-Headers: Range, Authorization, If-Range, "
                  "If-None-Match, If-Modified-Since\r\n");
}

// 1 when no key is required, or one of the key's forms held it: "Authorization: Bearer KEY",
// Basic with the key as the password, the key parameter (qp) or the tovls_key cookie. When the
// parameter held it the key is also copied to param (paramn bytes, "" otherwise).
static int auth_check(const http_req* rq, const req_query* qp, char* param, size_t paramn,
                      char* carried, size_t carriedn) {
    if (param && paramn) param[0] = 0;
    if (carried && carriedn) carried[0] = 0;
    // With no key required no key is compared: the pair need not be copied under its lock.
    if (cfg_key_required() == 0) return 1;
    int required = 0;
    char key[SERVER_KEY_BYTES];
    cfg_key_snapshot(&required, key, sizeof key);
    if (!required) return 1;
    if (!key[0]) return 0;  // an empty key never matches
    size_t kn = strlen(key);
    // Every form present is compared in full: the time tells only what was presented.
    int ok = 0;
    const char* bearer = str_iprefix(rq->hdr[H_AUTHORIZATION], "Bearer ");
    if (bearer) ok |= const_time_eq(bearer, strlen(bearer), key, kn);
    // Basic (RFC 7617), for players and TVs that take http://user:key@host/ addresses: any user
    // name, the key as the password (after the first colon).
    const char* basic = str_iprefix(rq->hdr[H_AUTHORIZATION], "Basic ");
    char pair[2 * SERVER_KEY_BYTES + ROOT_NAME_MAX_BYTES];
    size_t pn = 0;
    if (basic) {
        while (*basic == ' ') ++basic;
        if (base64_decode(basic, strlen(basic), pair, sizeof pair, &pn) == 0) {
            const char* colon = static_cast<const char*>(memchr(pair, ':', pn));
            if (colon) {
                size_t at = (size_t)(colon + 1 - pair);
                if (const_time_eq(pair + at, pn - at, key, kn)) {
                    ok = 1;
                    if (carried && carriedn > kn) memcpy(carried, key, kn + 1);
                }
            }
        }
    }
    if (qp->key.v && const_time_eq(qp->key.v, qp->key.n, key, kn)) {
        ok = 1;
        if (param && paramn > kn) memcpy(param, key, kn + 1);
        if (carried && carriedn > kn) memcpy(carried, key, kn + 1);
    }
    char given[SERVER_KEY_BYTES];
    size_t gn = 0;
    const char* at = rq->hdr[H_COOKIE];
    while (cookie_next(&at, KEY_COOKIE, given, sizeof given, &gn))
        ok |= const_time_eq(given, gn, key, kn);
    return ok;
}

// The cookie that carries a key given as the parameter to a browser's later requests, so the
// links of a listing need none. The server keeps no sessions: the cookie holds the key itself,
// percent-encoded, out of reach of the page's scripts and sent with this site's requests only.
static void set_key_cookie(answer* a, const char* key) {
    sbuf_scope line;
    sb_puts(&line.b, "Set-Cookie: " KEY_COOKIE "=");
    sb_url_encode(&line.b, key);
    // The address that carried the key must not travel on as a Referer.
    sb_puts(&line.b, "; HttpOnly; SameSite=Strict; Path=/\r\nReferrer-Policy: no-referrer\r\n");
    if (!line.b.failed) answer_add_lines(a, sb_str(&line.b), line.b.n);
}

// 401 with a challenge naming the server's name as the realm (a quoted string: '"' and '\\'
// escaped, control bytes left out): to a browser's navigation the key form under a scheme of
// the server's own, which no browser turns into a dialog of its own; to any other client the
// text under the Basic scheme, which players answer with the address's user and password.
static void answer_unauthorized(answer* a, const http_req* rq) {
    char name[SERVER_NAME_BYTES];
    cfg_server_name(name, sizeof name);
    char line[2 * SERVER_NAME_BYTES + 64];
    const bool page = accept_names_html(rq->hdr[H_ACCEPT]) != 0;
    size_t n = (size_t)snprintf(line, sizeof line, page ? "WWW-Authenticate: Key realm=\""
                                                        : "WWW-Authenticate: Basic realm=\"");
    for (const char* p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) continue;
        if (c == '"' || c == '\\') line[n++] = '\\';
        line[n++] = (char)c;
    }
    snprintf(line + n, sizeof line - n, page ? "\"\r\n" : "\", charset=\"UTF-8\"\r\n");
    if (page)
        return answer_simple(a, 401, "text/html; charset=utf-8", KEY_PAGE, sizeof KEY_PAGE - 1,
                             line);
    static const char TEXT[] = "unauthorized\n";
    answer_simple(a, 401, "text/plain", TEXT, sizeof TEXT - 1, line);
}

// 1 when the request names this server as an address would (gate_check's rule).
static int host_ok(const http_req* rq) {
    const char* h = rq->hdr[H_HOST];
    if (!h) return 1;  // HTTP/1.0 without one: nothing a page could have named
    size_t n = strlen(h);
    if (h[0] == '[') {  // an IPv6 literal, with or without a port
        const char* close = strchr(h, ']');
        if (!close || close == h + 1) return 0;
        for (const char* c = h + 1; c < close; ++c)
            if (!strchr("0123456789abcdefABCDEF:.", *c)) return 0;
        return close[1] == 0 || (close[1] == ':' && port_text(close + 2));
    }
    const char* colon = strchr(h, ':');
    if (colon) {
        if (!port_text(colon + 1)) return 0;
        n = (size_t)(colon - h);
    }
    if (n == 0) return 0;
    if (parse_ipv4(h, n, nullptr) || str_ieq_n(h, n, "localhost")) return 1;
    return cfg_host_allowed(h, n);
}

int gate_check(const http_req* rq, const req_query* qp, answer* out, gate_pass* pass) {
    pass->key[0] = 0;
    pass->carried[0] = 0;
    // A page whose name an attacker points at this address must not read the roots.
    if (!host_ok(rq)) {
        out->keep = 0;
        answer_text(out, 403, "forbidden host\n");
        return 1;
    }
    // A browser asks before a page's request with a key or a Range, and sends no key with it.
    char origin[CORS_ORIGIN_BYTES];
    if (strcmp(rq->method, "OPTIONS") == 0 && cfg_cors_origin(origin, sizeof origin)) {
        answer_preflight(out);
        return 1;
    }
    if (!auth_check(rq, qp, pass->key, sizeof pass->key, pass->carried, sizeof pass->carried)) {
        answer_unauthorized(out, rq);
        return 1;
    }
    if (pass->key[0]) set_key_cookie(out, pass->key);
    return 0;
}
