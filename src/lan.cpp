// lan: the ranges of the home network, the order of a host's URL list and the text of an
// address. Pure functions over plat_net's address record; leans on text for the builder.
#include "lan.h"
#include "addr_text.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool is_loopback(const plat_addr* a) {
    static const unsigned char ONE6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a->family == 4 ? a->b[0] == 127 : memcmp(a->b, ONE6, 16) == 0;
}

static bool is_link_local(const plat_addr* a) {
    // The mask keeps the top two bits of the second byte, so fe80 through febf match: 0xBF & 0xC0
    // is 0x80, while 0xC0 stays 0xC0 and fails.
    return a->family == 4 ? (a->b[0] == 169 && a->b[1] == 254)
                          : (a->b[0] == 0xFE && (a->b[1] & 0xC0) == 0x80);
}

int lan_wants(const plat_addr* a) {
    if (is_loopback(a) || is_link_local(a)) return 1;
    if (a->family == 6) return (a->b[0] & 0xFE) == 0xFC;  // unique-local fc00::/7
    const unsigned char* b = a->b;
    // The mask drops the low four bits, so 172.16 to 172.31 pass: 31 & 0xF0 is 16, but 32 & 0xF0
    // is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

int lan_rank(const plat_addr* a) {
    if (is_loopback(a)) return 3;
    if (is_link_local(a)) return 2;
    return a->family == 4 ? 0 : 1;
}

// qsort keeps no order among equals, so ties are broken down to the scope: the same fe80:: address
// on two interfaces still sorts the same way each time.
static int by_rank(const void* x, const void* y) {
    const plat_addr* a = &static_cast<const served_addr*>(x)->a;
    const plat_addr* b = &static_cast<const served_addr*>(y)->a;
    int d = lan_rank(a) - lan_rank(b);
    if (d == 0) d = a->family - b->family;
    if (d == 0) d = memcmp(a->b, b->b, 16);
    if (d == 0) d = a->scope < b->scope ? -1 : a->scope > b->scope ? 1 : 0;
    return d;
}

void lan_sort(served_addr* s, int n) {
    if (n > 1) qsort(s, (size_t)n, sizeof *s, by_rank);
}

int lan_location_pick(const served_addr* s, int n, const char* ifname) {
    int best = -1;
    for (int i = 0; i < n; ++i) {
        const plat_addr* a = &s[i].a;
        if (a->family != 6 || is_loopback(a) || is_link_local(a) || strcmp(s[i].ifname, ifname))
            continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const plat_addr* b = &s[best].a;
        int ula_a = (a->b[0] & 0xFE) == 0xFC, ula_b = (b->b[0] & 0xFE) == 0xFC;
        // A unique-local address replaces a global one even when its bytes are higher: fd00::2
        // takes over from 2001:db8::5, then fd00::1 from fd00::2. Identical bytes keep the earlier
        // entry.
        if (ula_a > ula_b || (ula_a == ula_b && memcmp(a->b, b->b, 16) < 0)) best = i;
    }
    return best;
}

// The address alone, without its zone.
static void bare_text(const plat_addr* a, char* out) {
    if (a->family == 4)
        snprintf(out, IPV6_TEXT_BYTES, "%u.%u.%u.%u", a->b[0], a->b[1], a->b[2], a->b[3]);
    else
        format_ipv6(a->b, out);
}

// The zone an address is written with: its interface, for a link-local IPv6 address only.
static const char* zone_of(const served_addr* s) {
    return (s->a.family == 6 && is_link_local(&s->a) && s->ifname[0]) ? s->ifname : nullptr;
}

void addr_text(const served_addr* s, char* out) {
    char t[IPV6_TEXT_BYTES];
    bare_text(&s->a, t);
    const char* zone = zone_of(s);
    // Both formats take two strings, so the empty one stands in when there is no zone and the
    // arguments still match.
    snprintf(out, ADDR_TEXT_BYTES, zone ? "%s%%%s" : "%s%s", t, zone ? zone : "");
}

// The host and port, with the zone when asked and the address has one.
static int put_host_port(sbuf* b, const served_addr* s, int port, bool zoned) {
    char t[IPV6_TEXT_BYTES];
    bare_text(&s->a, t);
    if (s->a.family == 4) return sb_printf(b, "%s:%d", t, port);
    const char* zone = zoned ? zone_of(s) : nullptr;
    // The brackets keep the address's colons apart from the port's. In the format "%%25" prints as
    // "%25", where addr_text writes a bare "%".
    return sb_printf(b, zone ? "[%s%%25%s]:%d" : "[%s%s]:%d", t, zone ? zone : "", port);
}

int sb_host_port(sbuf* b, const served_addr* s, int port) {
    return put_host_port(b, s, port, false);
}

int sb_host_port_zoned(sbuf* b, const served_addr* s, int port) {
    return put_host_port(b, s, port, true);
}

int lan_urls_json(sbuf* b, served_addr* s, int n, int port) {
    lan_sort(s, n);
    sb_putc(b, '[');
    for (int i = 0; i < n; ++i) {
        char t[ADDR_TEXT_BYTES];
        addr_text(&s[i], t);
        // The comma goes before each object but the first, so n of 0 gives "[]".
        sb_puts(b, i ? ",{\"url\":\"http://" : "{\"url\":\"http://");
        sb_host_port_zoned(b, &s[i], port);
        sb_puts(b, "/\",\"address\":\"");
        sb_json_str(b, t);
        sb_puts(b, "\",\"interface\":\"");
        sb_json_str(b, s[i].ifname);
        sb_printf(b, "\",\"family\":%d}", s[i].a.family);
    }
    sb_putc(b, ']');
    // The appends above go unchecked one by one; the builder's failed flag answers for them all
    // here.
    return b->failed ? -1 : 0;
}
