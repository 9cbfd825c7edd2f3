// upnp_doc: the device description, written for the server's name, UUID and address, and the
// constant service descriptions and icons. Leans on ssdp for the type names the description
// shares with the notices and text for the builder and XML escaping.
#include "upnp_doc.h"
#include "ssdp.h"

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
// The explicit bound is the length that upnp_icon hands out through sizeof, so it must equal the
// number of bytes in the table. If the initializer is shorter than the bound, C++ fills the rest
// with zeros and they would be served as part of the image; if it is longer, the code does not
// compile. Change the bound together with the bytes.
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
    "<service><serviceType>" UPNP_URN_REGISTRAR "</serviceType>"
    "<serviceId>urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar</serviceId>"
    "<SCPDURL>/upnp/registrar.xml</SCPDURL><controlURL>/upnp/control/registrar</controlURL>"
    "<eventSubURL>/upnp/event/registrar</eventSubURL></service>\n"
    "</serviceList>\n";

// Appends the document to b strictly from top to bottom, mixing constant markup with escaped
// values. No append is checked on its own: b->failed is read once, at the end, so after -1 the
// text in b may be incomplete. Of the pointers passed in, only base is tested for NULL here. The
// icon and service addresses are written as paths, and upnp_route.cpp matches requests against its
// own table of them, so a path has to change in both places.
int upnp_device_xml(sbuf* b, const char* name, const char* uuid, const char* base) {
    // An XML declaration is only allowed at the very start of a document, so b has to be empty on
    // entry. The dlna prefix is bound on the root element because X_DLNADOC uses it further down;
    // without the binding, a namespace-aware parser would reject the document.
    sb_puts(b, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
               "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">\n"
               "<specVersion><major>1</major><minor>0</minor></specVersion>\n");
    // URLBase is a child of root and comes before device, so it has to be written now. With a NULL
    // base the element is left out altogether, not written empty. answer_device passes NULL when
    // it could not build the address, and the description then goes out with paths alone.
    if (base) {
        sb_puts(b, "<URLBase>");
        // put_base may have taken this text from the request's Host header, so it is escaped like
        // any other value: a bare ampersand or angle bracket would break the document.
        sb_xml(b, base);
        sb_puts(b, "/</URLBase>\n");
    }
    sb_puts(b, "<device>\n");
    sb_printf(b, "<deviceType>%s</deviceType>\n", SSDP_URN_MEDIA_SERVER);
    // The literal stops right after the opening friendlyName tag, so that the name follows with no
    // line break or blank that would become part of it.
    sb_puts(b, "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>\n<friendlyName>");
    sb_xml(b, name);
    // TOVLS_VERSION_TEXT is joined to its neighbours by the compiler, so it must be a string
    // literal, and it goes in unescaped. The literal ends with the "uuid:" prefix of the UDN, so
    // the caller passes the bare UUID; one that already had the prefix would show it twice.
    sb_puts(b, "</friendlyName>\n<manufacturer>tovls</manufacturer>\n"
               "<modelDescription>tovls media server</modelDescription>\n"
               "<modelName>tovls</modelName>\n"
               "<modelNumber>" TOVLS_VERSION_TEXT "</modelNumber>\n<UDN>uuid:");
    sb_xml(b, uuid);
    sb_puts(b, "</UDN>\n<iconList>\n");
    static const int SIZES[] = {UPNP_ICON_SMALL_PX, UPNP_ICON_LARGE_PX};
    // One number fills the width, the height and the file name, so the icons are described as
    // square: 48 gives width 48, height 48 and /upnp/icon-48.png. The routes spell these file
    // names out as literals, so changing a size macro alone would announce an address that no
    // route answers.
    for (int px : SIZES)
        sb_printf(b, "<icon><mimetype>image/png</mimetype><width>%d</width><height>%d</height>"
                     "<depth>24</depth><url>/upnp/icon-%d.png</url></icon>\n", px, px, px);
    sb_puts(b, "</iconList>\n");
    // The service list goes in as it stands, since it is constant markup with nothing to escape.
    // Its SCPDURL and controlURL paths must stay byte for byte the ones in the route table, which
    // compares them with strcmp.
    sb_puts(b, SERVICE_LIST);
    sb_puts(b, "<presentationURL>/</presentationURL>\n</device>\n</root>\n");
    // This single test covers every append above, which relies on the builder keeping its failed
    // mark once it is set.
    return b->failed ? -1 : 0;
}

// Leaves the scpd element open: each document that starts with this head must end with the closing
// scpd tag itself. These macros expand to string literals that the compiler joins, so whole
// documents are put together at compile time and cost nothing per request.
#define SCPD_HEAD \
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" \
    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n" \
    "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
// Both n and v must be string literals, and they are pasted in without escaping. v has to name a
// variable declared in the same document's serviceStateTable; nothing checks this when the code is
// built. The arguments appear in the order the macros are written, and the actions below list
// their inputs before their outputs.
#define ARG_IN(n, v) \
    "<argument><name>" n "</name><direction>in</direction>" \
    "<relatedStateVariable>" v "</relatedStateVariable></argument>"
// Differs from ARG_IN only in the direction. Several arguments may point at one variable, since it
// serves as their type: NumberReturned and TotalMatches both use A_ARG_TYPE_Count, declared once
// as ui4.
#define ARG_OUT(n, v) \
    "<argument><name>" n "</name><direction>out</direction>" \
    "<relatedStateVariable>" v "</relatedStateVariable></argument>"
// Declares a variable that sends no events and has no list of allowed values. A variable that
// needs either is written out in full in the tables below, as SystemUpdateID is for its events and
// A_ARG_TYPE_BrowseFlag for its two values.
#define VAR(n, t) \
    "<stateVariable sendEvents=\"no\"><name>" n "</name><dataType>" t \
    "</dataType></stateVariable>\n"

// Browse and Search share their argument types: Search's ContainerID uses A_ARG_TYPE_ObjectID just
// as Browse's ObjectID does, so a change to that variable affects both actions. ContainerUpdateIDs
// and TransferIDs are not used by any action here; they are declared as evented variables only.
// When adding an action, declare each new related variable in the table as well.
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
    "<action><name>Search</name><argumentList>"
    ARG_IN("ContainerID", "A_ARG_TYPE_ObjectID")
    ARG_IN("SearchCriteria", "A_ARG_TYPE_SearchCriteria") ARG_IN("Filter", "A_ARG_TYPE_Filter")
    ARG_IN("StartingIndex", "A_ARG_TYPE_Index") ARG_IN("RequestedCount", "A_ARG_TYPE_Count")
    ARG_IN("SortCriteria", "A_ARG_TYPE_SortCriteria")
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
    VAR("A_ARG_TYPE_SearchCriteria", "string")
    VAR("A_ARG_TYPE_Index", "ui4") VAR("A_ARG_TYPE_Count", "ui4")
    VAR("A_ARG_TYPE_UpdateID", "ui4") VAR("SearchCapabilities", "string")
    VAR("SortCapabilities", "string")
    "<stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType>"
    "</stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>ContainerUpdateIDs</name><dataType>string"
    "</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>TransferIDs</name><dataType>string"
    "</dataType></stateVariable>\n"
    "</serviceStateTable>\n</scpd>\n";

// GetCurrentConnectionInfo takes one input and returns seven outputs, and PeerConnectionID reuses
// the type of the ConnectionID passed in. The three id types are i4, so they can carry negative
// values, unlike the ui4 counts of the content directory. Five variables are written out in full:
// three because they send events, two because they list their allowed values.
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

// The registrar's actions, each a constant answer (upnp says which): its update counts are
// declared for the clients that read them, and never change.
static const char REGISTRAR_XML[] =
    SCPD_HEAD
    "<actionList>\n"
    "<action><name>IsAuthorized</name><argumentList>"
    ARG_IN("DeviceID", "A_ARG_TYPE_DeviceID") ARG_OUT("Result", "A_ARG_TYPE_Result")
    "</argumentList></action>\n"
    "<action><name>IsValidated</name><argumentList>"
    ARG_IN("DeviceID", "A_ARG_TYPE_DeviceID") ARG_OUT("Result", "A_ARG_TYPE_Result")
    "</argumentList></action>\n"
    "<action><name>RegisterDevice</name><argumentList>"
    ARG_IN("RegistrationReqMsg", "A_ARG_TYPE_RegistrationReqMsg")
    ARG_OUT("RegistrationRespMsg", "A_ARG_TYPE_RegistrationRespMsg")
    "</argumentList></action>\n"
    "</actionList>\n<serviceStateTable>\n"
    VAR("A_ARG_TYPE_DeviceID", "string") VAR("A_ARG_TYPE_RegistrationReqMsg", "bin.base64")
    VAR("A_ARG_TYPE_RegistrationRespMsg", "bin.base64") VAR("A_ARG_TYPE_Result", "int")
    "<stateVariable sendEvents=\"yes\"><name>AuthorizationDeniedUpdateID</name>"
    "<dataType>ui4</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>AuthorizationGrantedUpdateID</name>"
    "<dataType>ui4</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>ValidationRevokedUpdateID</name>"
    "<dataType>ui4</dataType></stateVariable>\n"
    "<stateVariable sendEvents=\"yes\"><name>ValidationSucceededUpdateID</name>"
    "<dataType>ui4</dataType></stateVariable>\n"
    "</serviceStateTable>\n</scpd>\n";

// The length comes from sizeof at compile time, less one for the literal's terminator: an array
// made from "abc" has size 4 and length 3. This holds only while CDS_XML is an array; as a
// pointer, sizeof would give the pointer's size. The text has static storage, so the caller may
// keep the pointer and must not free it. n is written unconditionally and must not be NULL.
const char* upnp_cds_xml(size_t* n) {
    *n = sizeof CDS_XML - 1;
    return CDS_XML;
}

// Follows the same rules as upnp_cds_xml: n must not be NULL, the length leaves out the
// terminator, and the text lasts as long as the program.
const char* upnp_cms_xml(size_t* n) {
    *n = sizeof CMS_XML - 1;
    return CMS_XML;
}

// Follows the same rules as upnp_cds_xml. The route passes this pointer and length straight to the
// answer, so the length must match the text exactly.
const char* upnp_registrar_xml(size_t* n) {
    *n = sizeof REGISTRAR_XML - 1;
    return REGISTRAR_XML;
}

// Sizes match exactly, with no nearest choice: 47 or 64 finds nothing. Here sizeof is used without
// taking one off, because the tables are raw bytes with no terminator. The images contain zero
// bytes, so a caller must go by *n and never by strlen, even after casting to const char* as
// upnp_route does.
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
    // *n is set on this path too, so a caller that looks only at the length sees an empty image
    // and not a stale value. upnp_route asks only for the two known sizes and does not get here.
    return nullptr;
}
