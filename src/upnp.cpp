// upnp: the control answers: each action of ContentDirectory:1, ConnectionManager:1 and the
// registrar in its envelope, the faults, and the DLNA and caption lines of a file answer.
// Leans on upnp_soap for the envelope read, upnp_browse for the browse, upnp_search for the
// search and the sorted browse, upnp_didl for the kinds of files and the subtitles, ssdp and
// upnp_doc for the service types, mime for the media types offered and text for the builder and
// escaping.
#include "upnp.h"
#include "mime.h"
#include "ssdp.h"
#include "upnp_didl.h"
#include "upnp_doc.h"
#include "upnp_soap.h"
#include "upnp_search.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// v without the blanks around it: *n bytes from the returned start.
static const char* trimmed(const char* v, size_t* n) {
    while (*v == ' ' || *v == '\t') ++v;
    // The blanks at the front are gone by now, so a value made of blanks only gives a length of 0.
    // The returned text is not terminated at that length, and users must honour it.
    size_t k = strlen(v);
    while (k > 0 && (v[k - 1] == ' ' || v[k - 1] == '\t')) --k;
    *n = k;
    return v;
}

int upnp_stream_lines(sbuf* b, const char* name, const char* get_features,
                      const char* transfer_mode) {
    size_t n = 0;
    const char* v = get_features ? trimmed(get_features, &n) : nullptr;
    const char* features = upnp_dlna_features(upnp_media_of(name, nullptr));
    if (v && n == 1 && v[0] == '1' && features)
        sb_printf(b, "contentFeatures.dlna.org: %s\r\n", features);
    static const char* const MODES[] = {"Streaming", "Interactive", "Background"};
    v = transfer_mode ? trimmed(transfer_mode, &n) : nullptr;
    for (const char* m : MODES)
        if (v && str_ieq_n(v, n, m)) sb_printf(b, "transferMode.dlna.org: %s\r\n", m);
    return b->failed ? -1 : 0;
}

int upnp_caption_line(sbuf* b, const char* base, const char* root, const char* rel,
                      const char* get_caption) {
    size_t n = 0;
    const char* v = get_caption ? trimmed(get_caption, &n) : nullptr;
    if (!v || n != 1 || v[0] != '1' || !rel[0]) return b->failed ? -1 : 0;
    const char* slash = strrchr(rel, '/');
    const char* name = slash ? slash + 1 : rel;
    if (upnp_media_of(name, nullptr) != MEDIA_VIDEO) return b->failed ? -1 : 0;
    char dir_rel[REL_BYTES];
    size_t dn = slash ? (size_t)(slash - rel) : 0;
    if (dn >= sizeof dir_rel) return b->failed ? -1 : 0;
    memcpy(dir_rel, rel, dn);
    dir_rel[dn] = 0;
    subtitle subs[SUBS_MAX];
    int ns = find_subtitles(nullptr, base, root, dir_rel, name, subs);
    if (ns > 0 && !subs[0].url.failed)
        sb_printf(b, "CaptionInfo.sec: %s\r\n", sb_str(&subs[0].url));
    else if (ns > 0)  // one there whose address could not be made, or not looked for
        b->failed = 1;
    free_subtitles(subs, ns);
    return b->failed ? -1 : 0;
}

// ---------------------------------------------------------------------------------------
// The answers

static void envelope_head(sbuf* b) {
    sb_puts(b, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>");
}

static void envelope_tail(sbuf* b) { sb_puts(b, "</s:Body></s:Envelope>\n"); }

// b made the fault of UPnP error code (an upnp_error) alone, whatever it held: UPNP_FAULT.
static int put_fault(sbuf* b, int code) {
    const char* why = code == UPNP_INVALID_ACTION       ? "Invalid Action"
                      : code == UPNP_INVALID_ARGS       ? "Invalid Args"
                      : code == UPNP_NO_SUCH_OBJECT     ? "No such object"
                      : code == UPNP_NO_SUCH_CONNECTION ? "No such connection"
                      : code == UPNP_NO_SUCH_CONTAINER  ? "No such container"
                      : code == UPNP_BAD_CRITERIA       ? "Unsupported or invalid search criteria"
                                                        : "Action Failed";
    sb_free(b);
    envelope_head(b);
    sb_printf(b, "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                 "<errorCode>%d</errorCode><errorDescription>%s</errorDescription></UPnPError>"
                 "</detail></s:Fault>", code, why);
    envelope_tail(b);
    return UPNP_FAULT;
}

// The start of an action's answer: the envelope and <u:ACTIONResponse xmlns:u=SERVICE>.
static void answer_head(sbuf* b, const char* action, const char* service) {
    envelope_head(b);
    // Both strings go in unescaped: the action passed soap_parse, which admits only name bytes,
    // and the service is one of the two fixed type names.
    sb_printf(b, "<u:%sResponse xmlns:u=\"%s\">", action, service);
}

// The end of an action's answer: 0.
static int answer_tail(sbuf* b, const char* action) {
    sb_printf(b, "</u:%sResponse>", action);
    envelope_tail(b);
    return 0;
}

// The value is escaped, but the name is written as given, so it must be a valid element name.
static void put_out_arg(sbuf* b, const char* name, const char* value) {
    sb_printf(b, "<%s>", name);
    sb_xml(b, value);
    sb_printf(b, "</%s>", name);
}

static void put_out_num(sbuf* b, const char* name, long long v) {
    sb_printf(b, "<%s>%lld</%s>", name, v, name);
}

// An unsigned 32-bit argument: absent reads as 0; false for any other form than digits.
static bool read_ui4(const char* v, long long* out) {
    *out = 0;
    if (!v) return true;
    unsigned long long x = 0;
    if (dec_read(v, strlen(v), 4294967295ull, &x) != 0) return false;
    *out = (long long)x;
    return true;
}

// The answer of a Browse or a Search whose document is didl, or the fault of rc (not 0); a
// search still being made (WORK_AGAIN) goes up as it is, out left empty.
static int put_result(sbuf* out, const char* action, const char* service, int rc,
                      const sbuf* didl, int returned, int total, const upnp_ctx* ctx) {
    if (rc == WORK_AGAIN) return rc;
    if (rc != 0) return put_fault(out, rc);
    if (didl->failed) out->failed = 1;
    answer_head(out, action, service);
    put_out_arg(out, "Result", sb_str(didl));
    put_out_num(out, "NumberReturned", returned);
    put_out_num(out, "TotalMatches", total);
    put_out_num(out, "UpdateID", ctx->update_id);
    return answer_tail(out, action);
}

// A Browse answer in pieces: the envelope up to the Result's text, the document's pieces each
// XML-escaped as that text (markup escaped piece by piece is the whole escaped: every piece
// ends on a whole item), then the rest of the envelope.
struct upnp_stream {
    sbuf before;        // the envelope up to <Result>
    browse_stream* bs;
    sbuf after;         // </Result> and the rest
    sbuf raw;           // the document's piece
    sbuf piece;         // the piece being handed out
    size_t piece_at;
    int phase;          // 0 before, 1 the document, 2 after, 3 done
};

void upnp_stream_close(void* st) {
    upnp_stream* u = static_cast<upnp_stream*>(st);
    if (!u) return;
    browse_stream_close(u->bs);
    sb_free(&u->before);
    sb_free(&u->after);
    sb_free(&u->raw);
    sb_free(&u->piece);
    free(u);
}

// The next piece into u->piece; false at the end or when memory ran out.
static bool stream_piece(upnp_stream* u) {
    sb_free(&u->piece);
    u->piece_at = 0;
    if (u->phase == 0) {
        sb_putn(&u->piece, sb_str(&u->before), u->before.n);
        u->phase = 1;
    } else if (u->phase == 1) {
        sb_free(&u->raw);
        if (browse_stream_next(u->bs, &u->raw)) {
            sb_xml(&u->piece, sb_str(&u->raw));
            if (u->raw.failed) u->piece.failed = 1;
        } else {
            u->phase = 2;
            return stream_piece(u);
        }
    } else if (u->phase == 2) {
        sb_putn(&u->piece, sb_str(&u->after), u->after.n);
        u->phase = 3;
    } else {
        return false;
    }
    if (!u->piece.failed) return true;
    sb_free(&u->piece);
    u->phase = 3;
    return false;
}

size_t upnp_stream_read(void* st, char* buf, size_t cap) {
    upnp_stream* u = static_cast<upnp_stream*>(st);
    return sb_pieces_read(&u->piece, &u->piece_at, buf, cap,
                          [](void* x) { return stream_piece(static_cast<upnp_stream*>(x)); }, u);
}

// The answer to a Browse of the folder bs shows, in pieces: its length counted from the pieces
// made once and escaped, then the document rewound for the send. bs is taken over. 0, or
// UPNP_FAULT with out marked failed when memory ran short.
static int browse_streamed(sbuf* out, browse_stream* bs, const char* service, int returned,
                           int total, const upnp_ctx* ctx, upnp_streamed* streamed) {
    upnp_stream* u = static_cast<upnp_stream*>(calloc(1, sizeof(upnp_stream)));
    if (!u) {
        browse_stream_close(bs);
        out->failed = 1;
        return UPNP_FAULT;
    }
    u->bs = bs;
    sb_init(&u->before);
    sb_init(&u->after);
    sb_init(&u->raw);
    sb_init(&u->piece);
    answer_head(&u->before, "Browse", service);
    sb_puts(&u->before, "<Result>");
    sb_puts(&u->after, "</Result>");
    put_out_num(&u->after, "NumberReturned", returned);
    put_out_num(&u->after, "TotalMatches", total);
    put_out_num(&u->after, "UpdateID", ctx->update_id);
    answer_tail(&u->after, "Browse");
    long long length = (long long)(u->before.n + u->after.n);
    bool failed = u->before.failed || u->after.failed;
    while (!failed) {
        sb_free(&u->raw);
        if (!browse_stream_next(bs, &u->raw)) break;
        sb_free(&u->piece);
        sb_xml(&u->piece, sb_str(&u->raw));
        length += (long long)u->piece.n;
        failed = u->raw.failed || u->piece.failed;
    }
    sb_free(&u->raw);
    sb_free(&u->piece);
    if (failed) {
        upnp_stream_close(u);
        out->failed = 1;
        return UPNP_FAULT;
    }
    browse_stream_rewind(bs);
    streamed->st = u;
    streamed->length = length;
    return 0;
}

static int do_browse(sbuf* out, const soap_call* c, const char* service, const upnp_ctx* ctx,
                     upnp_streamed* streamed) {
    const char* id = soap_arg_value(c, "ObjectID");
    const char* flag = soap_arg_value(c, "BrowseFlag");
    long long start = 0, count = 0;
    if (!id || !flag || !read_ui4(soap_arg_value(c, "StartingIndex"), &start) ||
        !read_ui4(soap_arg_value(c, "RequestedCount"), &count))
        return put_fault(out, UPNP_INVALID_ARGS);
    int children;
    if (strcmp(flag, "BrowseDirectChildren") == 0) children = 1;
    else if (strcmp(flag, "BrowseMetadata") == 0) children = 0;
    else return put_fault(out, UPNP_INVALID_ARGS);
    // Filter is taken as given: every property is sent. Without a SortCriteria naming a key
    // it knows, a folder's children come in listing order (folders first, names in natural
    // order); with one, they are ordered as the search's results are.
    int returned = 0, total = 0;
    const char* sort = soap_arg_value(c, "SortCriteria");
    sort_key keys[SORT_KEYS_MAX];
    if (children && sort && sort_parse(sort, keys) > 0 && strcmp(id, "0") != 0) {
        sbuf_scope didl;
        int rc = upnp_search(&didl.b, id, "*", sort, 1, start, count, ctx,
                             streamed ? streamed->budget : 0, &returned, &total);
        return put_result(out, "Browse", service, rc, &didl.b, returned, total, ctx);
    }
    if (children && streamed) {
        browse_stream* bs = nullptr;
        int failed = 0;
        int rc = browse_stream_open(id, start, count, ctx, streamed->budget, &bs, &returned,
                                    &total, &failed);
        if (rc != 0) return put_fault(out, rc);
        if (bs) return browse_streamed(out, bs, service, returned, total, ctx, streamed);
        if (failed) {
            out->failed = 1;
            return UPNP_FAULT;
        }
        returned = total = 0;
    }
    sbuf_scope didl;
    int rc = upnp_browse(&didl.b, id, children, start, count, ctx, &returned, &total);
    return put_result(out, "Browse", service, rc, &didl.b, returned, total, ctx);
}

static int do_search(sbuf* out, const soap_call* c, const char* service, const upnp_ctx* ctx,
                     const upnp_streamed* streamed) {
    const char* id = soap_arg_value(c, "ContainerID");
    const char* criteria = soap_arg_value(c, "SearchCriteria");
    long long start = 0, count = 0;
    if (!id || !criteria || !read_ui4(soap_arg_value(c, "StartingIndex"), &start) ||
        !read_ui4(soap_arg_value(c, "RequestedCount"), &count))
        return put_fault(out, UPNP_INVALID_ARGS);
    int returned = 0, total = 0;
    sbuf_scope didl;
    int rc = upnp_search(&didl.b, id, criteria, soap_arg_value(c, "SortCriteria"), 0, start,
                         count, ctx, streamed ? streamed->budget : 0, &returned, &total);
    return put_result(out, "Search", service, rc, &didl.b, returned, total, ctx);
}

// The media types files are offered as, one protocolInfo each.
static void put_source_info(sbuf* b) {
    static const char* const EXTS[] = {"mp4", "mkv", "avi", "webm", "mov", "ts", "mpg", "flv",
                                       "wmv", "ogv", "3gp", "mp3", "m4a", "aac", "flac", "wav",
                                       "wma", "ogg", "jpg", "png", "gif", "bmp", "heic", "webp"};
    const char* seen[sizeof EXTS / sizeof EXTS[0]];
    int ns = 0;
    for (const char* ext : EXTS) {
        char name[16];
        snprintf(name, sizeof name, "x.%s", ext);
        const char* mime = mime_of(name);
        bool dup = false;
        for (int i = 0; i < ns; ++i) dup = dup || strcmp(seen[i], mime) == 0;
        const char* features = upnp_dlna_features(upnp_media_of(name, nullptr));
        if (dup || !features) continue;
        if (ns) sb_putc(b, ',');
        seen[ns++] = mime;
        sb_printf(b, "http-get:*:%s:%s", mime, features);
    }
}

// What Samsung's TVs ask for before they offer their views by kind: each kind's container,
// the root of roots for all three, which holds every file shared.
static const char FEATURE_LIST[] =
    "<Features xmlns=\"urn:schemas-upnp-org:av:avs\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs "
    "http://www.upnp.org/schemas/av/avs.xsd\">"
    "<Feature name=\"samsung.com_BASICVIEW\" version=\"1\">"
    "<container id=\"0\" type=\"object.item.audioItem\"/>"
    "<container id=\"0\" type=\"object.item.videoItem\"/>"
    "<container id=\"0\" type=\"object.item.imageItem\"/>"
    "</Feature></Features>";

static int cds_action(sbuf* out, const soap_call* c, const char* service, const upnp_ctx* ctx,
                      upnp_streamed* streamed) {
    const char* a = c->action;
    if (strcmp(a, "Browse") == 0) return do_browse(out, c, service, ctx, streamed);
    if (strcmp(a, "Search") == 0) return do_search(out, c, service, ctx, streamed);
    answer_head(out, a, service);
    if (strcmp(a, "GetSearchCapabilities") == 0)
        put_out_arg(out, "SearchCaps", UPNP_SEARCH_CAPS);
    else if (strcmp(a, "GetSortCapabilities") == 0) put_out_arg(out, "SortCaps", UPNP_SORT_CAPS);
    else if (strcmp(a, "GetSystemUpdateID") == 0) put_out_num(out, "Id", ctx->update_id);
    else if (strcmp(a, "X_GetFeatureList") == 0) put_out_arg(out, "FeatureList", FEATURE_LIST);
    else return put_fault(out, UPNP_INVALID_ACTION);
    return answer_tail(out, a);
}

static int cms_action(sbuf* out, const soap_call* c, const char* service) {
    const char* a = c->action;
    if (strcmp(a, "GetProtocolInfo") == 0) {
        answer_head(out, a, service);
        sb_puts(out, "<Source>");
        put_source_info(out);
        sb_puts(out, "</Source><Sink></Sink>");
        return answer_tail(out, a);
    }
    if (strcmp(a, "GetCurrentConnectionIDs") == 0) {
        answer_head(out, a, service);
        put_out_arg(out, "ConnectionIDs", "0");
        return answer_tail(out, a);
    }
    if (strcmp(a, "GetCurrentConnectionInfo") == 0) {
        const char* id = soap_arg_value(c, "ConnectionID");
        if (!id) return put_fault(out, UPNP_INVALID_ARGS);
        if (strcmp(id, "0") != 0)  // the one connection there is
            return put_fault(out, UPNP_NO_SUCH_CONNECTION);
        answer_head(out, a, service);
        sb_puts(out, "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo>"
                     "</ProtocolInfo><PeerConnectionManager></PeerConnectionManager>"
                     "<PeerConnectionID>-1</PeerConnectionID><Direction>Output</Direction>"
                     "<Status>OK</Status>");
        return answer_tail(out, a);
    }
    return put_fault(out, UPNP_INVALID_ACTION);
}

// The registrar asks nothing of a device: every one is authorized and validated, and a
// registration is answered with this device's UDN.
static int registrar_action(sbuf* out, const soap_call* c, const char* service,
                            const char* uuid) {
    const char* a = c->action;
    if (strcmp(a, "IsAuthorized") == 0 || strcmp(a, "IsValidated") == 0) {
        if (!soap_arg_value(c, "DeviceID")) return put_fault(out, UPNP_INVALID_ARGS);
        answer_head(out, a, service);
        put_out_num(out, "Result", 1);
        return answer_tail(out, a);
    }
    if (strcmp(a, "RegisterDevice") == 0) {  // the request's message is not read
        answer_head(out, a, service);
        sb_puts(out, "<RegistrationRespMsg>uuid:");
        sb_xml(out, uuid);
        sb_puts(out, "</RegistrationRespMsg>");
        return answer_tail(out, a);
    }
    return put_fault(out, UPNP_INVALID_ACTION);
}

// 1 when the SOAPACTION value names service and action: "SERVICE#ACTION", quoted or not.
static bool soapaction_matches(const char* v, const char* service, const char* action) {
    size_t n = strlen(v);
    // Quotes are dropped only as a pair, so a value with just one of them keeps it and fails the
    // length comparison below.
    if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        ++v;
        n -= 2;
    }
    size_t sn = strlen(service), an = strlen(action);
    // The total length is compared first, which keeps the following comparisons within the value
    // and refuses any text after the action's name.
    return n == sn + 1 + an && memcmp(v, service, sn) == 0 && v[sn] == '#' &&
           memcmp(v + sn + 1, action, an) == 0;
}

// The envelope body[0, n) read into c as a call to the service urn: 0 when its action may be
// answered; else what the control answer returns, the fault made into out.
static int read_call(sbuf* out, const char* urn, const char* soapaction, const char* body,
                     size_t n, soap_call* c) {
    int rc = soap_parse(body, n, c);
    if (rc == SOAP_BAD_ARGS) return put_fault(out, UPNP_INVALID_ARGS);
    if (rc != 0) return rc;  // SOAP_BAD_XML goes up as it is: no envelope to answer in
    if (!c->action[0] || strcmp(c->service, urn) != 0 ||
        (soapaction && !soapaction_matches(soapaction, urn, c->action)))
        return put_fault(out, UPNP_INVALID_ACTION);
    return 0;
}

int upnp_control(sbuf* out, upnp_service service, const char* soapaction, const char* body,
                 size_t n, const upnp_ctx* ctx, upnp_streamed* streamed) {
    if (streamed) streamed->st = nullptr;
    soap_call* c = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    if (!c) {
        out->failed = 1;
        return UPNP_FAULT;
    }
    const char* urn =
        service == UPNP_CDS ? SSDP_URN_CONTENT_DIRECTORY : SSDP_URN_CONNECTION_MANAGER;
    int rc = read_call(out, urn, soapaction, body, n, c);
    if (rc == 0) rc = service == UPNP_CDS ? cds_action(out, c, urn, ctx, streamed)
                                          : cms_action(out, c, urn);
    free(c);
    return rc;
}

int upnp_registrar_control(sbuf* out, const char* soapaction, const char* body, size_t n,
                           const char* uuid) {
    soap_call* c = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    if (!c) {
        out->failed = 1;
        return UPNP_FAULT;
    }
    int rc = read_call(out, UPNP_URN_REGISTRAR, soapaction, body, n, c);
    if (rc == 0) rc = registrar_action(out, c, UPNP_URN_REGISTRAR, uuid);
    free(c);
    return rc;
}

int upnp_event_props(sbuf* out, upnp_service service, unsigned update_id) {
    sb_puts(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">");
    if (service == UPNP_CDS) {
        sb_printf(out, "<e:property><SystemUpdateID>%u</SystemUpdateID></e:property>", update_id);
        sb_puts(out, "<e:property><ContainerUpdateIDs></ContainerUpdateIDs></e:property>"
                     "<e:property><TransferIDs></TransferIDs></e:property>");
    } else {
        sb_puts(out, "<e:property><SourceProtocolInfo>");
        put_source_info(out);
        sb_puts(out, "</SourceProtocolInfo></e:property>"
                     "<e:property><SinkProtocolInfo></SinkProtocolInfo></e:property>"
                     "<e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>");
    }
    return sb_puts(out, "</e:propertyset>\n");
}
