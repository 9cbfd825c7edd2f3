// ssdp: the discovery messages (UPnP Device Architecture 1.0, section 1) built and read over
// buffers: notices, answers, the strict search reader, the choice of answers, the delay, the
// rate bucket and the waiting queue. Leans on text for the builder and case-blind comparison,
// addr_text for an IPv6 address in a LOCATION.
#include "ssdp.h"
#include "addr_text.h"
#include <cstring>

const char SSDP_URN_MEDIA_SERVER[] = "urn:schemas-upnp-org:device:MediaServer:1";
const char SSDP_URN_CONTENT_DIRECTORY[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char SSDP_URN_CONNECTION_MANAGER[] = "urn:schemas-upnp-org:service:ConnectionManager:1";
const plat_addr SSDP_GROUP = {4, {239, 255, 255, 250}, 0};
const plat_addr SSDP_GROUP6 = {6, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C}, 0};

// The product token every notice and answer carries: OS/version UPnP/1.0 product/version.
static const char SERVER_LINE[] = "SERVER: Linux/1.0 UPnP/1.0 tovls/" TOVLS_VERSION_TEXT "\r\n";
static const char ROOT_DEVICE[] = "upnp:rootdevice";

// The type of a target, for those that have one besides the UUID.
static const char* urn_of(ssdp_target t) {
    switch (t) {
    case SSDP_T_MEDIA_SERVER: return SSDP_URN_MEDIA_SERVER;
    case SSDP_T_CONTENT_DIRECTORY: return SSDP_URN_CONTENT_DIRECTORY;
    case SSDP_T_CONNECTION_MANAGER: return SSDP_URN_CONNECTION_MANAGER;
    default: return nullptr;
    }
}

// NT of a notice and ST of an answer: what the target is called.
static void put_type(sbuf* b, const ssdp_ident* id, ssdp_target t) {
    if (t == SSDP_T_ROOT) sb_puts(b, ROOT_DEVICE);
    else if (t == SSDP_T_UUID) sb_printf(b, "uuid:%s", id->uuid);
    else sb_puts(b, urn_of(t));
}

// USN: the UUID alone for the UUID's own target, else the UUID and the type.
static void put_usn(sbuf* b, const ssdp_ident* id, ssdp_target t) {
    sb_printf(b, "USN: uuid:%s", id->uuid);
    if (t != SSDP_T_UUID) {
        sb_puts(b, "::");
        put_type(b, id, t);
    }
    sb_puts(b, "\r\n");
}

// The address alone, bracketed for IPv6, never with a zone: a zone names an interface of this
// device, which means nothing to the one that reads the URL.
static void put_location(sbuf* b, const ssdp_ident* id) {
    const unsigned char* a = id->addr.b;
    if (id->addr.family == 6) {
        char t[IPV6_TEXT_BYTES];
        format_ipv6(a, t);
        sb_printf(b, "LOCATION: http://[%s]:%d/upnp/device.xml\r\n", t, id->port);
        return;
    }
    sb_printf(b, "LOCATION: http://%u.%u.%u.%u:%d/upnp/device.xml\r\n", a[0], a[1], a[2], a[3],
              id->port);
}

int ssdp_notify(sbuf* b, const ssdp_ident* id, ssdp_target t, int alive) {
    sb_puts(b, id->addr.family == 6 ? "NOTIFY * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\n"
                                    : "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n");
    if (alive) {
        sb_printf(b, "CACHE-CONTROL: max-age=%d\r\n", SSDP_MAX_AGE_S);
        put_location(b, id);
    }
    sb_puts(b, "NT: ");
    put_type(b, id, t);
    sb_puts(b, alive ? "\r\nNTS: ssdp:alive\r\n" : "\r\nNTS: ssdp:byebye\r\n");
    if (alive) sb_puts(b, SERVER_LINE);
    put_usn(b, id, t);
    sb_puts(b, "\r\n");
    return b->failed ? -1 : 0;
}

int ssdp_answer(sbuf* b, const ssdp_ident* id, ssdp_target t, const char* date) {
    sb_printf(b, "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nDATE: %s\r\nEXT:\r\n",
              SSDP_MAX_AGE_S, date);
    put_location(b, id);
    sb_puts(b, SERVER_LINE);
    sb_puts(b, "ST: ");
    put_type(b, id, t);
    sb_puts(b, "\r\n");
    put_usn(b, id, t);
    sb_puts(b, "\r\n");
    return b->failed ? -1 : 0;
}

static bool name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

int ssdp_parse_search(const char* d, size_t n, ssdp_search* out) {
    static const char FIRST[] = "M-SEARCH * HTTP/1.1\r\n";
    const size_t first = sizeof FIRST - 1;
    if (!d || n < first || n > SSDP_DATAGRAM_MAX_BYTES || memcmp(d, FIRST, first) != 0)
        return -1;
    out->st[0] = 0;
    out->mx = -1;
    bool man = false, st = false, mx = false;
    int lines = 0;
    size_t i = first;
    for (;;) {
        if (i == n) break;  // the datagram ends the head: its blank line may be left out
        const char* line = d + i;
        const char* cr = static_cast<const char*>(memchr(line, '\r', n - i));
        if (!cr || (size_t)(cr - d) + 1 >= n || cr[1] != '\n') return -1;
        size_t len = (size_t)(cr - line);
        i += len + 2;
        if (len == 0) {
            if (i != n) return -1;  // nothing follows the blank line
            break;
        }
        if (++lines > SSDP_HEADERS_MAX) return -1;
        size_t k = 0;
        while (k < len && name_byte(line[k])) ++k;
        if (k == 0 || k == len || line[k] != ':') return -1;
        size_t v = k + 1, e = len;
        for (size_t j = v; j < len; ++j) {
            unsigned char c = (unsigned char)line[j];
            if ((c < 0x20 && c != '\t') || c == 0x7F) return -1;  // no NUL, LF or other control
        }
        while (v < e && (line[v] == ' ' || line[v] == '\t')) ++v;
        while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        const char* val = line + v;
        size_t vn = e - v;
        if (str_ieq_n(line, k, "MAN")) {
            if (man || vn != 15 || memcmp(val, "\"ssdp:discover\"", 15) != 0) return -1;
            man = true;
        } else if (str_ieq_n(line, k, "ST")) {
            if (st || vn == 0 || vn > SSDP_ST_MAX_BYTES) return -1;
            memcpy(out->st, val, vn);
            out->st[vn] = 0;
            st = true;
        } else if (str_ieq_n(line, k, "MX")) {
            unsigned long long x = 0;
            if (mx || vn > 3 || dec_read(val, vn, 999, &x) != 0) return -1;
            out->mx = (int)x;
            mx = true;
        }
    }
    return man && st ? 0 : -1;
}

unsigned ssdp_match(const char* st, const char* uuid) {
    if (!st || !uuid) return 0;
    size_t n = strlen(st);
    if (str_ieq_n(st, n, "ssdp:all")) return SSDP_ALL_TARGETS;
    if (str_ieq_n(st, n, ROOT_DEVICE)) return 1u << SSDP_T_ROOT;
    const char* u = str_iprefix(st, "uuid:");
    if (u && str_ieq(u, uuid)) return 1u << SSDP_T_UUID;
    for (int t = SSDP_T_MEDIA_SERVER; t < SSDP_TARGETS; ++t)
        if (str_ieq_n(st, n, urn_of((ssdp_target)t))) return 1u << t;
    return 0;
}

int ssdp_delay_ms(int mx, unsigned rnd) {
    if (mx <= 0) return 0;
    long long window = mx >= SSDP_MX_CAP_MS / 1000 ? SSDP_MX_CAP_MS : mx * 1000LL;
    return (int)(rnd % (unsigned long long)window);
}

long long ssdp_next_alive_ms(long long now_ms, unsigned rnd) {
    // A third of the age, then up to a sixth more: always well before half of it.
    const long long base = SSDP_MAX_AGE_S * 1000LL / 3, spread = SSDP_MAX_AGE_S * 1000LL / 6;
    return now_ms + base + (long long)(rnd % (unsigned long long)spread);
}

void ssdp_bucket_init(ssdp_bucket* b, long long now_ms) {
    b->at_ms = now_ms;
    b->milli = SSDP_BURST_ANSWERS * 1000LL;
}

int ssdp_bucket_take(ssdp_bucket* b, long long now_ms, int n) {
    if (now_ms > b->at_ms) {
        long long gain = (now_ms - b->at_ms) * SSDP_ANSWERS_PER_S;  // thousandths per ms
        const long long full = SSDP_BURST_ANSWERS * 1000LL;
        b->milli = gain >= full - b->milli ? full : b->milli + gain;
        b->at_ms = now_ms;
    }
    if (n < 0 || b->milli < n * 1000LL) return 0;
    b->milli -= n * 1000LL;
    return 1;
}

int ssdp_queue_add(ssdp_queue* q, const ssdp_pending* x) {
    if (q->n >= SSDP_PENDING_MAX) return -1;
    q->p[q->n++] = *x;
    return 0;
}

int ssdp_queue_take_due(ssdp_queue* q, long long now_ms, ssdp_pending* out) {
    int best = -1;
    for (int i = 0; i < q->n; ++i)
        if (q->p[i].due_ms <= now_ms && (best < 0 || q->p[i].due_ms < q->p[best].due_ms)) best = i;
    if (best < 0) return 0;
    *out = q->p[best];
    q->p[best] = q->p[--q->n];
    return 1;
}

long long ssdp_queue_next_ms(const ssdp_queue* q) {
    long long next = -1;
    for (int i = 0; i < q->n; ++i)
        if (next < 0 || q->p[i].due_ms < next) next = q->p[i].due_ms;
    return next;
}
