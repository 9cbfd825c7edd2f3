/* tovls: an embeddable, read-only HTTP file server with a C interface.
 * The host registers named roots, sets string keys and starts the server; failures leave a
 * code and message for tovls_last_code/_error.
 *
 * Threads. Every export may be called from any thread. While the server runs the library has
 * one listener thread and `threads` worker threads of its own; they never call into the host.
 * Each worker serves the connections it owns in turn and never waits on one client; signals the
 * host delivers to these threads change nothing a client sees.
 * The change callback runs only on a host thread: the one inside tovls_poll_changes or
 * tovls_add_root, with no library lock held, so it may call any export.
 *
 * Text results are never NULL and never freed by the host. Each thread has a buffer of its own
 * for each of tovls_listing_html, tovls_listing_json, tovls_roots_json, tovls_href_for and
 * tovls_urls, made on its first call and released when the thread ends (a host thread too): a
 * result stays valid until the same thread calls the same export again, whatever other threads
 * call meanwhile, and a call that fails leaves it as it was. A buffer that cannot be made gives "" with
 * TOVLS_ENOMEM. tovls_last_error's text is the thread's own as well and changes with the
 * thread's next call of another export. tovls_mime_for and tovls_version return constant text,
 * valid as long as the library is loaded.
 *
 * Waits. tovls_stop closes every connection and joins every server thread (well under a
 * second, also with thousands of connections open);
 * tovls_poll_changes, tovls_add_root and the listing exports read the disk, and time grows
 * with the folders; keep these off a UI thread. tovls_config of thumb_dir opens a folder. The
 * others touch memory only. */
#ifndef TOVLS_H
#define TOVLS_H

#if defined(_WIN32)
#define TOVLS_API
#else
#define TOVLS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define TOVLS_OK 0
#define TOVLS_EINVAL (-1)   /* missing or malformed argument, refused setting, name in use */
#define TOVLS_EBUSY (-2)    /* server running, or a start or stop in progress */
#define TOVLS_ESOCKET (-3)  /* socket, bind or listen failed (message carries errno) */
#define TOVLS_ENOENT (-4)   /* no such root, path, folder or file */
#define TOVLS_ENOMEM (-5)   /* memory exhausted, or server threads failed to start */
#define TOVLS_EFULL (-6)    /* 4096 roots, or a listing page over 16 MiB */
#define TOVLS_EUNSAFE (-7)  /* relative path unsafe or leaving its root */

/* Called on the polling host thread with no library lock held; name is valid only during the
 * call, relpath is always "". */
typedef void (*tovls_change_cb)(const char* name, const char* relpath, void* user);

/* Errors: the calling thread's state after its last export call. */
TOVLS_API int tovls_last_code(void);           /* 0 after success, else the failure code */
TOVLS_API const char* tovls_last_error(void);  /* "" after success; this thread's own text */

/* Configuration: keys bind_ip, port, threads, max_connections, server_name, require_key,
 * server_key, allowed_hosts, cors_origin, upnp, device_uuid, listing_memory_mib,
 * facts_memory_mib, thumb_dir, keep_roots. Number keys
 * take decimal digits only (no sign, no blanks); anything else is refused with -1, a message
 * naming the key, and the setting unchanged. NULL or "" restores a default.
 * bind_ip (default 127.0.0.1) lists up to 8 entries by commas: IPv4 addresses dotted without
 * leading zeros, IPv6 addresses without brackets (a link-local one with its interface,
 * fe80::1%wlan0), or lan: every address of every interface that is up in the loopback, private
 * (10/8, 172.16/12, 192.168/16), link-local (169.254/16, fe80::/10) and unique-local (fc00::/7)
 * ranges, never a public or carrier-grade (100.64/10) one, read again at least every 2 s while
 * the server runs, with a listener opened for an address that appears and closed for one that
 * goes. 0.0.0.0 and :: are refused (the message names lan). Every address shares one port.
 * server_name (default "tovls") is the name a TV lists the server by: 1..64 bytes of UTF-8.
 * upnp (0|1, default 0) turns on the media server TVs find by themselves; tovls_start refuses
 * upnp 1 with require_key 1 (a TV cannot send the key). While it runs with upnp 1 it is
 * announced and answers searches on UDP port 1900 on every IPv4 address it serves but loopback
 * (shared with other services of the device); upnp 0 opens no UDP socket. On Android the host
 * holds a WifiManager.MulticastLock meanwhile. device_uuid (8-4-4-4-12 hex digits;
 * "" by default) is the identity a TV remembers; unset, it is derived from server_name and the
 * configured port, the same at every start.
 * max_connections (default 1024, 1..65536) bounds the connections open at once; with every
 * place taken, the connection idle longest (between requests, or connected without a byte) is
 * closed to admit a new one, and only when all are in the middle of a request is the new one
 * answered 503 "busy" and closed. At start the soft descriptor limit of the process is raised
 * toward its hard limit when the cap needs it, two descriptors a connection (its socket and a
 * file) and 128 more, and the cap lowered to what the limit allows. A file or folder that
 * cannot be opened for lack of descriptors or memory is answered 503 "busy" with
 * Retry-After: 1, never 404.
 * listing_memory_mib (default 64, 1..4096) bounds what the HTML listings being sent hold
 * together (concurrent listings of one folder share its names and entries); past it a new
 * listing is answered 503 "busy" with Retry-After: 1.
 * facts_memory_mib (default 16, 1..1024) bounds what the facts of tovls_put_facts hold.
 * keep_roots (0|1, default 0): with 1 tovls_stop leaves the roots registered (and the host's
 * facts of them), holding none of their folders open while stopped, and the next tovls_start
 * opens them again by their paths and serves them; with 0 a stop empties the registry.
 * thumb_dir (default "": none) is the folder of the host's thumbnails, resolved and opened
 * when set (refused with -1 when it names no folder, -5 for lack of descriptors): set it
 * again after the folder was moved or made anew. Nothing else outside the roots is ever served.
 * allowed_hosts (default empty) lists, comma-separated, the host names besides IP literals (an
 * IPv4 one dotted as bind_ip is) and localhost that requests may carry in their Host header; a request naming any other host is
 * answered 403 "forbidden host" and closed, so a web page whose name is pointed at this address
 * cannot read the roots through a visitor's browser. An HTTP/1.0 request without Host is
 * served; HTTP/1.1 without Host, or with two Host lines, gets 400.
 * require_key 1 with server_key (up to 127 bytes; an empty key admits no one) asks every
 * request for the key, compared in constant time, in any of four forms: the header
 * "Authorization: Bearer KEY", the header "Authorization: Basic" with any user name and the
 * key as the password (for players given http://user:KEY@host/ addresses), the query
 * parameter key (percent-encoded: ?key=...), or the cookie tovls_key. An answer to a request whose key parameter was right sets that cookie
 * (the key percent-encoded; HttpOnly, SameSite=Strict, Path=/), so a browser given one link
 * with the key walks the listings through their plain links. The key appears in no page or
 * message; the cookie is the one place it is sent back.
 * cors_origin (default empty: no cross-origin headers, OPTIONS answered 405) lets pages of one
 * other origin read the answers, for a web player served elsewhere: "*" for any page, or one
 * origin exactly as a browser sends it, "http://192.168.1.5:8080" (http or https, lowercase
 * host, a port only when not the scheme's own, no path). Every answer then carries
 * Access-Control-Allow-Origin and Access-Control-Expose-Headers (Content-Length, Content-Range,
 * Accept-Ranges, ETag), and a preflight OPTIONS gets 204 allowing GET and HEAD with the Range
 * and Authorization headers. */
TOVLS_API int tovls_config(const char* key, const char* value); /* 0 stored, -1 refused */
TOVLS_API const char* tovls_version(void);                 /* such as "1.0.0", constant */

/* Server lifecycle. */
TOVLS_API int tovls_start(void);      /* 0 running; -1, -2, -3 or -5 and the server stays stopped */
TOVLS_API void tovls_stop(void);      /* joins every thread and empties the root registry */
TOVLS_API int tovls_is_running(void); /* 1 or 0 */
TOVLS_API int tovls_port(void);       /* the bound port while running, else 0 */
/* The addresses served now as a JSON array, "[]" while stopped, each with its URL, e.g.
 * [{"url":"http://192.168.1.20:3321/","address":"192.168.1.20","interface":"wlan0",
 * "family":4}]: private IPv4 first, then unique-local IPv6, then link-local (an IPv6 one with
 * its zone, "%25wlan0" in the URL), loopback last. Valid until this thread's next tovls_urls.
 * When the list changes (a start, a stop, an address lan opened or closed), the next
 * tovls_poll_changes (or tovls_add_root, which polls once) calls the change callback once with
 * name "" (no root has that name) and relpath "urls", after any root it reports. */
TOVLS_API const char* tovls_urls(void);

/* Roots: a folder or file under a name of 1..128 bytes of UTF-8 in any script, without '/', '\'
 * or control characters, not starting with '.' and not "api" (any case); links carry it
 * percent-encoded, requests are compared with it byte for byte once decoded. A folder root is
 * its path: when the folder is renamed away and another made in its place, or deleted and made
 * again, the server serves the folder the path names now (within 100 ms), and nothing while
 * there is none. */
TOVLS_API int tovls_add_root(const char* name, const char* path); /* 0, -1, -4, -5 or -6 */
TOVLS_API int tovls_remove_root(const char* name);                /* 0, -1 or -4 */
TOVLS_API int tovls_root_count(void);                             /* 0..4096 */
/* [{"name","path","kind"}...]; valid until this thread's next tovls_roots_json. "" with -5
 * when no buffer can be had. */
TOVLS_API const char* tovls_roots_json(void);

/* Host-side content: the same pages the server sends, without HTTP. A page stays valid until
 * this thread's next call of the same export (the HTML and the JSON page are kept apart). ""
 * on failure: -4 no such root, path or folder (a file root has none); -7 in a folder root, a
 * path tovls_safe_rel refuses or one whose link leads out of the root; -5; -6 a page over
 * 16 MiB. tovls_listing_html gives the page of the folder's address with its trailing slash
 * (/root/relpath/): a "../" row first when relpath names a folder below the root's top, and no
 * <base> element, which the server adds only to the page of the address without the slash. */
TOVLS_API const char* tovls_listing_html(const char* rootname, const char* relpath);
TOVLS_API const char* tovls_listing_json(const char* rootname, const char* relpath,
                                         int offset, int limit);
/* "/root/seg%20ment", "" when over 2047 bytes; valid until this thread's next tovls_href_for. */
TOVLS_API const char* tovls_href_for(const char* rootname, const char* relpath, int is_dir);
/* By extension; never fails; constant text, so two calls may share one expression. */
TOVLS_API const char* tovls_mime_for(const char* name);
TOVLS_API int tovls_safe_rel(const char* relpath);       /* 0 usable, else 400 or 404 */

/* Facts the host knows of its files (from Android's MediaStore, say), for the listings and the
 * media server to show. Each record names a file by its path in the root and carries the size
 * and modification time the facts were taken at: a file whose size or time (to the second) no
 * longer matches has none of them. Numbers of 0 or less and strings NULL or "" are unknown;
 * strings are UTF-8 (text that is not is left out), title, artist and album kept up to 255
 * bytes, genre 127, date 31, each cut at a character. thumb names a JPEG or PNG image the host
 * made in the folder the thumb_dir setting names (no '/', not starting with '.'), served only
 * from there, below its descriptor, and only when its bytes are such an image. */
typedef struct tovls_facts {
    const char* path;       /* in the root, as tovls_safe_rel takes it */
    long long size;         /* bytes, when the facts were taken; >= 0 */
    long long mtime;        /* seconds since 1970 UTC, when the facts were taken */
    long long duration_ms;  /* milliseconds */
    int width, height;      /* pixels: a video's or a photo's */
    long long bitrate;      /* bits a second */
    int sample_rate;        /* Hz */
    int channels;
    int track;              /* the track number on its album */
    const char* title;
    const char* artist;
    const char* album;
    const char* genre;
    const char* date;       /* such as "2024" or "2024-05-17" */
    const char* thumb;      /* a file name in thumb_dir */
} tovls_facts;

/* Stores facts[0, n) for the root named root, each replacing what was kept for its path. The
 * whole batch is checked first and nothing is stored when a record is wrong: -1 for root NULL,
 * facts NULL with n > 0, n < 0, a path NULL or a size below 0; -7 for a path tovls_safe_rel
 * refuses or one that starts or ends with '/' or holds "//"; -4 when no root has that name. Then the records are stored a few dozen at a time,
 * so the server's threads never wait long for the lock: -5 when memory ran out, with the
 * records before the failing one stored. Past facts_memory_mib (a setting, 16 MiB by
 * default, 1..1024) the facts stored first are dropped first, a path stored again counting as
 * new. A record holds its text and 104 bytes, in the allocator's steps of 16, and the table
 * 8 to 16 bytes a record: 100,000 facts whose path and title take a dozen bytes each hold
 * 13.8 MB. Removing a root (or tovls_stop, which empties the registry) drops its facts. */
TOVLS_API int tovls_put_facts(const char* root, const tovls_facts* facts, int n);
/* Drops the facts of path in root, or with path NULL every fact of the root: 0, or -1 for
 * root NULL. Nothing kept is no failure. */
TOVLS_API int tovls_remove_facts(const char* root, const char* path);

/* Changes: one poll reports at most one root whose top level changed since the last poll. */
TOVLS_API void tovls_poll_changes(void);
TOVLS_API int tovls_on_change(tovls_change_cb cb, void* user); /* 1 for a callback, 0 for NULL */
/* The host tells of a change it learnt of (MediaStore's or the Storage Access Framework's
 * notices, say): at path (a file or folder relative to the root) or, with path NULL, anywhere
 * in the root. What the listings keep of the folders it touches is let go, so the next listing
 * reads them again, and the media server's SystemUpdateID grows and its event subscribers are
 * told; the change callback is not called. The library sees changes by itself where the
 * system reports them (inotify on Linux, at most 256 folders of the roots, breadth first,
 * and the folders made in them since); Android's shared storage often reports nothing, and this call
 * or tovls_poll_changes covers what it does not. Memory only, no disk: 0; -1 for root NULL or
 * a malformed path, -7 for a path with "." or ".." segments, -4 when no root has that name. */
TOVLS_API int tovls_notify_change(const char* root, const char* path);

/* One Range value against size bytes: 1 none given, 0 satisfiable [*a, *b], -1 malformed,
 * 416 not satisfiable. Any output pointer may be NULL. */
TOVLS_API int tovls_parse_range(const char* hdr, long long size, long long* a, long long* b,
                                int* partial);

#ifdef __cplusplus
}
#endif
#endif /* TOVLS_H */
