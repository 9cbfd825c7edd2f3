// upnp: the media server's documents (UPnP Device Architecture 1.0, ContentDirectory:1 and
// ConnectionManager:1), the reader of a control envelope, the browse of the shared tree and
// the action answers. Leans on resolve for every object's path, dirread for the one folder
// reader and its names cache, roots for the registry, mime for the kinds of files, ssdp for
// the type names and text for the builder, percent-coding and UTF-8.
#include "upnp.h"
#include "../include/tovls.h"  // the result codes
#include "dirread.h"
#include "mime.h"
#include "resolve.h"
#include "roots.h"
#include "ssdp.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SOAP_XML_NEST_MAX 16  // elements within a skipped Header at most

// icons: made by tools/make-icons.py
static const unsigned char ICON_48[208] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x30, 0x08, 0x02, 0x00, 0x00, 0x00, 0xd8, 0x60, 0x6e,
    0xd0, 0x00, 0x00, 0x00, 0x97, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd9, 0xcb, 0x0d, 0x80,
    0x30, 0x0c, 0x03, 0xd0, 0xec, 0xc1, 0xf4, 0xac, 0xc6, 0x22, 0x20, 0x21, 0x2e, 0x7c, 0x04, 0xa2,
    0xb1, 0x5b, 0x17, 0x1c, 0x75, 0x80, 0x77, 0x68, 0x95, 0xd4, 0x89, 0x38, 0xd5, 0x30, 0x4e, 0xd5,
    0x4e, 0xdc, 0x57, 0x4d, 0xca, 0x33, 0xab, 0x95, 0xe6, 0xda, 0xd4, 0x56, 0x73, 0x34, 0x29, 0x68,
    0x76, 0x26, 0x2d, 0x90, 0x8e, 0x66, 0x33, 0x19, 0x64, 0x90, 0x41, 0x82, 0xa0, 0x79, 0x2d, 0x39,
    0x10, 0xc9, 0x94, 0x02, 0x31, 0x58, 0x00, 0x10, 0xd6, 0x84, 0x01, 0x01, 0x59, 0x48, 0x10, 0xc4,
    0x04, 0x06, 0xe5, 0x59, 0x14, 0x50, 0xc6, 0xc4, 0x02, 0x15, 0xb3, 0xb8, 0xa0, 0x02, 0x13, 0x1d,
    0xf4, 0x96, 0xf5, 0x3f, 0x90, 0x2f, 0x75, 0x17, 0xcf, 0xde, 0xad, 0x43, 0xbf, 0xb9, 0x7a, 0x40,
    0xeb, 0x62, 0x84, 0xf5, 0x37, 0xc8, 0x20, 0x83, 0x0c, 0xfa, 0x62, 0xcc, 0xa8, 0x1a, 0x0b, 0xcb,
    0x05, 0xe7, 0x8a, 0xab, 0x05, 0xc5, 0xe5, 0x8b, 0xc8, 0x7a, 0x6a, 0x01, 0x75, 0x4b, 0x38, 0x9e,
    0x7f, 0xb2, 0x4f, 0xcb, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};
static const unsigned char ICON_120[451] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x78, 0x08, 0x02, 0x00, 0x00, 0x00, 0xb6, 0x06, 0xa1,
    0x85, 0x00, 0x00, 0x01, 0x8a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xdd, 0xdb, 0x91, 0x84,
    0x30, 0x0c, 0x04, 0x40, 0xf2, 0x70, 0xf4, 0x97, 0xda, 0x26, 0xc2, 0xc6, 0x70, 0xb5, 0xc5, 0xa0,
    0x47, 0xbb, 0x26, 0x82, 0xfe, 0x00, 0x6c, 0x4b, 0xe2, 0xba, 0xfe, 0xbf, 0xce, 0xdf, 0x67, 0x79,
    0xae, 0x47, 0x17, 0xdf, 0xc7, 0xc5, 0x81, 0x3e, 0xce, 0x0d, 0xf1, 0x71, 0x6e, 0x70, 0x09, 0x6e,
    0x5e, 0x09, 0x6b, 0x52, 0x09, 0x6b, 0x46, 0x09, 0x6b, 0x3a, 0x21, 0x6b, 0x34, 0x09, 0x68, 0x2e,
    0x21, 0x6b, 0x28, 0x09, 0x68, 0x22, 0x21, 0x6b, 0x1c, 0x09, 0x68, 0x16, 0x21, 0x6b, 0x10, 0xa0,
    0x07, 0x41, 0x53, 0x08, 0x59, 0x23, 0x00, 0x0d, 0x5a, 0x40, 0x83, 0x06, 0x4d, 0x01, 0x34, 0x68,
    0x01, 0x0d, 0x1a, 0x34, 0x05, 0xd0, 0xa0, 0xa5, 0x1f, 0xf4, 0x7d, 0xdf, 0xa0, 0x43, 0xd0, 0x1b,
    0xac, 0xab, 0x40, 0x8f, 0xe7, 0xae, 0x05, 0x3d, 0xd8, 0xba, 0x1c, 0xf4, 0x54, 0xee, 0xa2, 0xd0,
    0xf3, 0xac, 0xeb, 0x42, 0x0f, 0xe3, 0xae, 0x0e, 0x3d, 0xc6, 0xba, 0x01, 0xf4, 0x0c, 0xee, 0x36,
    0xd0, 0xdd, 0xad, 0x3b, 0x41, 0xb7, 0xe6, 0xee, 0x07, 0xdd, 0xd4, 0xba, 0x25, 0x74, 0x47, 0xee,
    0xc6, 0xd0, 0xbd, 0xac, 0x7b, 0x43, 0x37, 0xe2, 0x9e, 0x00, 0xdd, 0xc2, 0x7a, 0x08, 0x74, 0x7d,
    0xee, 0x51, 0xd0, 0x95, 0xad, 0xa7, 0x41, 0x97, 0xe5, 0x9e, 0x09, 0x5d, 0xd0, 0x7a, 0x2c, 0x74,
    0x35, 0xee, 0xe1, 0xd0, 0x75, 0xac, 0xe7, 0x43, 0x17, 0xe1, 0xde, 0x02, 0xfd, 0xba, 0xf5, 0x22,
    0xe8, 0x77, 0xb9, 0xd7, 0x41, 0xbf, 0x65, 0xbd, 0x11, 0xfa, 0x15, 0xee, 0xbd, 0xd0, 0x61, 0xeb,
    0xd5, 0xd0, 0x49, 0x6e, 0xd0, 0xa0, 0x3d, 0x3a, 0xbc, 0x0c, 0x41, 0xfb, 0xbc, 0xb3, 0x61, 0xb1,
    0x05, 0x07, 0xed, 0x50, 0xc9, 0x31, 0x29, 0x68, 0x07, 0xff, 0xae, 0xb2, 0x5c, 0xce, 0x82, 0x56,
    0x6e, 0xa0, 0x80, 0x46, 0x49, 0x18, 0x68, 0x45, 0x8e, 0xca, 0x76, 0x41, 0x2b, 0x44, 0xd7, 0x5a,
    0xa1, 0x59, 0x08, 0xb4, 0xf6, 0x37, 0x0d, 0x9d, 0xa0, 0xb5, 0x28, 0xa7, 0xa0, 0x67, 0x28, 0x1f,
    0x63, 0x24, 0xb6, 0x43, 0x0f, 0x53, 0x3e, 0x46, 0xfd, 0x2c, 0x85, 0x9e, 0xaa, 0x7c, 0x8c, 0x63,
    0xdb, 0x05, 0x3d, 0x5e, 0xf9, 0x18, 0x99, 0x09, 0x1a, 0xb4, 0x80, 0x06, 0x2d, 0xa0, 0x41, 0x83,
    0x16, 0xd0, 0xa0, 0x05, 0x34, 0x68, 0xd0, 0x02, 0xba, 0x30, 0xb4, 0x1f, 0x29, 0x87, 0x94, 0x41,
    0x83, 0x1e, 0x07, 0xcd, 0x3a, 0xa4, 0x0c, 0x3a, 0x07, 0xcd, 0x3a, 0xa4, 0x0c, 0x3a, 0x07, 0xcd,
    0x3a, 0xa4, 0x0c, 0x3a, 0x07, 0xcd, 0x3a, 0xa4, 0xcc, 0x3a, 0xa7, 0xcc, 0x3a, 0xa7, 0xcc, 0x3a,
    0xa7, 0x8c, 0x3b, 0x47, 0x8c, 0x3b, 0x4a, 0x8c, 0x3b, 0x4a, 0x4c, 0xfc, 0x77, 0xdf, 0x2f, 0x31,
    0x9a, 0x38, 0x84, 0x56, 0xa3, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82,
};
// icons: end

// s percent-encoded as a link encodes a relative path: every byte but '/' as sb_url_encode
// has it.
static void put_path_encoded(sbuf* b, const char* s) {
    for (const char* p = s; *p;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        char seg[LIST_NAME_MAX_BYTES + 1];
        if (len < sizeof seg) {
            memcpy(seg, p, len);
            seg[len] = 0;
            sb_url_encode(b, seg);
        } else {
            for (size_t i = 0; i < len; ++i) {  // one byte at a time: no segment is cut
                const char one[2] = {p[i], 0};
                sb_url_encode(b, one);
            }
        }
        if (!slash) break;
        sb_putc(b, '/');
        p = slash + 1;
    }
}

// ---------------------------------------------------------------------------------------
// The descriptions

static const char SERVICE_LIST[] =
    "<serviceList>\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
    "<SCPDURL>/upnp/cds.xml</SCPDURL><controlURL>/upnp/control/cds</controlURL>"
    "<eventSubURL>/upnp/event/cds</eventSubURL></service>\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<SCPDURL>/upnp/cms.xml</SCPDURL><controlURL>/upnp/control/cms</controlURL>"
    "<eventSubURL>/upnp/event/cms</eventSubURL></service>\n"
    "</serviceList>\n";

int upnp_device_xml(sbuf* b, const char* name, const char* uuid, const char* base) {
    sb_puts(b, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
               "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">\n"
               "<specVersion><major>1</major><minor>0</minor></specVersion>\n");
    if (base) {
        sb_puts(b, "<URLBase>");
        sb_xml(b, base);
        sb_puts(b, "/</URLBase>\n");
    }
    sb_puts(b, "<device>\n");
    sb_printf(b, "<deviceType>%s</deviceType>\n", SSDP_URN_MEDIA_SERVER);
    sb_puts(b, "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>\n<friendlyName>");
    sb_xml(b, name);
    sb_puts(b, "</friendlyName>\n<manufacturer>tovls</manufacturer>\n"
               "<modelDescription>tovls media server</modelDescription>\n"
               "<modelName>tovls</modelName>\n"
               "<modelNumber>" TOVLS_VERSION_TEXT "</modelNumber>\n<UDN>uuid:");
    sb_xml(b, uuid);
    sb_puts(b, "</UDN>\n<iconList>\n");
    static const int SIZES[] = {UPNP_ICON_SMALL_PX, UPNP_ICON_LARGE_PX};
    for (int px : SIZES)
        sb_printf(b, "<icon><mimetype>image/png</mimetype><width>%d</width><height>%d</height>"
                     "<depth>24</depth><url>/upnp/icon-%d.png</url></icon>\n", px, px, px);
    sb_puts(b, "</iconList>\n");
    sb_puts(b, SERVICE_LIST);
    sb_puts(b, "<presentationURL>/</presentationURL>\n</device>\n</root>\n");
    return b->failed ? -1 : 0;
}

#define SCPD_HEAD \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" \
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n" \
    "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
#define ARG_IN(n, v) \
    "<argument><name>" n "</name><direction>in</direction>" \
    "<relatedStateVariable>" v "</relatedStateVariable></argument>"
#define ARG_OUT(n, v) \
    "<argument><name>" n "</name><direction>out</direction>" \
    "<relatedStateVariable>" v "</relatedStateVariable></argument>"
#define VAR(n, t) \
    "<stateVariable sendEvents=\"no\"><name>" n "</name><dataType>" t \
    "</dataType></stateVariable>\n"

static const char CDS_XML[] =
    SCPD_HEAD
    "<actionList>\n"
    "<action><name>Browse</name><argumentList>"
    ARG_IN("ObjectID", "A_ARG_TYPE_ObjectID") ARG_IN("BrowseFlag", "A_ARG_TYPE_BrowseFlag")
    ARG_IN("Filter", "A_ARG_TYPE_Filter") ARG_IN("StartingIndex", "A_ARG_TYPE_Index")
    ARG_IN("RequestedCount", "A_ARG_TYPE_Count") ARG_IN("SortCriteria", "A_ARG_TYPE_SortCriteria")
    ARG_OUT("Result", "A_ARG_TYPE_Result") ARG_OUT("NumberReturned", "A_ARG_TYPE_Count")
    ARG_OUT("TotalMatches", "A_ARG_TYPE_Count") ARG_OUT("UpdateID", "A_ARG_TYPE_UpdateID")
    "</argumentList></action>\n"
    "<action><name>GetSearchCapabilities</name><argumentList>"
    ARG_OUT("SearchCaps", "SearchCapabilities") "</argumentList></action>\n"
    "<action><name>GetSortCapabilities</name><argumentList>"
    ARG_OUT("SortCaps", "SortCapabilities") "</argumentList></action>\n"
    "<action><name>GetSystemUpdateID</name><argumentList>"
    ARG_OUT("Id", "SystemUpdateID") "</argumentList></action>\n"
    "</actionList>\n<serviceStateTable>\n"
    VAR("A_ARG_TYPE_ObjectID", "string") VAR("A_ARG_TYPE_Result", "string")
    "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string"
    "</dataType><allowedValueList><allowedValue>BrowseMetadata</allowedValue>"
    "<allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></stateVariable>\n"
    VAR("A_ARG_TYPE_Filter", "string") VAR("A_ARG_TYPE_SortCriteria", "string")
    VAR("A_ARG_TYPE_Index", "ui4") VAR("A_ARG_TYPE_Count", "ui4")
    VAR("A_ARG_TYPE_UpdateID", "ui4") VAR("SearchCapabilities", "string")
    VAR("SortCapabilities", "string")
    "<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType>"
    "</stateVariable>\n"
    "</serviceStateTable>\n</scpd>\n";

static const char CMS_XML[] =
    SCPD_HEAD
    "<actionList>\n"
    "<action><name>GetProtocolInfo</name><argumentList>"
    ARG_OUT("Source", "SourceProtocolInfo") ARG_OUT("Sink", "SinkProtocolInfo")
    "</argumentList></action>\n"
    "<action><name>GetCurrentConnectionIDs</name><argumentList>"
    ARG_OUT("ConnectionIDs", "CurrentConnectionIDs") "</argumentList></action>\n"
    "<action><name>GetCurrentConnectionInfo</name><argumentList>"
    ARG_IN("ConnectionID", "A_ARG_TYPE_ConnectionID") ARG_OUT("RcsID", "A_ARG_TYPE_RcsID")
    ARG_OUT("AVTransportID", "A_ARG_TYPE_AVTransportID")
    ARG_OUT("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo")
    ARG_OUT("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager")
    ARG_OUT("PeerConnectionID", "A_ARG_TYPE_ConnectionID")
    ARG_OUT("Direction", "A_ARG_TYPE_Direction") ARG_OUT("Status", "A_ARG_TYPE_ConnectionStatus")
    "</argumentList></action>\n"
    "</actionList>\n<serviceStateTable>\n"
    "<stateVariable sendEvents=\"yes\"><name>SourceProtocolInfo</name><dataType>string"
    "</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>SinkProtocolInfo</name><dataType>string"
    "</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>CurrentConnectionIDs</name><dataType>string"
    "</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionStatus</name><dataType>string"
    "</dataType><allowedValueList><allowedValue>OK</allowedValue>"
    "<allowedValue>ContentFormatMismatch</allowedValue>"
    "<allowedValue>InsufficientBandwidth</allowedValue>"
    "<allowedValue>UnreliableChannel</allowedValue><allowedValue>Unknown</allowedValue>"
    "</allowedValueList></stateVariable>\n"
    VAR("A_ARG_TYPE_ConnectionManager", "string")
    "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_Direction</name><dataType>string"
    "</dataType><allowedValueList><allowedValue>Input</allowedValue>"
    "<allowedValue>Output</allowedValue></allowedValueList></stateVariable>\n"
    VAR("A_ARG_TYPE_ProtocolInfo", "string") VAR("A_ARG_TYPE_ConnectionID", "i4")
    VAR("A_ARG_TYPE_AVTransportID", "i4") VAR("A_ARG_TYPE_RcsID", "i4")
    "</serviceStateTable>\n</scpd>\n";

const char* upnp_cds_xml(size_t* n) {
    *n = sizeof CDS_XML - 1;
    return CDS_XML;
}

const char* upnp_cms_xml(size_t* n) {
    *n = sizeof CMS_XML - 1;
    return CMS_XML;
}

const unsigned char* upnp_icon(int px, size_t* n) {
    if (px == UPNP_ICON_SMALL_PX) {
        *n = sizeof ICON_48;
        return ICON_48;
    }
    if (px == UPNP_ICON_LARGE_PX) {
        *n = sizeof ICON_120;
        return ICON_120;
    }
    *n = 0;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The control envelope

struct xml_cur {
    const char* p;
    const char* e;
};

struct xml_tag {
    const char* name;   // the qualified name as written
    size_t n;
    size_t local;       // where the local name starts within it
    const char* attrs;  // the attributes' text, up to the tag's end
    const char* attrs_end;
    bool empty;         // <x/>
};

static bool at(const xml_cur* c, const char* s) {
    size_t n = strlen(s);
    return (size_t)(c->e - c->p) >= n && memcmp(c->p, s, n) == 0;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static void skip_blanks(xml_cur* c) {
    while (c->p < c->e && is_blank(*c->p)) ++c->p;
}

// Moves past the first `end` at or after the cursor; false when there is none.
static bool skip_past(xml_cur* c, const char* end) {
    size_t n = strlen(end);
    for (const char* q = c->p; (size_t)(c->e - q) >= n; ++q)
        if (memcmp(q, end, n) == 0) {
            c->p = q + n;
            return true;
        }
    return false;
}

// Blanks, comments and processing instructions between elements. False on one left open.
static bool skip_misc(xml_cur* c) {
    for (;;) {
        skip_blanks(c);
        if (at(c, "<!--")) {
            c->p += 4;
            if (!skip_past(c, "-->")) return false;
        } else if (at(c, "<?")) {
            c->p += 2;
            if (!skip_past(c, "?>")) return false;
        } else {
            return true;
        }
    }
}

static bool name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

static bool name_byte(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

static bool read_name(xml_cur* c, const char** s, size_t* n) {
    if (c->p == c->e || !name_start((unsigned char)*c->p)) return false;
    *s = c->p;
    while (c->p < c->e && name_byte((unsigned char)*c->p)) ++c->p;
    *n = (size_t)(c->p - *s);
    return true;
}

// A start tag at the cursor, its attributes checked for form and kept for lookups.
static bool start_tag(xml_cur* c, xml_tag* t) {
    if (!at(c, "<")) return false;
    ++c->p;
    if (!read_name(c, &t->name, &t->n)) return false;
    // A prefix and a local name, neither empty, at most one ':' between them.
    const char* colon = static_cast<const char*>(memchr(t->name, ':', t->n));
    t->local = colon ? (size_t)(colon - t->name) + 1 : 0;
    if (colon && (colon == t->name || t->local == t->n ||
                  memchr(colon + 1, ':', t->n - t->local) ||
                  !name_start((unsigned char)t->name[t->local])))
        return false;
    t->attrs = c->p;
    for (;;) {
        const char* before = c->p;
        skip_blanks(c);
        if (at(c, "/>") || at(c, ">")) {
            t->attrs_end = c->p;
            t->empty = *c->p == '/';
            c->p += t->empty ? 2 : 1;
            return true;
        }
        const char* an;
        size_t ann;
        if (c->p == before || !read_name(c, &an, &ann)) return false;  // blanks before each
        skip_blanks(c);
        if (!at(c, "=")) return false;
        ++c->p;
        skip_blanks(c);
        if (c->p == c->e || (*c->p != '"' && *c->p != '\'')) return false;
        char q = *c->p++;
        const char* close = static_cast<const char*>(memchr(c->p, q, (size_t)(c->e - c->p)));
        if (!close || memchr(c->p, '<', (size_t)(close - c->p))) return false;
        c->p = close + 1;
    }
}

static bool local_is(const xml_tag* t, const char* want) {
    size_t n = t->n - t->local;
    return n == strlen(want) && memcmp(t->name + t->local, want, n) == 0;
}

// The end tag of t at the cursor.
static bool end_tag(xml_cur* c, const xml_tag* t) {
    if (!at(c, "</")) return false;
    c->p += 2;
    if ((size_t)(c->e - c->p) < t->n || memcmp(c->p, t->name, t->n) != 0) return false;
    c->p += t->n;
    skip_blanks(c);
    if (!at(c, ">")) return false;
    ++c->p;
    return true;
}

// The value of the attribute called name on t, undecoded (a namespace needs no decoding to
// be compared with the form every client writes). False when t has none.
static bool attr_of(const xml_tag* t, const char* name, const char** v, size_t* vn) {
    xml_cur c = {t->attrs, t->attrs_end};
    size_t want = strlen(name);
    for (;;) {
        skip_blanks(&c);
        const char* an;
        size_t ann;
        if (!read_name(&c, &an, &ann)) return false;
        skip_blanks(&c);
        ++c.p;  // '=': the form was checked when the tag was read
        skip_blanks(&c);
        char q = *c.p++;
        const char* close = static_cast<const char*>(memchr(c.p, q, (size_t)(c.e - c.p)));
        if (ann == want && memcmp(an, name, want) == 0) {
            *v = c.p;
            *vn = (size_t)(close - c.p);
            return true;
        }
        c.p = close + 1;
    }
}

// Everything of an element whose start tag t was read, nested ones included, up to and past
// its end tag. depth bounds the nesting.
static bool skip_element(xml_cur* c, const xml_tag* t, int depth) {
    if (t->empty) return true;
    if (depth > SOAP_XML_NEST_MAX) return false;
    for (;;) {
        const char* lt = static_cast<const char*>(memchr(c->p, '<', (size_t)(c->e - c->p)));
        if (!lt) return false;
        c->p = lt;
        if (at(c, "</")) return end_tag(c, t);
        if (at(c, "<!--")) {
            c->p += 4;
            if (!skip_past(c, "-->")) return false;
        } else if (at(c, "<![CDATA[")) {
            c->p += 9;
            if (!skip_past(c, "]]>")) return false;
        } else if (at(c, "<?")) {
            c->p += 2;
            if (!skip_past(c, "?>")) return false;
        } else {
            xml_tag inner;
            if (!start_tag(c, &inner) || !skip_element(c, &inner, depth + 1)) return false;
        }
    }
}

// Appends code point cp as UTF-8 to out's text; false when there is no room.
static bool put_utf8(soap_call* out, unsigned cp) {
    char u[4];
    size_t k;
    if (cp < 0x80) { u[0] = (char)cp; k = 1; }
    else if (cp < 0x800) {
        u[0] = (char)(0xC0 | cp >> 6); u[1] = (char)(0x80 | (cp & 0x3F)); k = 2;
    }
    else if (cp < 0x10000) {
        u[0] = (char)(0xE0 | cp >> 12); u[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        u[2] = (char)(0x80 | (cp & 0x3F)); k = 3;
    } else {
        u[0] = (char)(0xF0 | cp >> 18); u[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        u[2] = (char)(0x80 | ((cp >> 6) & 0x3F)); u[3] = (char)(0x80 | (cp & 0x3F)); k = 4;
    }
    if (out->used + k >= sizeof out->text) return false;
    memcpy(out->text + out->used, u, k);
    out->used += k;
    return true;
}

// The reference at the cursor ('&'): one of the five entities, or a character reference to a
// character XML allows.
static bool put_reference(xml_cur* c, soap_call* out) {
    const char* semi = static_cast<const char*>(memchr(c->p, ';', (size_t)(c->e - c->p)));
    if (!semi || semi - c->p > 10) return false;
    const char* r = c->p + 1;
    size_t rn = (size_t)(semi - r);
    unsigned cp = 0;
    static const struct { const char* name; char ch; } NAMED[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool found = false;
    for (const auto& x : NAMED)
        if (rn == strlen(x.name) && memcmp(r, x.name, rn) == 0) {
            cp = (unsigned char)x.ch;
            found = true;
        }
    if (!found) {
        if (rn < 2 || r[0] != '#') return false;
        bool hex = r[1] == 'x';
        size_t i = hex ? 2 : 1;
        if (i == rn) return false;
        for (; i < rn; ++i) {
            char d = r[i];
            int v = (d >= '0' && d <= '9') ? d - '0'
                    : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
            if (v < 0) return false;
            cp = cp * (hex ? 16 : 10) + (unsigned)v;
            if (cp > 0x10FFFF) return false;
        }
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed) return false;
    }
    c->p = semi + 1;
    return put_utf8(out, cp);
}

// The text of an argument up to its end tag's "</", decoded into out's text and terminated.
static bool read_text(xml_cur* c, soap_call* out) {
    while (c->p < c->e) {
        unsigned char ch = (unsigned char)*c->p;
        if (ch == '<') {
            if (at(c, "</")) {
                if (out->used >= sizeof out->text) return false;
                out->text[out->used++] = 0;
                return true;
            }
            if (at(c, "<!--")) {
                c->p += 4;
                if (!skip_past(c, "-->")) return false;
                continue;
            }
            if (!at(c, "<![CDATA[")) return false;  // an element inside an argument
            c->p += 9;
            const char* from = c->p;
            if (!skip_past(c, "]]>")) return false;
            size_t k = (size_t)(c->p - 3 - from);
            for (size_t i = 0; i < k; ++i) {
                unsigned char b = (unsigned char)from[i];
                if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
            }
            if (out->used + k >= sizeof out->text) return false;
            memcpy(out->text + out->used, from, k);
            out->used += k;
            continue;
        }
        if (ch == '&') {
            if (!put_reference(c, out)) return false;
            continue;
        }
        if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') return false;
        if (out->used + 1 >= sizeof out->text) return false;
        out->text[out->used++] = (char)ch;
        ++c->p;
    }
    return false;
}

// The namespace the prefix of t's name is bound to, looked up on t and the elements around it
// (innermost first), into out (outn bytes): "" when it is unbound or does not fit.
static void namespace_of(const xml_tag* t, const xml_tag* const* around, int na, char* out,
                         size_t outn) {
    char attr[SOAP_NAME_MAX_BYTES + 8] = "xmlns";
    size_t plen = t->local ? t->local - 1 : 0;
    if (plen) {
        if (plen > SOAP_NAME_MAX_BYTES) plen = SOAP_NAME_MAX_BYTES;
        attr[5] = ':';
        memcpy(attr + 6, t->name, plen);
        attr[6 + plen] = 0;
    }
    out[0] = 0;
    const char* v;
    size_t vn;
    bool found = attr_of(t, attr, &v, &vn);
    for (int i = 0; !found && i < na; ++i) found = attr_of(around[i], attr, &v, &vn);
    if (found && vn < outn) {
        memcpy(out, v, vn);
        out[vn] = 0;
    }
}

int soap_parse(const char* body, size_t n, soap_call* out) {
    out->action[0] = 0;
    out->service[0] = 0;
    out->nargs = 0;
    out->used = 0;
    if (!body || n > SOAP_BODY_MAX_BYTES) return SOAP_BAD_XML;
    xml_cur c = {body, body + n};
    if (at(&c, "\xEF\xBB\xBF")) c.p += 3;  // a byte-order mark
    xml_tag env, top, action;
    if (!skip_misc(&c) || !start_tag(&c, &env) || !local_is(&env, "Envelope") || env.empty)
        return SOAP_BAD_XML;
    for (;;) {  // an optional Header, then the Body
        if (!skip_misc(&c) || !start_tag(&c, &top)) return SOAP_BAD_XML;
        if (local_is(&top, "Body")) break;
        if (!local_is(&top, "Header") || !skip_element(&c, &top, 1)) return SOAP_BAD_XML;
    }
    if (top.empty || !skip_misc(&c) || !start_tag(&c, &action)) return SOAP_BAD_XML;
    size_t an = action.n - action.local;
    if (an <= SOAP_NAME_MAX_BYTES) {  // a longer name is no action: the answer says so
        memcpy(out->action, action.name + action.local, an);
        out->action[an] = 0;
    }
    const xml_tag* const around[] = {&top, &env};
    namespace_of(&action, around, 2, out->service, sizeof out->service);
    bool bad_args = false;
    while (!action.empty) {
        if (!skip_misc(&c)) return SOAP_BAD_XML;
        if (at(&c, "</")) {
            if (!end_tag(&c, &action)) return SOAP_BAD_XML;
            break;
        }
        xml_tag a;
        if (!start_tag(&c, &a)) return SOAP_BAD_XML;
        size_t start = out->used;
        if (a.empty) {
            if (out->used >= sizeof out->text) return SOAP_BAD_XML;
            out->text[out->used++] = 0;
        } else if (!read_text(&c, out) || !end_tag(&c, &a)) {
            return SOAP_BAD_XML;
        }
        size_t nn = a.n - a.local;
        if (nn > SOAP_NAME_MAX_BYTES || out->nargs == SOAP_ARGS_MAX) {
            bad_args = true;
            continue;
        }
        soap_arg* x = &out->arg[out->nargs];
        memcpy(x->name, a.name + a.local, nn);
        x->name[nn] = 0;
        if (soap_arg_value(out, x->name)) bad_args = true;  // named twice
        x->value = out->text + start;
        out->nargs += 1;
    }
    if (!skip_misc(&c) || !end_tag(&c, &top) || !skip_misc(&c) || !end_tag(&c, &env) ||
        !skip_misc(&c) || c.p != c.e)
        return SOAP_BAD_XML;
    return bad_args ? SOAP_BAD_ARGS : 0;
}

const char* soap_arg_value(const soap_call* c, const char* name) {
    for (int i = 0; i < c->nargs; ++i)
        if (strcmp(c->arg[i].name, name) == 0) return c->arg[i].value;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// The tree

enum media_kind { MEDIA_NONE, MEDIA_VIDEO, MEDIA_AUDIO, MEDIA_IMAGE };

static media_kind media_of(const char* name, const char** mime) {
    const char* m = mime_of(name);
    if (mime) *mime = m;
    if (strncmp(m, "video/", 6) == 0) return MEDIA_VIDEO;
    if (strncmp(m, "audio/", 6) == 0) return MEDIA_AUDIO;
    if (strncmp(m, "image/", 6) == 0) return MEDIA_IMAGE;
    return MEDIA_NONE;
}

static const char* class_of(media_kind k) {
    switch (k) {
    case MEDIA_VIDEO: return "object.item.videoItem";
    case MEDIA_AUDIO: return "object.item.audioItem.musicTrack";
    default: return "object.item.imageItem.photo";
    }
}

// An object ID taken apart: the root of roots, or a root's name and a path inside it.
struct object_ref {
    bool top;
    char root[ROOTNAME_BYTES];
    char rel[REL_BYTES];
};

// Percent-decodes s[0, n) into out (outn bytes); false for a bad escape, no room, or a NUL.
static bool decode_part(const char* s, size_t n, char* out, size_t outn) {
    char tmp[OBJECT_ID_MAX_BYTES + 1];
    if (n >= sizeof tmp) return false;
    memcpy(tmp, s, n);
    tmp[n] = 0;
    size_t len = 0;
    return url_decode(tmp, out, outn, 0, &len) == 0 && strlen(out) == len;
}

// "0", or "0/" and a root's name and path, each segment non-empty. False for any other form.
static bool object_parse(const char* id, object_ref* o) {
    o->top = false;
    o->root[0] = 0;
    o->rel[0] = 0;
    if (!id) return false;
    size_t n = strlen(id);
    if (n > OBJECT_ID_MAX_BYTES) return false;
    if (strcmp(id, "0") == 0) {
        o->top = true;
        return true;
    }
    if (strncmp(id, "0/", 2) != 0) return false;
    const char* s = id + 2;
    const char* slash = strchr(s, '/');
    size_t rn = slash ? (size_t)(slash - s) : strlen(s);
    if (rn == 0 || !decode_part(s, rn, o->root, sizeof o->root)) return false;
    if (!slash) return true;
    const char* rel = slash + 1;
    size_t reln = strlen(rel);
    if (reln == 0 || rel[0] == '/' || rel[reln - 1] == '/' || strstr(rel, "//")) return false;
    return decode_part(rel, reln, o->rel, sizeof o->rel);
}

// The canonical ID of the object at rel inside root ("" for the root itself).
static void put_id(sbuf* b, const char* root, const char* rel) {
    sb_puts(b, "0/");
    sb_url_encode(b, root);
    if (rel && *rel) {
        sb_putc(b, '/');
        put_path_encoded(b, rel);
    }
}

// The ID of the parent of the object whose canonical ID is id[0, n).
static void put_parent_id(sbuf* b, const char* id, size_t n) {
    const char* last = nullptr;
    for (size_t i = 0; i < n; ++i)
        if (id[i] == '/') last = id + i;
    if (!last) sb_puts(b, "-1");
    else sb_putn(b, id, (size_t)(last - id));
}

static void didl_head(sbuf* b) {
    sb_puts(b, "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
               "xmlns:sec=\"http://www.sec.co.kr/\">");
}

static void didl_tail(sbuf* b) { sb_puts(b, "</DIDL-Lite>"); }

// One container: id and parent already canonical; count the children when known (-1 not).
static void put_container(sbuf* b, const char* id, const char* parent, const char* title,
                          int count) {
    sb_puts(b, "<container id=\"");
    sb_xml(b, id);
    sb_puts(b, "\" parentID=\"");
    sb_xml(b, parent);
    sb_puts(b, "\" restricted=\"1\" searchable=\"0\"");
    if (count >= 0) sb_printf(b, " childCount=\"%d\"", count);
    sb_puts(b, "><dc:title>");
    sb_xml(b, title);
    sb_puts(b, "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
}

// A subtitle offered with a video: its address and its type.
struct subtitle {
    const char* type;  // "srt" or "vtt"
    sbuf url;
};

// One item. url: the file's address, whole; subs: the subtitles beside it (nsubs of them).
static void put_item(sbuf* b, const char* id, const char* parent, const char* title,
                     long long size, const char* url, const subtitle* subs, int nsubs) {
    const char* mime = nullptr;
    media_kind k = media_of(title, &mime);
    sb_puts(b, "<item id=\"");
    sb_xml(b, id);
    sb_puts(b, "\" parentID=\"");
    sb_xml(b, parent);
    sb_puts(b, "\" restricted=\"1\"><dc:title>");
    sb_xml(b, title);
    sb_printf(b, "</dc:title><upnp:class>%s</upnp:class>", class_of(k));
    sb_printf(b, "<res size=\"%lld\" protocolInfo=\"http-get:*:%s:" UPNP_DLNA_FEATURES "\">", size,
              mime);
    sb_xml(b, url);
    sb_puts(b, "</res>");
    for (int i = 0; i < nsubs; ++i) {
        sb_printf(b, "<res protocolInfo=\"http-get:*:text/%s:*\">", subs[i].type);
        sb_xml(b, sb_str(&subs[i].url));
        sb_puts(b, "</res>");
    }
    if (nsubs > 0) {  // the caption element some TVs read instead of a second res
        sb_printf(b, "<sec:CaptionInfoEx sec:type=\"%s\">", subs[0].type);
        sb_xml(b, sb_str(&subs[0].url));
        sb_puts(b, "</sec:CaptionInfoEx>");
    }
    sb_puts(b, "</item>");
}

// The address of the file at rel inside root.
static void put_url(sbuf* b, const char* base, const char* root, const char* rel) {
    sb_puts(b, base);
    sb_putc(b, '/');
    sb_url_encode(b, root);
    sb_putc(b, '/');
    put_path_encoded(b, rel);
}

// The subtitle names looked for beside a video, in the order they are offered.
static const struct { const char* ext; const char* type; } SUB_EXTS[] = {
    {".srt", "srt"}, {".SRT", "srt"}, {".vtt", "vtt"}, {".VTT", "vtt"}};
#define SUBS_MAX 4

// The name of the subtitle beside video `name` with extension ext into out; false when the
// name has no extension or the result does not fit.
static bool subtitle_name(const char* name, const char* ext, char* out, size_t outn) {
    const char* dot = strrchr(name, '.');
    if (!dot || dot == name) return false;
    size_t stem = (size_t)(dot - name), en = strlen(ext);
    if (stem + en >= outn) return false;
    memcpy(out, name, stem);
    memcpy(out + stem, ext, en + 1);
    return true;
}

// 1 when the listing holds a file called name: the files follow the folders, in strcmp order.
static bool listing_has_file(const dir_listing* l, const char* name) {
    int lo = 0, hi = l->n;
    while (lo < hi) {  // the first file
        int mid = lo + (hi - lo) / 2;
        if (l->ent[mid].is_dir) lo = mid + 1;
        else hi = mid;
    }
    hi = l->n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(l->ent[mid].name, name);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

// The subtitles beside the video at dir_rel/name inside root: those the listing holds when
// one is given, else those that resolve. Returns how many went into subs.
static int find_subtitles(const dir_listing* l, const char* base, const char* root,
                          const char* dir_rel, const char* name, subtitle* subs) {
    int n = 0;
    for (const auto& x : SUB_EXTS) {
        char sub[LIST_NAME_MAX_BYTES + 8];
        if (!subtitle_name(name, x.ext, sub, sizeof sub)) continue;
        sbuf rel;
        sb_init(&rel);
        if (*dir_rel) {
            sb_puts(&rel, dir_rel);
            sb_putc(&rel, '/');
        }
        sb_puts(&rel, sub);
        bool there;
        if (l) {
            there = listing_has_file(l, sub);
        } else {
            char fs[FS_PATH_BYTES];
            resolved r;
            there = !rel.failed && resolve_request(root, sb_str(&rel), fs, sizeof fs, &r, 0) == 0 &&
                    !r.is_dir;
        }
        if (there && n < SUBS_MAX) {
            subs[n].type = x.type;
            sb_init(&subs[n].url);
            put_url(&subs[n].url, base, root, sb_str(&rel));
            ++n;
        }
        sb_free(&rel);
    }
    return n;
}

static void free_subtitles(subtitle* subs, int n) {
    for (int i = 0; i < n; ++i) sb_free(&subs[i].url);
}

// The window [start, end) of total children that a page from start of count shows.
static void browse_window(int total, long long start, long long count, int* from, int* to) {
    long long take = count <= 0 || count > BROWSE_MAX_ITEMS ? BROWSE_MAX_ITEMS : count;
    long long s = start < 0 ? 0 : start > total ? total : start;
    long long e = s + take > total ? total : s + take;
    *from = (int)s;
    *to = (int)e;
}

// A root as the root of roots shows it, copied out of the registry.
struct root_row {
    char name[ROOT_NAME_MAX_BYTES + 1];
    char served[SERVED_NAME_BYTES];  // a file root's one name; "" for a folder root
};

struct root_copy {
    root_row* rows;
    int n, cap;
};

static int copy_root(const tovls_root* r, void* user) {
    root_copy* c = static_cast<root_copy*>(user);
    if (c->n >= c->cap) return 1;
    root_row* x = &c->rows[c->n];
    snprintf(x->name, sizeof x->name, "%s", r->name);
    x->served[0] = 0;
    if (r->is_file) {
        root_key_of(r->path, x->served, sizeof x->served);
        if (media_of(x->served, nullptr) == MEDIA_NONE) return 0;  // not shown
    }
    c->n += 1;
    return 0;
}

// The roots shown under "0", copied so that no disk is read under the registry's lock: 0, or
// -1 when memory is short. c->rows is freed by the caller.
static int copy_roots(root_copy* c) {
    c->n = 0;
    c->cap = roots_count();
    c->rows = nullptr;
    if (c->cap == 0) return 0;
    c->rows = static_cast<root_row*>(malloc((size_t)c->cap * sizeof(root_row)));
    if (!c->rows) return -1;
    roots_each(copy_root, c);
    return 0;
}

// A file root as an item under "0": 0, or -1 when it cannot be examined now.
static int put_file_root(sbuf* b, const root_row* x, const upnp_ctx* ctx) {
    char fs[FS_PATH_BYTES];
    resolved r;
    if (resolve_request(x->name, x->served, fs, sizeof fs, &r, 0) != 0 || r.is_dir) return -1;
    sbuf id, url;
    sb_init(&id);
    sb_init(&url);
    put_id(&id, x->name, "");
    put_url(&url, ctx->base, x->name, x->served);
    put_item(b, sb_str(&id), "0", x->served, r.size, sb_str(&url), nullptr, 0);
    if (id.failed || url.failed) b->failed = 1;
    sb_free(&id);
    sb_free(&url);
    return 0;
}

static int browse_top(sbuf* b, int children, long long start, long long count,
                      const upnp_ctx* ctx, int* returned, int* total) {
    root_copy c;
    if (copy_roots(&c) != 0) {
        b->failed = 1;
        return 0;
    }
    if (!children) {
        put_container(b, "0", "-1", ctx->name, c.n);
        *returned = 1;
        *total = 1;
        free(c.rows);
        return 0;
    }
    int from, to;
    browse_window(c.n, start, count, &from, &to);
    *total = c.n;
    for (int i = from; i < to; ++i) {
        const root_row* x = &c.rows[i];
        if (x->served[0]) {
            if (put_file_root(b, x, ctx) != 0) continue;
        } else {
            sbuf id;
            sb_init(&id);
            put_id(&id, x->name, "");
            put_container(b, sb_str(&id), "0", x->name, -1);
            if (id.failed) b->failed = 1;
            sb_free(&id);
        }
        *returned += 1;
    }
    free(c.rows);
    return 0;
}

// A folder, or a file of a media type, whose name a path may hold: one with a control byte or
// a backslash could never be resolved again, so it is no object.
static bool listed_child(const dir_entry* e) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(e->name); *p; ++p)
        if (*p < 0x20 || *p == '\\') return false;
    return e->is_dir || media_of(e->name, nullptr) != MEDIA_NONE;
}

// The children of the folder at fs (rel inside root, canonical ID id).
static int browse_folder(sbuf* b, const char* fs, const char* root, const char* rel,
                         const char* id, long long start, long long count, const upnp_ctx* ctx,
                         int* returned, int* total) {
    dir_listing l;
    int rc = dir_open(fs, 1, &l);
    if (rc == TOVLS_ENOMEM) b->failed = 1;
    if (rc != 0) return rc == TOVLS_ENOMEM ? 0 : 701;
    int shown = 0;
    for (int i = 0; i < l.n; ++i) shown += listed_child(&l.ent[i]);
    int from, to;
    browse_window(shown, start, count, &from, &to);
    *total = shown;
    sbuf child_id, child_rel, url;
    sb_init(&child_id);
    sb_init(&child_rel);
    sb_init(&url);
    for (int i = 0, q = 0; i < l.n && q < to; ++i) {
        const dir_entry* e = &l.ent[i];
        if (!listed_child(e)) continue;
        if (q++ < from) continue;
        long long size = 0;
        // One that vanished or cannot be examined since the names were read is left out of
        // its page; the indexes stay positions in the names.
        if (dir_examine(&l, i, &size, nullptr) != 0) continue;
        sb_free(&child_id);
        sb_free(&child_rel);
        sb_puts(&child_id, id);
        sb_putc(&child_id, '/');
        sb_url_encode(&child_id, e->name);
        if (*rel) {
            sb_puts(&child_rel, rel);
            sb_putc(&child_rel, '/');
        }
        sb_puts(&child_rel, e->name);
        if (e->is_dir) {
            put_container(b, sb_str(&child_id), id, e->name, -1);
        } else {
            subtitle subs[SUBS_MAX];
            int ns = 0;
            if (media_of(e->name, nullptr) == MEDIA_VIDEO)
                ns = find_subtitles(&l, ctx->base, root, rel, e->name, subs);
            sb_free(&url);
            put_url(&url, ctx->base, root, sb_str(&child_rel));
            put_item(b, sb_str(&child_id), id, e->name, size, sb_str(&url), subs, ns);
            for (int k = 0; k < ns; ++k) b->failed |= subs[k].url.failed;
            free_subtitles(subs, ns);
        }
        if (child_id.failed || child_rel.failed || url.failed) b->failed = 1;
        *returned += 1;
    }
    sb_free(&child_id);
    sb_free(&child_rel);
    sb_free(&url);
    dir_close(&l);
    return 0;
}

// The children the folder at fs shows, for its own metadata; -1 when it cannot be read.
static int count_children(const char* fs, sbuf* b) {
    dir_listing l;
    int rc = dir_open(fs, 1, &l);
    if (rc == TOVLS_ENOMEM) b->failed = 1;
    if (rc != 0) return -1;
    int shown = 0;
    for (int i = 0; i < l.n; ++i) shown += listed_child(&l.ent[i]);
    dir_close(&l);
    return shown;
}

// A root's object or one inside it: o resolved as a request for /ROOT/REL is.
static int browse_in_root(sbuf* b, const object_ref* o, int children, long long start,
                          long long count, const upnp_ctx* ctx, int* returned, int* total) {
    char root_path[ROOT_COPY_BYTES];
    int is_file = 0;
    if (roots_find(o->root, root_path, sizeof root_path, &is_file) != 0) return 701;
    char served[SERVED_NAME_BYTES] = "";
    const char* rel = o->rel;
    if (is_file) {  // "0/NAME" is the file root's one item
        if (*o->rel) return 701;
        root_key_of(root_path, served, sizeof served);
        rel = served;
    }
    char fs[FS_PATH_BYTES];
    resolved r;
    if (resolve_request(o->root, rel, fs, sizeof fs, &r, 0) != 0) return 701;
    sbuf id, parent;
    sb_init(&id);
    sb_init(&parent);
    put_id(&id, o->root, o->rel);
    put_parent_id(&parent, id.s ? id.s : "", id.n);
    const char* last = strrchr(rel, '/');
    const char* title = *o->rel ? (last ? last + 1 : rel) : is_file ? served : o->root;
    int rc = 0;
    if (r.is_dir && children) {
        rc = browse_folder(b, fs, o->root, o->rel, sb_str(&id), start, count, ctx, returned,
                           total);
    } else if (r.is_dir) {
        put_container(b, sb_str(&id), sb_str(&parent), title, count_children(fs, b));
        *returned = *total = 1;
    } else if (media_of(title, nullptr) == MEDIA_NONE) {
        rc = 701;  // other files are no objects
    } else if (children) {
        rc = 710;
    } else {
        subtitle subs[SUBS_MAX];
        int ns = 0;
        if (!is_file && media_of(title, nullptr) == MEDIA_VIDEO) {
            char dir_rel[REL_BYTES] = "";
            if (last) {
                memcpy(dir_rel, rel, (size_t)(last - rel));
                dir_rel[last - rel] = 0;
            }
            ns = find_subtitles(nullptr, ctx->base, o->root, dir_rel, title, subs);
        }
        sbuf url;
        sb_init(&url);
        put_url(&url, ctx->base, o->root, rel);
        put_item(b, sb_str(&id), sb_str(&parent), title, r.size, sb_str(&url), subs, ns);
        for (int k = 0; k < ns; ++k) b->failed |= subs[k].url.failed;
        if (url.failed) b->failed = 1;
        sb_free(&url);
        free_subtitles(subs, ns);
        *returned = *total = 1;
    }
    if (id.failed || parent.failed) b->failed = 1;
    sb_free(&id);
    sb_free(&parent);
    return rc;
}

int upnp_browse(sbuf* didl, const char* object_id, int children, long long start,
                long long count, const upnp_ctx* ctx, int* returned, int* total) {
    *returned = 0;
    *total = 0;
    object_ref o;
    if (!object_parse(object_id, &o)) return 701;
    sbuf_scope body;
    int rc = o.top ? browse_top(&body.b, children, start, count, ctx, returned, total)
                   : browse_in_root(&body.b, &o, children, start, count, ctx, returned, total);
    if (rc != 0) {
        *returned = *total = 0;
        return rc;
    }
    didl_head(didl);
    sb_putn(didl, body.b.s ? body.b.s : "", body.b.n);
    didl_tail(didl);
    if (body.b.failed) didl->failed = 1;
    return 0;
}

// v without the blanks around it: *n bytes from the returned start.
static const char* trimmed(const char* v, size_t* n) {
    while (*v == ' ' || *v == '\t') ++v;
    size_t k = strlen(v);
    while (k > 0 && (v[k - 1] == ' ' || v[k - 1] == '\t')) --k;
    *n = k;
    return v;
}

int upnp_stream_lines(sbuf* b, const char* name, const char* get_features,
                      const char* transfer_mode) {
    size_t n = 0;
    const char* v = get_features ? trimmed(get_features, &n) : nullptr;
    if (v && n == 1 && v[0] == '1' && media_of(name, nullptr) != MEDIA_NONE)
        sb_puts(b, "contentFeatures.dlna.org: " UPNP_DLNA_FEATURES "\r\n");
    static const char* const MODES[] = {"Streaming", "Interactive", "Background"};
    v = transfer_mode ? trimmed(transfer_mode, &n) : nullptr;
    for (const char* m : MODES)
        if (v && str_ieq_n(v, n, m)) sb_printf(b, "transferMode.dlna.org: %s\r\n", m);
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

static int put_fault(sbuf* b, int code) {
    const char* why = code == 401   ? "Invalid Action"
                      : code == 402 ? "Invalid Args"
                      : code == 701 ? "No such object"
                      : code == 706 ? "No such connection"
                      : code == 710 ? "No such container"
                                    : "Action Failed";
    sb_free(b);
    envelope_head(b);
    sb_printf(b, "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                 "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                 "<errorCode>%d</errorCode><errorDescription>%s</errorDescription></UPnPError>"
                 "</detail></s:Fault>", code, why);
    envelope_tail(b);
    return 500;
}

// The start of an action's answer: the envelope and <u:ACTIONResponse xmlns:u=SERVICE>.
static void answer_head(sbuf* b, const char* action, const char* service) {
    envelope_head(b);
    sb_printf(b, "<u:%sResponse xmlns:u=\"%s\">", action, service);
}

static int answer_tail(sbuf* b, const char* action) {
    sb_printf(b, "</u:%sResponse>", action);
    envelope_tail(b);
    return 200;
}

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

static int do_browse(sbuf* out, const soap_call* c, const char* service, const upnp_ctx* ctx) {
    const char* id = soap_arg_value(c, "ObjectID");
    const char* flag = soap_arg_value(c, "BrowseFlag");
    long long start = 0, count = 0;
    if (!id || !flag || !read_ui4(soap_arg_value(c, "StartingIndex"), &start) ||
        !read_ui4(soap_arg_value(c, "RequestedCount"), &count))
        return put_fault(out, 402);
    int children;
    if (strcmp(flag, "BrowseDirectChildren") == 0) children = 1;
    else if (strcmp(flag, "BrowseMetadata") == 0) children = 0;
    else return put_fault(out, 402);
    // Filter and SortCriteria are taken as given: every property is sent, in listing order.
    sbuf_scope didl;
    int returned = 0, total = 0;
    int rc = upnp_browse(&didl.b, id, children, start, count, ctx, &returned, &total);
    if (rc != 0) return put_fault(out, rc);
    if (didl.b.failed) out->failed = 1;
    answer_head(out, "Browse", service);
    put_out_arg(out, "Result", sb_str(&didl.b));
    put_out_num(out, "NumberReturned", returned);
    put_out_num(out, "TotalMatches", total);
    put_out_num(out, "UpdateID", ctx->update_id);
    return answer_tail(out, "Browse");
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
        if (dup || media_of(name, nullptr) == MEDIA_NONE) continue;
        if (ns) sb_putc(b, ',');
        seen[ns++] = mime;
        sb_printf(b, "http-get:*:%s:" UPNP_DLNA_FEATURES, mime);
    }
}

static int cds_action(sbuf* out, const soap_call* c, const char* service, const upnp_ctx* ctx) {
    const char* a = c->action;
    if (strcmp(a, "Browse") == 0) return do_browse(out, c, service, ctx);
    answer_head(out, a, service);
    if (strcmp(a, "GetSearchCapabilities") == 0) put_out_arg(out, "SearchCaps", "");
    else if (strcmp(a, "GetSortCapabilities") == 0) put_out_arg(out, "SortCaps", "");
    else if (strcmp(a, "GetSystemUpdateID") == 0) put_out_num(out, "Id", ctx->update_id);
    else return put_fault(out, 401);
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
        if (!id) return put_fault(out, 402);
        if (strcmp(id, "0") != 0) return put_fault(out, 706);  // the one connection there is
        answer_head(out, a, service);
        sb_puts(out, "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo>"
                     "</ProtocolInfo><PeerConnectionManager></PeerConnectionManager>"
                     "<PeerConnectionID>-1</PeerConnectionID><Direction>Output</Direction>"
                     "<Status>OK</Status>");
        return answer_tail(out, a);
    }
    return put_fault(out, 401);
}

// 1 when the SOAPACTION value names service and action: "SERVICE#ACTION", quoted or not.
static bool soapaction_matches(const char* v, const char* service, const char* action) {
    size_t n = strlen(v);
    if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
        ++v;
        n -= 2;
    }
    size_t sn = strlen(service), an = strlen(action);
    return n == sn + 1 + an && memcmp(v, service, sn) == 0 && v[sn] == '#' &&
           memcmp(v + sn + 1, action, an) == 0;
}

int upnp_control(sbuf* out, upnp_service service, const char* soapaction, const char* body,
                 size_t n, const upnp_ctx* ctx) {
    soap_call* c = static_cast<soap_call*>(malloc(sizeof(soap_call)));
    if (!c) {
        out->failed = 1;
        return 500;
    }
    const char* urn =
        service == UPNP_CDS ? SSDP_URN_CONTENT_DIRECTORY : SSDP_URN_CONNECTION_MANAGER;
    int rc = soap_parse(body, n, c);
    int status;
    if (rc == SOAP_BAD_XML) status = 400;
    else if (rc == SOAP_BAD_ARGS) status = put_fault(out, 402);
    else if (!c->action[0] || strcmp(c->service, urn) != 0 ||
             (soapaction && !soapaction_matches(soapaction, urn, c->action)))
        status = put_fault(out, 401);
    else if (service == UPNP_CDS) status = cds_action(out, c, urn, ctx);
    else status = cms_action(out, c, urn);
    free(c);
    return status;
}
