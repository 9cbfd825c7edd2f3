// lan: the addresses of the home network: which of the device's addresses the bind_ip word
// lan serves, the order a host is shown them in, and their text in messages and URLs.
#ifndef TOVLS_LAN_H
#define TOVLS_LAN_H

#include "plat_net.h"
#include "text.h"
#include <cstddef>

// An address the server listens on, with the interface that holds it ("" when none is known).
struct served_addr {
    plat_addr a;
    char ifname[PLAT_IF_NAME_BYTES];
};

// 1 when a lies in a range lan serves: loopback (127/8, ::1), private IPv4 (10/8, 172.16/12,
// 192.168/16), IPv4 link-local (169.254/16), IPv6 link-local (fe80::/10) or unique-local
// (fc00::/7). Never a public address, never the carrier-grade range 100.64/10.
int lan_wants(const plat_addr* a);
// Where a host is shown an address: 0 an IPv4 address of a network (private first of all), 1
// an IPv6 one (unique-local), 2 link-local, 3 loopback.
int lan_rank(const plat_addr* a);
// Sorts by rank, IPv4 before IPv6 within one, then by the address's bytes.
void lan_sort(served_addr* s, int n);

// Which of the served addresses s[0, n) an IPv6 LOCATION names for the interface ifname: one
// it holds that another device can reach without a zone, a unique-local one (fc00::/7, which
// a home network keeps while its provider's prefix changes) before a global one, the lowest
// bytes first among equals. Its index, or -1 when the interface holds only link-local (or
// loopback) IPv6 addresses among them: discovery then announces nothing there, as a URL
// with a link-local address names no interface of the reader's.
int lan_location_pick(const served_addr* s, int n, const char* ifname);

#define ADDR_TEXT_BYTES 64  // an address as text with its zone, terminator included
// "192.168.1.20", "fd00::1" or "fe80::1%wlan0" (the zone only for a link-local IPv6 address).
void addr_text(const served_addr* s, char* out);
// The address as the host and port of a URL handed to another device (a description's
// URLBase, a res): "192.168.1.20:3321", "[fd00::1]:3321", "[fe80::1]:3321". Never a zone: one
// names an interface of this device, which means nothing to the reader.
int sb_host_port(sbuf* b, const served_addr* s, int port);
// The same for this device's own use (the host's URL list, a message): a link-local IPv6
// address with its zone, "[fe80::1%25wlan0]:3321" (RFC 6874: the zone's '%' percent-encoded).
int sb_host_port_zoned(sbuf* b, const served_addr* s, int port);
// The JSON array of the addresses in the order lan_sort gives (s is sorted in place):
// [{"url":"http://192.168.1.20:3321/","address":"192.168.1.20","interface":"wlan0",
// "family":4},...]. 0, or -1 when memory ran out.
int lan_urls_json(sbuf* b, served_addr* s, int n, int port);

#endif  // TOVLS_LAN_H
