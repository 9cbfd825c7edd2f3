// config: the settings record and its parsing, and the lock every setting is written under:
// it keeps require_key and server_key one pair, the settings of a start one set, and guards
// allowed_hosts and cors_origin. Leans on error for what it refuses, text for case-blind names
// and UTF-8, uuid for the device's identity and plat for the lock.
#include "config.h"
#include "addr_text.h"
#include "error.h"
#include "facts.h"
#include "plat.h"
#include "text.h"
#include "uuid.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SERVER_NAME_DEFAULT "tovls"

tovls_cfg cfg = {"127.0.0.1", {{BIND_V4, {127, 0, 0, 1}, ""}}, 1, 3321, 4, MAX_CONNECTIONS_DEFAULT,
                 SERVER_NAME_DEFAULT, 0, "", "", 0, "", 0, 0, "", LISTING_MEMORY_MIB_DEFAULT,
                 FACTS_MEMORY_MIB_DEFAULT, 0};

// The host writes settings while a start or the server's threads read them: every setting is
// written under this lock and copied out under it, so a reader sees a setting (or a pair such
// as require_key and server_key) as it was before a change or after it, never a mix.
static plat_mutex cfg_lock;

static void settings_lock_init(void) { plat_mutex_init(&cfg_lock); }

// The settings lock, made on first use.
static plat_mutex* settings_lock(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, settings_lock_init);  // exactly once, also under a race
    return &cfg_lock;
}

// A number key's value: decimal digits only, no sign, no blanks. 0 with *out set (a value past
// every range reads as at least 100000000), or -1 for any other form.
static int read_digits(const char* v, long* out) {
    unsigned long long x = 0;
    if (dec_read(v, strlen(v), 100000000, &x) < 0) return -1;  // past every range: it stays there
    *out = (long)x;
    return 0;
}

// One number key's value: NULL or "" reads as dflt; digits in lo..hi as themselves, into *out;
// anything else is refused with a message naming the key, the value and its form or range.
static int config_number(const char* key, const char* value, long lo, long hi, int dflt,
                         int* out) {
    if (!value || !*value) {
        *out = dflt;
        return 0;
    }
    long x = 0;
    char q[QUOTED_BYTES];
    quote_value(value, q, sizeof q);
    if (read_digits(value, &x) != 0) {
        set_error(TOVLS_EINVAL, "%s must be decimal digits, not %s", key, q);
        return TOVLS_EINVAL;
    }
    if (x < lo || x > hi) {
        if (hi == 1) set_error(TOVLS_EINVAL, "%s must be 0 or 1, not %s", key, q);
        else set_error(TOVLS_EINVAL, "%s must be %ld..%ld, not %s", key, lo, hi, q);
        return TOVLS_EINVAL;
    }
    *out = (int)x;
    return 0;
}

// A number setting read as config_number reads it and stored in *field under the lock; refused,
// the setting is unchanged.
static int store_number(const char* key, const char* value, long lo, long hi, int dflt,
                        int* field) {
    int v = 0;
    if (config_number(key, value, lo, hi, dflt, &v) != 0) return TOVLS_EINVAL;
    lock_scope hold(settings_lock());
    *field = v;
    return 0;
}

static int config_require_key(const char* value) {
    int v = 0;
    if (config_number("require_key", value, 0, 1, 0, &v) != 0) return TOVLS_EINVAL;
    lock_scope hold(settings_lock());
    __atomic_store_n(&cfg.require_key, v, __ATOMIC_RELEASE);  // also read without the lock
    return 0;
}

// One item of a comma-separated list starting at p: [*b, *e) with the blanks around it cut.
// Returns where the next item starts (past its comma), or the list's end.
static const char* list_item(const char* p, const char** b, const char** e) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ',') ++end;
    const char* t = end;
    while (t > p && t[-1] == ' ') --t;
    *b = p;
    *e = t;
    return *end ? end + 1 : end;
}

// One entry of bind_ip, e[0, n), into *out with its one text form appended to *text; 0, or -1
// with the refusal recorded.
static int bind_entry_read(const char* e, size_t n, bind_entry* out, sbuf* text) {
    memset(out, 0, sizeof *out);
    char shown[72];  // the entry as the message quotes it, cut when long
    snprintf(shown, sizeof shown, "%.*s", n > 64 ? 64 : (int)n, e);
    if (str_ieq_n(e, n, "lan")) {
        out->kind = BIND_LAN;
        return sb_puts(text, "lan");
    }
    unsigned a4 = 0;
    if (parse_ipv4(e, n, &a4)) {
        if (a4 == 0) {
            set_error(TOVLS_EINVAL, "bind_ip 0.0.0.0 would listen on every network, mobile data "
                          "included: use lan for the home network's addresses, or name them");
            return TOVLS_EINVAL;
        }
        if (a4 == 0xFFFFFFFFu || (a4 >> 28) == 0xEu) {
            set_error(TOVLS_EINVAL, "bind_ip %s is a broadcast or multicast address, not one "
                          "of an interface", shown);
            return TOVLS_EINVAL;
        }
        out->kind = BIND_V4;
        for (int i = 0; i < 4; ++i) out->addr[i] = (unsigned char)(a4 >> (24 - 8 * i));
        return sb_printf(text, "%u.%u.%u.%u", a4 >> 24, (a4 >> 16) & 0xFFu, (a4 >> 8) & 0xFFu,
                         a4 & 0xFFu);
    }
    const char* pct = static_cast<const char*>(memchr(e, '%', n));
    size_t an = pct ? (size_t)(pct - e) : n;
    if (!parse_ipv6(e, an, out->addr)) {
        set_error(TOVLS_EINVAL, "bind_ip entry \"%s\" is not an IPv4 or IPv6 address or lan",
                  shown);
        return TOVLS_EINVAL;
    }
    out->kind = BIND_V6;
    static const unsigned char ANY6[16] = {0};
    static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    bool link_local = out->addr[0] == 0xFE && (out->addr[1] & 0xC0) == 0x80;
    if (memcmp(out->addr, ANY6, 16) == 0) {
        set_error(TOVLS_EINVAL, "bind_ip :: would listen on every network, mobile data "
                      "included: use lan for the home network's addresses, or name them");
        return TOVLS_EINVAL;
    }
    if (out->addr[0] == 0xFF || memcmp(out->addr, MAPPED, 12) == 0) {
        set_error(TOVLS_EINVAL, "bind_ip %s is a multicast or IPv4-mapped address: name an "
                      "interface's own address (an IPv4 one dotted)", shown);
        return TOVLS_EINVAL;
    }
    if (pct) {
        size_t zn = n - an - 1;
        bool ok = zn > 0 && zn < sizeof out->zone;
        for (size_t i = 0; ok && i < zn; ++i) {
            char c = pct[1 + i];
            ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
        }
        if (!ok || !link_local) {
            set_error(TOVLS_EINVAL, "bind_ip %s: only a link-local fe80:: address takes a "
                          "zone, an interface name of 1..15 letters, digits, '-', '_' or '.'",
                      shown);
            return TOVLS_EINVAL;
        }
        memcpy(out->zone, pct + 1, zn);
        out->zone[zn] = 0;
    } else if (link_local) {
        set_error(TOVLS_EINVAL, "bind_ip %s: a link-local address needs its interface, as in "
                      "fe80::1%%wlan0", shown);
        return TOVLS_EINVAL;
    }
    char t[IPV6_TEXT_BYTES];
    format_ipv6(out->addr, t);
    return sb_printf(text, out->zone[0] ? "%s%%%s" : "%s%s", t, out->zone);
}

static bool bind_entry_same(const bind_entry* a, const bind_entry* b) {
    return a->kind == b->kind && memcmp(a->addr, b->addr, 16) == 0 &&
           strcmp(a->zone, b->zone) == 0;
}

// bind_ip: up to BIND_ENTRIES_MAX entries separated by commas, blanks around each ignored;
// stored, each in its one form, only once the whole list is valid.
static int config_bind_ip(const char* value) {
    const char* v = (value && *value) ? value : "127.0.0.1";
    bind_entry got[BIND_ENTRIES_MAX];
    int n = 0;
    sbuf_scope text;
    for (const char* p = v; *p;) {
        const char *b, *t;
        p = list_item(p, &b, &t);
        if (n == BIND_ENTRIES_MAX) {
            set_error(TOVLS_EINVAL, "bind_ip takes at most %d entries separated by commas",
                      BIND_ENTRIES_MAX);
            return TOVLS_EINVAL;
        }
        if (t == b || (p[-1] == ',' && !*p)) {
            set_error(TOVLS_EINVAL, "bind_ip has an empty entry: addresses or lan, separated "
                          "by single commas");
            return TOVLS_EINVAL;
        }
        if (n > 0 && sb_puts(&text.b, ",") != 0) break;
        size_t at = text.b.n;  // where this entry's text begins
        if (bind_entry_read(b, (size_t)(t - b), &got[n], &text.b) != 0) return TOVLS_EINVAL;
        for (int i = 0; i < n; ++i)
            if (bind_entry_same(&got[i], &got[n])) {
                set_error(TOVLS_EINVAL, "bind_ip names %.64s twice", sb_str(&text.b) + at);
                return TOVLS_EINVAL;
            }
        ++n;
    }
    if (text.b.failed || n == 0) {
        set_error(text.b.failed ? TOVLS_ENOMEM : TOVLS_EINVAL,
                  text.b.failed ? "out of memory" : "bind_ip has an empty entry");
        return text.b.failed ? TOVLS_ENOMEM : TOVLS_EINVAL;
    }
    lock_scope hold(settings_lock());
    snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", sb_str(&text.b));
    memcpy(cfg.bind, got, sizeof got[0] * (size_t)n);
    cfg.nbind = n;
    return 0;
}

// Stores a text setting the server threads read: written under the settings lock, with *set
// (read without it) saying whether it holds anything.
static void store_text(char* field, size_t n, int* set, const char* v) {
    lock_scope hold(settings_lock());
    snprintf(field, n, "%s", v);
    __atomic_store_n(set, v[0] ? 1 : 0, __ATOMIC_RELEASE);
}

// 1 when h[0, n) is a host name as a Host header may carry it: labels of letters, digits and
// '-', separated by single dots, none empty or starting with '-' ("." and "-x" name nothing
// a client could send).
static bool host_name_ok(const char* h, size_t n) {
    if (n == 0 || n > HOST_NAME_MAX_BYTES) return false;
    bool label_start = true;
    for (size_t i = 0; i < n; ++i) {
        char c = h[i];
        if (c == '.') {
            if (label_start) return false;  // an empty label
            label_start = true;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c == '-' && !label_start);
        if (!ok) return false;
        label_start = false;
    }
    return !label_start;
}

// A comma-separated list of host names, blanks around each ignored: host_name_ok, 1..253 bytes
// each. Stored as given once it is whole and valid; refused, the message names the first name
// at fault.
static int config_allowed_hosts(const char* value) {
    const char* v = value ? value : "";
    size_t n = strlen(v);
    if (n >= sizeof cfg.allowed_hosts) {
        set_error(TOVLS_EINVAL, "allowed_hosts must be under %d bytes in all, not %zu",
                  (int)sizeof cfg.allowed_hosts, n);
        return TOVLS_EINVAL;
    }
    for (const char* p = v; *p;) {
        const char *b, *t;
        p = list_item(p, &b, &t);
        char q[QUOTED_BYTES];
        if (t == b || (p[-1] == ',' && !*p)) {  // a comma with no name on one side
            quote_value(v, q, sizeof q);
            set_error(TOVLS_EINVAL, "allowed_hosts must not hold an empty name, as %s does", q);
            return TOVLS_EINVAL;
        }
        if (t - b > HOST_NAME_MAX_BYTES) {
            set_error(TOVLS_EINVAL, "allowed_hosts names must be at most %d bytes, not %d",
                      HOST_NAME_MAX_BYTES, (int)(t - b));
            return TOVLS_EINVAL;
        }
        if (!host_name_ok(b, (size_t)(t - b))) {
            char name[HOST_NAME_MAX_BYTES + 1];
            memcpy(name, b, (size_t)(t - b));
            name[t - b] = 0;
            quote_value(name, q, sizeof q);
            set_error(TOVLS_EINVAL, "allowed_hosts must be host names separated by commas, "
                          "labels of letters, digits and '-' joined by single dots, none "
                          "starting with '-', not %s", q);
            return TOVLS_EINVAL;
        }
    }
    store_text(cfg.allowed_hosts, sizeof cfg.allowed_hosts, &cfg.hosts_set, v);
    return 0;
}

// The host of an origin, h[0, n), as a browser writes it in an Origin header: a bracketed
// IPv6 literal (lowercase hex digits, ':' and '.'), a dotted IPv4 literal without leading
// zeros, or a lowercase name whose labels are letters, digits, '_' and inner '-' (an
// underscore is common in the names home routers hand out).
static bool origin_host_ok(const char* h, size_t n) {
    if (n == 0 || n > HOST_NAME_MAX_BYTES) return false;
    if (h[0] == '[') {
        bool colon = false;
        for (size_t i = 1; i + 1 < n; ++i) {
            char c = h[i];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
                return false;
            colon = colon || c == ':';
        }
        return n >= 4 && h[n - 1] == ']' && colon;
    }
    char name[HOST_NAME_MAX_BYTES + 1];
    memcpy(name, h, n);
    name[n] = 0;
    // Digits and dots only: a dotted address, or no host at all.
    if (strspn(name, "0123456789.") == n) return parse_ipv4(name, n, nullptr);
    for (const char* label = name;;) {
        size_t k = strspn(label, "abcdefghijklmnopqrstuvwxyz0123456789-_");
        if (k == 0 || k > 63 || label[0] == '-' || label[k - 1] == '-') return false;
        if (label[k] == 0) return true;
        if (label[k] != '.') return false;
        label += k + 1;
    }
}

// True when h[0, hn) holds a byte that ends a host: a path, query, fragment, user or second
// origin follows, which an origin never has.
static bool origin_has_more(const char* h, size_t hn) {
    return memchr(h, '/', hn) || memchr(h, '?', hn) || memchr(h, '#', hn) || memchr(h, '@', hn) ||
           memchr(h, ',', hn);
}

// "*", or one origin in the form a browser sends and compares byte for byte: http:// or
// https://, the host, and a port other than the scheme's own when one is given; no path.
// NULL when v is one, else what is wrong with it, for the message.
static const char* origin_fault(const char* v) {
    if (strcmp(v, "*") == 0) return nullptr;
    const char* host;
    const char* own_port;
    if (strncmp(v, "http://", 7) == 0) {
        host = v + 7;
        own_port = "80";
    } else if (strncmp(v, "https://", 8) == 0) {
        host = v + 8;
        own_port = "443";
    } else {
        return "must be * or begin with http:// or https://";
    }
    const char* colon;
    const char* more = "must end after its host and port (no path, query or user)";
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        if (close && close[1] != 0 && close[1] != ':') return more;
        colon = close && close[1] ? close + 1 : nullptr;
    } else {
        colon = strchr(host, ':');
    }
    size_t hn = colon ? (size_t)(colon - host) : strlen(host);
    if (host[0] != '[' && origin_has_more(host, hn)) return more;
    if (!origin_host_ok(host, hn))
        return "must name its host in lowercase letters, digits, '-', '_' and '.', as a dotted "
               "IPv4 address or as a bracketed IPv6 one";
    if (!colon) return nullptr;
    const char* port = colon + 1;
    size_t pn = strlen(port);
    long x = 0;
    if (pn < 1 || pn > 5 || port[0] == '0' || read_digits(port, &x) != 0 || x > 65535)
        return origin_has_more(port, pn) ? more : "must give its port as 1..65535 without leading zeros";
    if (strcmp(port, own_port) == 0) return "must leave out the scheme's own port";
    return nullptr;
}

static int config_cors_origin(const char* value) {
    const char* v = value ? value : "";
    size_t n = strlen(v);
    if (n >= CORS_ORIGIN_BYTES) {
        set_error(TOVLS_EINVAL, "cors_origin must be under %d bytes, not %zu", CORS_ORIGIN_BYTES,
                  n);
        return TOVLS_EINVAL;
    }
    const char* fault = v[0] ? origin_fault(v) : nullptr;
    if (fault) {
        char q[QUOTED_BYTES];
        quote_value(v, q, sizeof q);
        set_error(TOVLS_EINVAL, "cors_origin %s, as an origin a browser sends (such as "
                      "http://192.168.1.5:8080), not %s", fault, q);
        return TOVLS_EINVAL;
    }
    store_text(cfg.cors_origin, sizeof cfg.cors_origin, &cfg.cors_set, v);
    return 0;
}

// The name a TV lists the server by: 1..64 bytes of UTF-8 (each place it goes escapes it, or
// leaves out what it cannot carry). NULL or "" restores the default.
static int config_server_name(const char* value) {
    const char* v = (value && *value) ? value : SERVER_NAME_DEFAULT;
    size_t n = strlen(v);
    bool ok = n < sizeof cfg.server_name;
    for (size_t i = 0; ok && i < n;) {
        int k = utf8_seq_len(v + i, n - i, nullptr);
        ok = k > 0;
        i += k > 0 ? (size_t)k : 1;
    }
    if (!ok) {
        char q[QUOTED_BYTES];
        quote_value(v, q, sizeof q);
        set_error(TOVLS_EINVAL, "server_name must be 1..%d bytes of UTF-8, not %s",
                  (int)sizeof cfg.server_name - 1, q);
        return TOVLS_EINVAL;
    }
    lock_scope hold(settings_lock());
    memcpy(cfg.server_name, v, n + 1);
    return 0;
}

// A UUID in its text form, kept in lower case; NULL or "" goes back to the derived one.
static int config_device_uuid(const char* value) {
    const char* v = value ? value : "";
    char lower[UUID_TEXT_BYTES] = "";
    if (v[0]) {
        if (!uuid_text_ok(v, strlen(v))) {
            char q[QUOTED_BYTES];
            quote_value(v, q, sizeof q);
            set_error(TOVLS_EINVAL, "device_uuid must be a UUID as 8-4-4-4-12 hex digits, "
                          "such as 2d102a38-a96b-47e3-8d45-71af68c48ce1, not %s", q);
            return TOVLS_EINVAL;
        }
        uuid_lower(v, lower);
    }
    lock_scope hold(settings_lock());
    memcpy(cfg.device_uuid, lower, sizeof lower);
    return 0;
}

static int config_server_key(const char* value) {
    // The key itself is never part of a message.
    if (!value) {
        set_error(TOVLS_EINVAL, "server_key must be text of up to %d bytes, not NULL",
                  (int)sizeof cfg.server_key - 1);
        return TOVLS_EINVAL;
    }
    size_t n = strlen(value);
    if (n >= sizeof cfg.server_key) {
        set_error(TOVLS_EINVAL, "server_key must be at most %d bytes, not %zu",
                  (int)sizeof cfg.server_key - 1, n);
        return TOVLS_EINVAL;
    }
    lock_scope hold(settings_lock());
    snprintf(cfg.server_key, sizeof cfg.server_key, "%s", value);
    return 0;
}

// The folder of the host's thumbnails, opened now by the store; NULL or "" for none.
static int config_thumb_dir(const char* value) {
    int rc = facts_set_thumb_dir(value);
    if (rc == 0) return 0;
    char q[QUOTED_BYTES];
    quote_value(value, q, sizeof q);
    if (rc == TOVLS_ENOMEM) {
        set_error(TOVLS_ENOMEM, "thumb_dir %s cannot be opened now: no descriptor or memory left", q);
        return TOVLS_ENOMEM;
    }
    if (rc == TOVLS_EINVAL)
        set_error(TOVLS_EINVAL, "thumb_dir must be at most %d bytes, not %zu", ROOT_PATH_MAX_BYTES,
                  strlen(value));
    else
        set_error(TOVLS_EINVAL, "thumb_dir must name a folder, not %s", q);
    return TOVLS_EINVAL;
}

int config_set(const char* key, const char* value) {
    if (!key || !*key) {
        set_error(TOVLS_EINVAL, "key required");
        return TOVLS_EINVAL;
    }
    if (strcmp(key, "bind_ip") == 0) return config_bind_ip(value);
    if (strcmp(key, "port") == 0) return store_number(key, value, 0, 65535, 3321, &cfg.port);
    if (strcmp(key, "threads") == 0)
        return store_number(key, value, 1, WORKERS_MAX, 4, &cfg.threads);
    if (strcmp(key, "max_connections") == 0)
        return store_number(key, value, 1, MAX_CONNECTIONS_LIMIT, MAX_CONNECTIONS_DEFAULT,
                            &cfg.max_connections);
    if (strcmp(key, "allowed_hosts") == 0) return config_allowed_hosts(value);
    if (strcmp(key, "server_name") == 0) return config_server_name(value);
    if (strcmp(key, "upnp") == 0) return store_number(key, value, 0, 1, 0, &cfg.upnp);
    if (strcmp(key, "keep_roots") == 0) return store_number(key, value, 0, 1, 0, &cfg.keep_roots);
    if (strcmp(key, "device_uuid") == 0) return config_device_uuid(value);
    if (strcmp(key, "require_key") == 0) return config_require_key(value);
    if (strcmp(key, "server_key") == 0) return config_server_key(value);
    if (strcmp(key, "cors_origin") == 0) return config_cors_origin(value);
    if (strcmp(key, "listing_memory_mib") == 0) {
        int v = 0;
        if (config_number(key, value, 1, LISTING_MEMORY_MIB_MAX, LISTING_MEMORY_MIB_DEFAULT,
                          &v) != 0)
            return TOVLS_EINVAL;
        lock_scope hold(settings_lock());
        __atomic_store_n(&cfg.listing_memory_mib, v, __ATOMIC_RELEASE);  // also read without it
        return 0;
    }
    if (strcmp(key, "facts_memory_mib") == 0) {
        int v = 0;
        if (config_number(key, value, 1, FACTS_MEMORY_MIB_MAX, FACTS_MEMORY_MIB_DEFAULT, &v) != 0)
            return TOVLS_EINVAL;
        {
            lock_scope hold(settings_lock());
            cfg.facts_memory_mib = v;
        }
        facts_set_budget((long long)v << 20);  // drops facts in steps: no setting lock held
        return 0;
    }
    if (strcmp(key, "thumb_dir") == 0) return config_thumb_dir(value);
    char q[QUOTED_BYTES];
    quote_value(key, q, sizeof q);
    set_error(TOVLS_EINVAL, "unknown key %s", q);
    return TOVLS_EINVAL;
}

void cfg_start_snapshot(cfg_start* out) {
    lock_scope hold(settings_lock());
    snprintf(out->bind_ip, sizeof out->bind_ip, "%s", cfg.bind_ip);
    memcpy(out->bind, cfg.bind, sizeof cfg.bind);
    out->nbind = cfg.nbind;
    out->port = cfg.port;
    out->threads = cfg.threads;
    out->max_connections = cfg.max_connections;
    out->upnp = cfg.upnp;
    out->require_key = cfg.require_key;
}

void cfg_key_snapshot(int* require_key, char* key, size_t keyn) {
    lock_scope hold(settings_lock());
    *require_key = cfg.require_key;
    snprintf(key, keyn, "%s", cfg.server_key);
}

int cfg_host_allowed(const char* name, size_t n) {
    if (!__atomic_load_n(&cfg.hosts_set, __ATOMIC_ACQUIRE)) return 0;  // nothing to compare
    char want[HOST_NAME_MAX_BYTES + 1];
    if (n == 0 || n >= sizeof want) return 0;  // no allowed name is that long
    memcpy(want, name, n);
    want[n] = 0;
    lock_scope hold(settings_lock());
    for (const char* p = cfg.allowed_hosts; *p;) {
        const char *b, *t;
        p = list_item(p, &b, &t);
        if (str_ieq_n(b, (size_t)(t - b), want)) return 1;
    }
    return 0;
}

size_t cfg_cors_origin(char* out, size_t outn) {
    if (outn) out[0] = 0;
    if (!__atomic_load_n(&cfg.cors_set, __ATOMIC_ACQUIRE) || outn < sizeof cfg.cors_origin)
        return 0;
    lock_scope hold(settings_lock());
    snprintf(out, outn, "%s", cfg.cors_origin);
    return strlen(out);
}

size_t cfg_server_name(char* out, size_t outn) {
    if (outn == 0) return 0;
    lock_scope hold(settings_lock());
    snprintf(out, outn, "%s", cfg.server_name);
    return strlen(out);
}

int cfg_key_required(void) { return __atomic_load_n(&cfg.require_key, __ATOMIC_ACQUIRE); }

void cfg_device_identity(char* name, char* uuid) {
    lock_scope hold(settings_lock());
    memcpy(name, cfg.server_name, sizeof cfg.server_name);
    if (cfg.device_uuid[0]) {
        memcpy(uuid, cfg.device_uuid, sizeof cfg.device_uuid);
        return;
    }
    // The name, a line break and the port's digits.
    char seed[SERVER_NAME_BYTES + 1 + DEC_BYTES];
    int k = snprintf(seed, sizeof seed, "%s\n%d", cfg.server_name, cfg.port);
    uuid_from_name(seed, k > 0 ? (size_t)k : 0, uuid);
}

int cfg_upnp(void) {
    lock_scope hold(settings_lock());
    return cfg.upnp;
}

int cfg_keep_roots(void) {
    lock_scope hold(settings_lock());
    return cfg.keep_roots;
}

long long cfg_listing_budget(void) {
    return (long long)__atomic_load_n(&cfg.listing_memory_mib, __ATOMIC_ACQUIRE) << 20;
}
