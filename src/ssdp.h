// ssdp: the discovery messages of the media server as pure functions over buffers: the
// notices a start and a stop multicast, the strict reading of a search datagram, which answers
// a search target gets, the random delay a search allows, the answers themselves, the bucket
// that bounds how many answers leave per second, and the short queue of answers waiting for
// their delay. No socket: the loops that own the socket call these.
#ifndef TOVLS_SSDP_H
#define TOVLS_SSDP_H

#include "bounds.h"
#include "plat_net.h"
#include "text.h"

#define SSDP_PORT 1900
#define SSDP_MAX_AGE_S 1800         // how long a listener may remember an announcement
#define SSDP_MX_CAP_MS 1000         // the longest an answer waits, whatever MX asks
#define SSDP_BURST_ANSWERS 40       // answers the bucket holds when full
#define SSDP_ANSWERS_PER_S 20       // answers it gains per second
#define SSDP_PENDING_MAX 64         // answers waiting for their delay at once

// What the server announces, one notice or answer each: the root device, the device's own
// UUID, its type and its two services.
enum ssdp_target {
    SSDP_T_ROOT,
    SSDP_T_UUID,
    SSDP_T_MEDIA_SERVER,
    SSDP_T_CONTENT_DIRECTORY,
    SSDP_T_CONNECTION_MANAGER,
    SSDP_TARGETS
};
#define SSDP_ALL_TARGETS ((1u << SSDP_TARGETS) - 1)

extern const char SSDP_URN_MEDIA_SERVER[];
extern const char SSDP_URN_CONTENT_DIRECTORY[];
extern const char SSDP_URN_CONNECTION_MANAGER[];
extern const plat_addr SSDP_GROUP;  // 239.255.255.250
extern const plat_addr SSDP_GROUP6;  // ff02::c, the link-scope group (its scope the interface's)

struct ssdp_ident {
    const char* uuid;  // the device's UUID, 36 characters, lower case
    plat_addr addr;    // the address the description is reached on: IPv4, or an IPv6 one that
                       // is not link-local (a URL handed to another device carries no zone)
    int port;          // the HTTP port there
};

// The notice for one target into b: ssdp:alive with the description's LOCATION and
// CACHE-CONTROL, or ssdp:byebye; HOST names the group of id->addr's family. 0, or -1 once the
// builder has failed.
int ssdp_notify(sbuf* b, const ssdp_ident* id, ssdp_target t, int alive);
// The unicast answer to a search for one target into b, date as an HTTP date. 0 or -1.
int ssdp_answer(sbuf* b, const ssdp_ident* id, ssdp_target t, const char* date);

// A search as read from one datagram.
struct ssdp_search {
    char st[SSDP_ST_MAX_BYTES + 1];  // the search target as sent
    int mx;                          // seconds the searcher waits; -1 when it gave none
};
// Reads d[0, n) as one search: the line "M-SEARCH * HTTP/1.1", header lines each ending in
// CR LF (names in any case, each header once), MAN "ssdp:discover" with its quotes, an ST of
// 1..255 bytes, MX decimal digits when present, nothing after the blank line. 0 with *out, or
// -1 for anything else, oversized or malformed, which the caller drops without an answer.
int ssdp_parse_search(const char* d, size_t n, ssdp_search* out);
// The targets (a bit per ssdp_target) that answer st for the device uuid: all of them for
// ssdp:all, one for upnp:rootdevice, for uuid:UUID and for each type (ASCII case ignored); 0
// for anything else.
unsigned ssdp_match(const char* st, const char* uuid);
// How long to wait before answering a search of mx seconds: a share of rnd within mx, capped
// at SSDP_MX_CAP_MS; 0 when mx is 0 or absent.
int ssdp_delay_ms(int mx, unsigned rnd);
// When the next round of alive notices is due: before half of SSDP_MAX_AGE_S has passed since
// now_ms, with a share of rnd as jitter, so listeners never see the announcement expire.
long long ssdp_next_alive_ms(long long now_ms, unsigned rnd);

// A token bucket: SSDP_BURST_ANSWERS at most, SSDP_ANSWERS_PER_S more each second.
struct ssdp_bucket {
    long long at_ms;   // monotonic time of the last refill
    long long milli;   // answers held, in thousandths
};
void ssdp_bucket_init(ssdp_bucket* b, long long now_ms);  // full
// 1 with n answers taken from the bucket, 0 (nothing taken) when it holds fewer.
int ssdp_bucket_take(ssdp_bucket* b, long long now_ms, int n);

// Answers waiting for their delay, at most SSDP_PENDING_MAX.
struct ssdp_pending {
    long long due_ms;  // monotonic
    plat_addr to_addr;  // the searcher
    int to_port;
    unsigned targets;  // bits of ssdp_target
    plat_addr at_addr;  // our address the search came in on, the answers' source (family 0:
                        // the kernel's choice, for an IPv6 search sent to the group)
    plat_addr loc_addr;  // the address the answers' LOCATION names
};
struct ssdp_queue {
    ssdp_pending p[SSDP_PENDING_MAX];
    int n;
};
// Adds one: 0, or -1 when the queue is full (the search then goes unanswered).
int ssdp_queue_add(ssdp_queue* q, const ssdp_pending* x);
// Takes out the earliest one due by now_ms into *out: 1, or 0 when none is due.
int ssdp_queue_take_due(ssdp_queue* q, long long now_ms, ssdp_pending* out);
long long ssdp_queue_next_ms(const ssdp_queue* q);  // the earliest due time; -1 when empty

#endif  // TOVLS_SSDP_H
