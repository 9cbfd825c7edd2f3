// upnp_route: the media server's addresses over HTTP. Leans on upnp_doc for the documents,
// upnp for the control answers and the DLNA lines, gena for the event subscriptions, config
// for the switch, the name and the UUID, roots for the update count, response for the answer
// records and http_parse for the request's fields.
#include "upnp_route.h"
#include "bounds.h"
#include "codes.h"
#include "config.h"
#include "gena.h"
#include "roots.h"
#include "text.h"
#include "upnp.h"
#include "upnp_doc.h"
#include <cstdio>
#include <cstring>

#define XML_TYPE "text/xml; charset=\"utf-8\""

enum route_kind { R_NONE, R_DEVICE, R_CDS_XML, R_CMS_XML, R_ICON_SMALL, R_ICON_LARGE,
                  R_CONTROL_CDS, R_CONTROL_CMS, R_REGISTRAR_XML, R_CONTROL_REGISTRAR,
                  R_EVENT_CDS, R_EVENT_CMS };

static const struct { const char* path; route_kind kind; } ROUTES[] = {
    {"/upnp/device.xml", R_DEVICE},         {"/upnp/cds.xml", R_CDS_XML},
    {"/upnp/cms.xml", R_CMS_XML},           {"/upnp/icon-48.png", R_ICON_SMALL},
    {"/upnp/icon-120.png", R_ICON_LARGE},   {"/upnp/control/cds", R_CONTROL_CDS},
    {"/upnp/control/cms", R_CONTROL_CMS},
    {"/upnp/registrar.xml", R_REGISTRAR_XML}, {"/upnp/control/registrar", R_CONTROL_REGISTRAR},
    {"/upnp/event/cds", R_EVENT_CDS},       {"/upnp/event/cms", R_EVENT_CMS},
};

// The media server's address rq names, compared byte for byte as root names are; R_NONE for
// any other path and for every path while upnp is 0.
static route_kind route_of(const http_req* rq) {
    if (strncmp(rq->path, "/upnp/", 6) != 0) return R_NONE;  // the common case, before a lock
    for (const auto& r : ROUTES)
        if (strcmp(rq->path, r.path) == 0) return cfg_upnp() ? r.kind : R_NONE;
    return R_NONE;
}

static bool is_control(route_kind k) {
    return k == R_CONTROL_CDS || k == R_CONTROL_CMS || k == R_CONTROL_REGISTRAR;
}

// The Content-Length value as a count: decimal digits only; -1 for any other form, -2 past
// SOAP_BODY_MAX_BYTES.
static long long body_length(const char* v) {
    unsigned long long n = 0;
    int rc = v ? dec_read(v, strlen(v), SOAP_BODY_MAX_BYTES, &n) : -1;
    if (rc < 0) return -1;
    if (rc > 0) return -2;
    return (long long)n;
}

int upnp_route_prepare(const http_req* rq, size_t* body) {
    *body = 0;
    route_kind k = route_of(rq);
    if (k == R_NONE) return 0;
    if (is_control(k) && strcmp(rq->method, "POST") == 0 && !rq->hdr[H_TRANSFER_ENCODING]) {
        long long n = body_length(rq->hdr[H_CONTENT_LENGTH]);
        if (n > 0) *body = (size_t)n;
    }
    return 1;
}

// "http://" and the address the request came in on; with none known (a request made without
// a connection), the Host it named.
static void put_base(sbuf* b, const http_req* rq) {
    sb_puts(b, "http://");
    sb_puts(b, rq->local[0] ? rq->local : rq->hdr[H_HOST] ? rq->hdr[H_HOST] : "127.0.0.1");
}

static void answer_device(answer* a, const http_req* rq) {
    char name[SERVER_NAME_BYTES], uuid[UUID_TEXT_BYTES];
    cfg_device_identity(name, uuid);
    sbuf_scope base, page;
    put_base(&base.b, rq);
    upnp_device_xml(&page.b, name, uuid, base.b.failed ? nullptr : sb_str(&base.b));
    answer_page(a, &page.b, XML_TYPE);
}

static void answer_control(answer* a, const http_req* rq, route_kind k) {
    // A body is read only when its length is given (RFC 9112 section 6.3): chunked or
    // unframed, it is refused, and a body announced is left unread as the connection closes.
    const char* te = rq->hdr[H_TRANSFER_ENCODING];
    long long n = body_length(rq->hdr[H_CONTENT_LENGTH]);
    const char* why = nullptr;
    int code = 0;
    if (te || !rq->hdr[H_CONTENT_LENGTH]) {
        code = 411;
        why = "length required: a control request gives its Content-Length\n";
    } else if (n == -2) {
        code = 413;
        why = "body too large: at most 16384 bytes\n";
    } else if (n < 0 || (n > 0 && !rq->body)) {
        code = 400;
        why = "bad request\n";
    }
    if (code) {
        if (code != 411 || te) a->keep = 0;
        return answer_text(a, code, why);
    }
    sbuf_scope base, out;
    if (k == R_CONTROL_REGISTRAR) {
        char name[SERVER_NAME_BYTES], uuid[UUID_TEXT_BYTES];
        cfg_device_identity(name, uuid);
        int rc = upnp_registrar_control(&out.b, rq->hdr[H_SOAPACTION], rq->body ? rq->body : "",
                                        rq->body ? rq->body_n : 0, uuid);
        if (rc == SOAP_BAD_XML) return answer_text(a, 400, "bad request: no control envelope\n");
        return answer_page_status(a, rc == UPNP_FAULT ? 500 : 200, &out.b, XML_TYPE, "EXT:\r\n");
    }
    upnp_service service = k == R_CONTROL_CDS ? UPNP_CDS : UPNP_CMS;
    char name[SERVER_NAME_BYTES];
    cfg_server_name(name, sizeof name);
    put_base(&base.b, rq);
    if (base.b.failed) return answer_500(a);
    upnp_ctx ctx = {sb_str(&base.b), name, roots_update_id()};
    // A Browse of a folder comes in pieces as the socket takes them, its length known first:
    // never chunked, which TVs read badly.
    upnp_streamed streamed = {cfg_listing_budget(), nullptr, 0};
    int rc = upnp_control(&out.b, service, rq->hdr[H_SOAPACTION], rq->body ? rq->body : "",
                          rq->body ? rq->body_n : 0, &ctx, &streamed);
    if (rc == SOAP_BAD_XML)
        return answer_text(a, 400, "bad request: no control envelope\n");
    if (rc == WORK_AGAIN) {  // a search made in slices: asked again in the loop's next turn
        a->again = 1;
        return;
    }
    if (rc == 0 && streamed.st) {
        body_source src = {upnp_stream_read, upnp_stream_close, streamed.st};
        return answer_source(a, nullptr, XML_TYPE, streamed.length, nullptr, "EXT:\r\n", src,
                             nullptr, nullptr);
    }
    answer_page_status(a, rc == UPNP_FAULT ? 500 : 200, &out.b, XML_TYPE, "EXT:\r\n");
}

// SUBSCRIBE and UNSUBSCRIBE to a service's event address; any other method is refused.
static void answer_event(answer* a, const http_req* rq, upnp_service service) {
    bool sub = strcmp(rq->method, "SUBSCRIBE") == 0;
    if (!sub && strcmp(rq->method, "UNSUBSCRIBE") != 0)
        return answer_simple(a, 405, nullptr, nullptr, 0, "Allow: SUBSCRIBE, UNSUBSCRIBE\r\n");
    gena_request g = {rq->method, rq->peer, rq->hdr[H_CALLBACK], rq->hdr[H_NT],
                      rq->hdr[H_SID], rq->hdr[H_TIMEOUT]};
    gena_answer got;
    gena_answer_now(service, &g, &got);
    if (got.code != 200 || !sub) return answer_simple(a, got.code, nullptr, "", 0, nullptr);
    char lines[GENA_SID_BYTES + 64];
    snprintf(lines, sizeof lines, "SID: %s\r\nTIMEOUT: Second-%d\r\n", got.sid, got.timeout_s);
    answer_simple(a, 200, nullptr, "", 0, lines);
}

int upnp_route(const http_req* rq, answer* out) {
    route_kind k = route_of(rq);
    if (k == R_NONE) return 0;
    if (k == R_EVENT_CDS || k == R_EVENT_CMS) {
        answer_event(out, rq, k == R_EVENT_CDS ? UPNP_CDS : UPNP_CMS);
        return 1;
    }
    bool post = strcmp(rq->method, "POST") == 0;
    if (is_control(k)) {
        if (!post) answer_simple(out, 405, nullptr, nullptr, 0, "Allow: POST\r\n");
        else answer_control(out, rq, k);
        return 1;
    }
    if (!out->head_only && strcmp(rq->method, "GET") != 0) return 0;
    if (k == R_DEVICE) {
        answer_device(out, rq);
        return 1;
    }
    size_t n = 0;
    const char* doc;
    const char* type = XML_TYPE;
    if (k == R_CDS_XML) {
        doc = upnp_cds_xml(&n);
    } else if (k == R_CMS_XML) {
        doc = upnp_cms_xml(&n);
    } else if (k == R_REGISTRAR_XML) {
        doc = upnp_registrar_xml(&n);
    } else {
        doc = reinterpret_cast<const char*>(
            upnp_icon(k == R_ICON_SMALL ? UPNP_ICON_SMALL_PX : UPNP_ICON_LARGE_PX, &n));
        type = "image/png";
    }
    answer_simple(out, 200, type, doc, n, nullptr);
    return 1;
}

void upnp_route_file_lines(const http_req* rq, answer* out, const char* name) {
    const char* features = rq->hdr[H_DLNA_GET_FEATURES];
    const char* mode = rq->hdr[H_DLNA_TRANSFER_MODE];
    if ((!features && !mode) || !cfg_upnp()) return;
    sbuf_scope lines;
    upnp_stream_lines(&lines.b, name, features, mode);
    if (!lines.b.failed && lines.b.n) answer_add_lines(out, sb_str(&lines.b), lines.b.n);
}

void upnp_route_caption_line(const http_req* rq, answer* out, const char* root, const char* rel) {
    if (!rq->hdr[H_SEC_GET_CAPTION] || !cfg_upnp()) return;
    sbuf_scope base, line;
    put_base(&base.b, rq);
    if (base.b.failed) return;
    upnp_caption_line(&line.b, sb_str(&base.b), root, rel, rq->hdr[H_SEC_GET_CAPTION]);
    if (!line.b.failed && line.b.n) answer_add_lines(out, sb_str(&line.b), line.b.n);
}
