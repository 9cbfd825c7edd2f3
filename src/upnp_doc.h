// upnp_doc: the media server's documents: the device description (UPnP Device Architecture
// 1.0), the descriptions of its services (ContentDirectory:1, ConnectionManager:1 and the
// media receivers' registrar) and its two icons. Pure functions over buffers and constant text.
#ifndef TOVLS_UPNP_DOC_H
#define TOVLS_UPNP_DOC_H

#include "text.h"
#include <cstddef>

// The service through which Windows Media Player and the Xbox ask whether they may browse.
#define UPNP_URN_REGISTRAR "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"

#define UPNP_ICON_SMALL_PX 48
#define UPNP_ICON_LARGE_PX 120

// The device description: a MediaServer:1 with its three services, named name (UTF-8, escaped
// here), identified by uuid (36 characters), with the two icons. Its addresses are paths; base
// ("http://ADDRESS:PORT", the address the description was asked at) becomes its URLBase, for
// the clients that resolve them against nothing else (NULL: none). 0, or -1 once b has failed.
int upnp_device_xml(sbuf* b, const char* name, const char* uuid, const char* base);
// The service descriptions: constant text, its length into *n.
const char* upnp_cds_xml(size_t* n);
const char* upnp_cms_xml(size_t* n);
const char* upnp_registrar_xml(size_t* n);
// The PNG of the icon of px pixels (UPNP_ICON_SMALL_PX or UPNP_ICON_LARGE_PX) and its length;
// NULL for any other size.
const unsigned char* upnp_icon(int px, size_t* n);

#endif  // TOVLS_UPNP_DOC_H
