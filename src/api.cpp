// api: every exported tovls_ function. Each clears the calling thread's error state, calls
// the module that does the work and hands back its result; the text results live in the
// static buffers here, so the host never frees what it receives. Nothing calls into this file.
#include "../include/tovls.h"
#include "config.h"
#include "error.h"
#include "http_range.h"
#include "listing.h"
#include "mime.h"
#include "resolve.h"
#include "roots.h"
#include "server.h"
#include "text.h"
#include "watch.h"
#include <cstring>

#define PAGE_MAX_BYTES 16777216    // a listing page delivered whole, terminator not counted
#define SMALL_BYTES 2048
#define HREF_SEGMENT_MAX_BYTES 1099
#define ROOTS_JSON_BYTES 393216
#define ROOTS_JSON_SOFT_LIMIT 393120  // no further root starts past this length

static char s_out[ROOTS_JSON_BYTES];
static char s_html[PAGE_MAX_BYTES + 1];
static char s_json[PAGE_MAX_BYTES + 1];
static char s_small[SMALL_BYTES];
static const char EMPTY_TEXT[] = "";

// Resolves the folder of a listing export into fs_path (FS_PATH_BYTES); 0, or -1 with the
// failure recorded.
static int listing_folder(const char* rootname, const char* relpath, char* fs_path) {
    int is_dir = 0;
    int rc = resolve_request(rootname, relpath, fs_path, FS_PATH_BYTES, &is_dir, nullptr,
                             nullptr);
    if (rc != 0) {
        int code = rc == 404 ? TOVLS_ENOENT : rc == 400 ? TOVLS_EINVAL : rc;
        set_error(code, "resolve: %d", rc);
        return -1;
    }
    if (!is_dir) {
        set_error(TOVLS_ENOENT, "not a folder (a file root has no listing)");
        return -1;
    }
    return 0;
}

// Resolves and reads the folder for a listing export; 0 with the entries, or -1 with the
// failure recorded.
static int listing_entries(const char* rootname, const char* relpath, tovls_dent** e, int* n,
                           int* truncated) {
    char fs_path[FS_PATH_BYTES];
    if (listing_folder(rootname, relpath, fs_path) != 0) return -1;
    if (list_dir(fs_path, e, n, truncated) != 0) {
        set_error(TOVLS_ENOENT, "list failed");
        return -1;
    }
    return 0;
}

// Copies a finished page into its result buffer and releases the builder. A page that lost
// pieces to a refused allocation is not delivered: the buffer keeps its previous text.
static const char* deliver_page(sbuf* b, char* dst) {
    const char* out = EMPTY_TEXT;
    if (b->failed) {
        set_error(TOVLS_ENOMEM, "out of memory");
    } else if (b->n > PAGE_MAX_BYTES) {
        set_error(TOVLS_EFULL, "page too large");
    } else {
        memcpy(dst, sb_str(b), b->n + 1);
        out = dst;
    }
    sb_free(b);
    return out;
}

// ---------------------------------------------------------------------------------------
// Configuration and lifecycle

extern "C" TOVLS_API int tovls_config(const char* key, const char* value) {
    set_ok();
    return config_set(key, value);
}

extern "C" TOVLS_API const char* tovls_version(void) {
    set_ok();
    return "1.0.0";
}

extern "C" TOVLS_API int tovls_start(void) {
    set_ok();
    return srv_start();
}

extern "C" TOVLS_API void tovls_stop(void) {
    set_ok();
    srv_stop();
}

extern "C" TOVLS_API int tovls_is_running(void) {
    set_ok();
    return srv_running();
}

extern "C" TOVLS_API int tovls_port(void) {
    set_ok();
    return srv_port();
}

// ---------------------------------------------------------------------------------------
// Roots and changes

extern "C" TOVLS_API int tovls_add_root(const char* name, const char* path) {
    set_ok();
    int rc = roots_add(roots_get(), name, path);
    if (rc != 0) return rc;
    poll_changes_once();
    set_ok();  // the add succeeded whatever the watcher's pass met on its way
    return 0;
}

extern "C" TOVLS_API int tovls_remove_root(const char* name) {
    set_ok();
    return roots_remove(roots_get(), name);
}

extern "C" TOVLS_API int tovls_root_count(void) {
    set_ok();
    return roots_count();
}

extern "C" TOVLS_API const char* tovls_roots_json(void) {
    set_ok();
    roots_json(s_out, sizeof s_out, ROOTS_JSON_SOFT_LIMIT);
    return s_out;
}

extern "C" TOVLS_API void tovls_poll_changes(void) {
    set_ok();
    poll_changes_once();
}

extern "C" TOVLS_API int tovls_on_change(tovls_change_cb cb, void* user) {
    set_ok();
    return watch_set_callback(cb, user);
}

// ---------------------------------------------------------------------------------------
// Listing, link and media-type exports

// One listing page of a folder inside a root, HTML or one JSON window, into its result buffer.
static const char* listing_page(const char* rootname, const char* relpath, bool json, int offset,
                                int limit, char* out) {
    sbuf b;
    sb_init(&b);
    if (json) {  // a page costs what it shows
        char fs_path[FS_PATH_BYTES];
        if (listing_folder(rootname, relpath, fs_path) != 0) return EMPTY_TEXT;
        if (render_json_page(&b, fs_path, offset, limit) != 0) {
            set_error(TOVLS_ENOENT, "list failed");
            return EMPTY_TEXT;
        }
        return deliver_page(&b, out);
    }
    tovls_dent* e = nullptr;
    int n = 0;
    int truncated = 0;
    if (listing_entries(rootname, relpath, &e, &n, &truncated) != 0) return EMPTY_TEXT;
    render_html(&b, rootname, relpath, e, n, truncated);
    free_dents(e, n);
    return deliver_page(&b, out);
}

extern "C" TOVLS_API const char* tovls_listing_html(const char* rootname, const char* relpath) {
    set_ok();
    return listing_page(rootname, relpath, false, 0, 0, s_html);
}

extern "C" TOVLS_API const char* tovls_listing_json(const char* rootname, const char* relpath,
                                                    int offset, int limit) {
    set_ok();
    return listing_page(rootname, relpath, true, offset, limit, s_json);
}

extern "C" TOVLS_API int tovls_safe_rel(const char* relpath) {
    set_ok();
    return path_is_safe(relpath);
}

extern "C" TOVLS_API const char* tovls_mime_for(const char* name) {
    set_ok();
    mime_lookup(name, s_small, sizeof s_small);
    return s_small;
}

extern "C" TOVLS_API const char* tovls_href_for(const char* rootname, const char* relpath,
                                                int is_dir) {
    set_ok();
    sbuf b;
    sb_init(&b);
    sb_putc(&b, '/');
    sb_url_encode(&b, rootname ? rootname : "");
    if (relpath && *relpath) {
        char seg[HREF_SEGMENT_MAX_BYTES + 1];
        for (const char* p = relpath;;) {
            const char* slash = strchr(p, '/');
            size_t len = slash ? (size_t)(slash - p) : strlen(p);
            if (len > HREF_SEGMENT_MAX_BYTES) len = HREF_SEGMENT_MAX_BYTES;
            memcpy(seg, p, len);
            seg[len] = 0;
            sb_putc(&b, '/');
            sb_url_encode(&b, seg);
            if (!slash) break;
            if (!slash[1]) {  // a trailing '/' carries over into the link
                sb_putc(&b, '/');
                break;
            }
            p = slash + 1;
        }
    }
    if (is_dir && (b.n == 0 || b.s[b.n - 1] != '/')) sb_putc(&b, '/');
    const char* out = EMPTY_TEXT;
    if (b.failed) {
        set_error(TOVLS_ENOMEM, "out of memory");  // a link cut short would lead somewhere else
    } else if (b.n < SMALL_BYTES) {
        memcpy(s_small, sb_str(&b), b.n + 1);
        out = s_small;
    }
    sb_free(&b);
    return out;
}

extern "C" TOVLS_API int tovls_parse_range(const char* hdr, long long size, long long* a,
                                           long long* b, int* partial) {
    set_ok();
    return range_parse(hdr, size, a, b, partial);
}

// ---------------------------------------------------------------------------------------
// Error state

extern "C" TOVLS_API int tovls_last_code(void) { return t_code_get(); }
extern "C" TOVLS_API const char* tovls_last_error(void) { return t_err_get(); }
