// api: every exported tovls_ function. Each clears the calling thread's error state, calls
// the module that does the work and hands back its result. Text results live in buffers of the
// calling thread, one per export, made on its first call and released when the thread ends, so
// the host never frees what it receives and no thread overwrites another's. Nothing calls into
// this file.
#include "../include/tovls.h"
#include "bounds.h"
#include "config.h"
#include "error.h"
#include "facts.h"
#include "http_range.h"
#include "lan.h"
#include "listing.h"
#include "listing_json.h"
#include "mime.h"
#include "plat.h"
#include "node.h"
#include "resolve.h"
#include "roots.h"
#include "server.h"
#include "text.h"
#include "watch.h"
#include <atomic>
#include <cstdlib>
#include <cstring>

static const char EMPTY_TEXT[] = "";

// ---------------------------------------------------------------------------------------
// Per-thread result buffers

struct text_buf {
    char* s;     // heap block holding the last result; NULL until the first
    size_t cap;  // its size
};

// One thread's result buffers, one per export that builds its text.
struct thread_texts {
    text_buf html, json, roots, href, urls;
};

static plat_once_t s_texts_once = PLAT_ONCE_INIT;
static plat_tls s_texts_key;
static int s_texts_key_ok;  // written once, inside the once

static void release_texts(void* p) {
    thread_texts* t = static_cast<thread_texts*>(p);
    free(t->html.s);
    free(t->json.s);
    free(t->roots.s);
    free(t->href.s);
    free(t->urls.s);
    free(t);
}

static void make_texts_key(void) {
    s_texts_key_ok = plat_tls_new(&s_texts_key, release_texts) == 0;
}

// When the library is unloaded, threads that live on no longer call into it at their end; what
// they hold is let go with the process.
__attribute__((destructor)) static void drop_texts_key(void) {
    if (s_texts_key_ok) plat_tls_delete(s_texts_key);
}

// The calling thread's buffers, made on its first text call; NULL with TOVLS_ENOMEM recorded
// when they cannot be.
static thread_texts* my_texts(void) {
    plat_once(&s_texts_once, make_texts_key);
    if (!s_texts_key_ok) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return nullptr;
    }
    thread_texts* t = static_cast<thread_texts*>(plat_tls_get(s_texts_key));
    if (t) return t;
    t = static_cast<thread_texts*>(malloc(sizeof *t));
    if (!t) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return nullptr;
    }
    // Field by field rather than cleared whole: the compiler would fold a clearing into calloc,
    // which the allocation-failure tests do not reach.
    text_buf* all[] = {&t->html, &t->json, &t->roots, &t->href, &t->urls};
    for (text_buf* b : all) {
        b->s = nullptr;
        b->cap = 0;
    }
    if (plat_tls_set(s_texts_key, t) != 0) {
        free(t);
        set_error(TOVLS_ENOMEM, "out of memory");
        return nullptr;
    }
    return t;
}

// Makes room for need bytes (need <= max) in buf, doubling from RESULT_FIRST_BYTES but never
// past max. 0, or -1 with TOVLS_ENOMEM recorded and the buffer's text as it was.
static int buf_reserve(text_buf* buf, size_t need, size_t max) {
    if (need <= buf->cap) return 0;
    size_t cap = buf->cap ? buf->cap : RESULT_FIRST_BYTES;
    while (cap < need) cap *= 2;
    if (cap > max) cap = max;
    char* p = static_cast<char*>(realloc(buf->s, cap));
    if (!p) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return -1;
    }
    buf->s = p;
    buf->cap = cap;
    return 0;
}

// Copies text (n bytes and its terminator, n < max) into buf: the buffer, or "" when it could
// not grow.
static const char* buf_put(text_buf* buf, const char* text, size_t n, size_t max) {
    if (buf_reserve(buf, n + 1, max) != 0) return EMPTY_TEXT;
    memcpy(buf->s, text, n + 1);
    return buf->s;
}

// The generation of the address list last reported to the callback.
static std::atomic<unsigned> s_urls_reported{0};

// One change poll over the roots, then, when the addresses served changed since the last poll
// reported them, the callback once more with the name "" and relpath "urls".
static void poll_all(void) {
    poll_changes_once();
    unsigned g = srv_addresses_gen();
    if (s_urls_reported.exchange(g) != g) watch_report("", "urls");
}

// Opens the folder of a listing export as a handle; 0, or -1 with the failure recorded and
// nothing held.
static int listing_folder(const char* rootname, const char* relpath, node* dir) {
    int rc = node_open(nullptr, rootname, relpath, dir);
    if (rc != 0) {
        // A path the verdict refuses, or one whose link leads out of the root, is reported in
        // the resolution's words; any other failure reads as not found.
        if (rc == TOVLS_EUNSAFE) set_error(TOVLS_EUNSAFE, "%s", dir->why);
        else if (rc == TOVLS_ENOENT) set_error(TOVLS_ENOENT, "resolve: 404");
        else if (rc == NODE_UNREADABLE) set_error(TOVLS_ENOENT, "list failed");
        else if (rc == TOVLS_ENOMEM) set_error(TOVLS_ENOMEM, "out of memory");
        else set_error(TOVLS_EINVAL, "resolve: -1");
        return -1;
    }
    if (dir->kind != NODE_DIR) {
        node_close(dir);
        set_error(TOVLS_ENOENT, "not a folder (a file root has no listing)");
        return -1;
    }
    return 0;
}

// Copies a finished page into its result buffer and releases the builder. A page that lost
// pieces to a refused allocation is not delivered: the buffer keeps its previous text.
static const char* deliver_page(sbuf* b, text_buf* dst) {
    const char* out = EMPTY_TEXT;
    if (b->failed) {
        set_error(TOVLS_ENOMEM, "out of memory");
    } else if (b->n > PAGE_MAX_BYTES) {
        set_error(TOVLS_EFULL, "page too large");
    } else {
        out = buf_put(dst, sb_str(b), b->n, PAGE_MAX_BYTES + 1);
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
    return TOVLS_VERSION_TEXT;  // the build's project version
}

extern "C" TOVLS_API int tovls_start(void) {
    set_ok();
    return srv_start();
}

extern "C" TOVLS_API void tovls_stop(void) {
    set_ok();
    const int keep = cfg_keep_roots();
    srv_stop(keep);
    if (!keep) facts_clear();  // the registry is empty: no root is left for them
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
    poll_all();
    set_ok();  // the add succeeded whatever the watcher's pass met on its way
    return 0;
}

extern "C" TOVLS_API int tovls_remove_root(const char* name) {
    set_ok();
    int rc = roots_remove(roots_get(), name);
    if (rc == 0) facts_remove(name, nullptr);
    return rc;
}

extern "C" TOVLS_API int tovls_root_count(void) {
    set_ok();
    return roots_count();
}

// Adds to *(size_t*)user the most one root's object can take in the roots text: its path
// escaped at six bytes a byte at worst, its name at two (a '"'; a name holds no control byte).
static int add_root_bound(const tovls_root* r, void* user) {
    *static_cast<size_t*>(user) += ROOT_JSON_FIXED_BYTES + 2 * strlen(r->name) + 6 * strlen(r->path);
    return 0;
}

extern "C" TOVLS_API const char* tovls_roots_json(void) {
    set_ok();
    thread_texts* t = my_texts();
    if (!t) return EMPTY_TEXT;
    // The room is measured and the text written under one hold of the registry, so no root is
    // left out for want of room that the full-size buffer would have had.
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    size_t need = 3;  // '[', ']' and the terminator
    roots_each(add_root_bound, &need);
    if (need > ROOTS_JSON_BYTES) need = ROOTS_JSON_BYTES;
    if (buf_reserve(&t->roots, need, ROOTS_JSON_BYTES) != 0) return EMPTY_TEXT;
    roots_json(t->roots.s, t->roots.cap, ROOTS_JSON_SOFT_BYTES);
    return t->roots.s;
}

extern "C" TOVLS_API void tovls_poll_changes(void) {
    set_ok();
    poll_all();
}

extern "C" TOVLS_API int tovls_notify_change(const char* root, const char* path) {
    set_ok();
    if (!root) {
        set_error(TOVLS_EINVAL, "root required");
        return TOVLS_EINVAL;
    }
    int rc = watch_notify(root, path);
    if (rc == TOVLS_ENOENT) set_error(rc, "no root named %s", root);
    else if (rc != 0) set_error(rc, rc == TOVLS_EUNSAFE ? "unsafe path" : "malformed path");
    return rc;
}

extern "C" TOVLS_API const char* tovls_urls(void) {
    set_ok();
    thread_texts* t = my_texts();
    if (!t) return EMPTY_TEXT;
    served_addr a[LISTENERS_MAX];
    int port = 0;
    int n = srv_addresses(a, LISTENERS_MAX, &port);
    sbuf_scope b;
    if (lan_urls_json(&b.b, a, n, port) != 0) {
        set_error(TOVLS_ENOMEM, "out of memory");
        return EMPTY_TEXT;
    }
    return buf_put(&t->urls, b.b.s, b.b.n, URLS_JSON_BYTES);
}

extern "C" TOVLS_API int tovls_on_change(tovls_change_cb cb, void* user) {
    set_ok();
    return watch_set_callback(cb, user);
}

// ---------------------------------------------------------------------------------------
// Facts the host gives

// 1 when rel is a path the facts may be kept under: the verdict takes it, and it neither
// starts nor ends with '/' nor holds "//", so it is the one form a file of the root is named by.
static bool facts_path_ok(const char* rel) {
    if (path_is_safe(rel) != 0) return false;
    size_t n = strlen(rel);
    return n == 0 || (rel[0] != '/' && rel[n - 1] != '/' && !strstr(rel, "//"));
}

extern "C" TOVLS_API int tovls_put_facts(const char* root, const tovls_facts* facts, int n) {
    set_ok();
    if (!root || n < 0 || (!facts && n > 0)) {
        set_error(TOVLS_EINVAL, "%s", !root ? "root required" : n < 0 ? "count below 0"
                                                                    : "records required");
        return TOVLS_EINVAL;
    }
    // The whole batch is checked before anything is stored.
    for (int i = 0; i < n; ++i) {
        if (!facts[i].path || facts[i].size < 0) {
            set_error(TOVLS_EINVAL, "record %d: %s", i,
                      !facts[i].path ? "path required" : "size below 0");
            return TOVLS_EINVAL;
        }
        if (!facts_path_ok(facts[i].path)) {
            char q[QUOTED_BYTES];
            quote_value(facts[i].path, q, sizeof q);
            set_error(TOVLS_EUNSAFE, "record %d: path %s is not a path in a root", i, q);
            return TOVLS_EUNSAFE;
        }
    }
    int rc = facts_put(root, facts, n);
    if (rc == TOVLS_ENOENT) set_error(TOVLS_ENOENT, "no root named %s", root);
    else if (rc != 0) set_error(TOVLS_ENOMEM, "out of memory");
    return rc;
}

extern "C" TOVLS_API int tovls_remove_facts(const char* root, const char* path) {
    set_ok();
    if (!root) {
        set_error(TOVLS_EINVAL, "root required");
        return TOVLS_EINVAL;
    }
    facts_remove(root, path);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Listing, link and media-type exports

// One listing page of a folder inside a root, HTML or one JSON window, into this thread's
// result buffer for that export.
static const char* listing_page(const char* rootname, const char* relpath, bool json, int offset,
                                int limit) {
    thread_texts* t = my_texts();
    if (!t) return EMPTY_TEXT;
    sbuf b;
    sb_init(&b);
    node_scope dir;
    if (listing_folder(rootname, relpath, &dir.n) != 0) return EMPTY_TEXT;
    // A JSON page costs what it shows; the HTML page is that of the slashed address. Both in
    // the order a request without sort gets: names in natural order.
    static const list_query NATURAL = {SORT_NATURAL, 0, nullptr};
    int rc = json ? render_json_page(&b, &dir.n, offset, limit, &NATURAL, rootname, relpath)
                  : render_html_page(&b, &dir.n, rootname, relpath, 0, &NATURAL);
    if (rc != 0) {
        set_error(TOVLS_ENOENT, "list failed");
        return EMPTY_TEXT;
    }
    return deliver_page(&b, json ? &t->json : &t->html);
}

extern "C" TOVLS_API const char* tovls_listing_html(const char* rootname, const char* relpath) {
    set_ok();
    return listing_page(rootname, relpath, false, 0, 0);
}

extern "C" TOVLS_API const char* tovls_listing_json(const char* rootname, const char* relpath,
                                                    int offset, int limit) {
    set_ok();
    return listing_page(rootname, relpath, true, offset, limit);
}

extern "C" TOVLS_API int tovls_safe_rel(const char* relpath) {
    set_ok();
    int rc = path_is_safe(relpath);  // the export answers as HTTP would: 0, 400 or 404
    return rc == 0 ? 0 : rc == TOVLS_EUNSAFE ? 404 : 400;
}

extern "C" TOVLS_API const char* tovls_mime_for(const char* name) {
    set_ok();
    return mime_of(name);  // the table's own constant text: nothing to copy, nothing to fail
}

extern "C" TOVLS_API const char* tovls_href_for(const char* rootname, const char* relpath,
                                                int is_dir) {
    set_ok();
    thread_texts* t = my_texts();
    if (!t) return EMPTY_TEXT;
    sbuf b;
    sb_init(&b);
    sb_putc(&b, '/');
    sb_url_encode(&b, rootname ? rootname : "");
    if (relpath && *relpath) {  // a trailing '/' carries over into the link
        sb_putc(&b, '/');
        sb_url_path(&b, relpath, HREF_SEGMENT_MAX_BYTES);
    }
    if (is_dir && (b.n == 0 || b.s[b.n - 1] != '/')) sb_putc(&b, '/');
    const char* out = EMPTY_TEXT;
    if (b.failed) {
        set_error(TOVLS_ENOMEM, "out of memory");  // a link cut short would lead somewhere else
    } else if (b.n < HREF_BYTES) {
        out = buf_put(&t->href, sb_str(&b), b.n, HREF_BYTES);
    }
    sb_free(&b);
    return out;
}

extern "C" TOVLS_API int tovls_parse_range(const char* hdr, long long size, long long* a,
                                           long long* b, int* partial) {
    set_ok();
    int rc = range_parse(hdr, size, a, b, partial);
    // The export's own results: 0 a range, 1 none given, -1 malformed, 416 not satisfiable.
    return rc == 1 ? 0 : rc == 0 ? 1 : rc == TOVLS_ENOENT ? 416 : -1;
}

// ---------------------------------------------------------------------------------------
// Error state

extern "C" TOVLS_API int tovls_last_code(void) { return t_code_get(); }
extern "C" TOVLS_API const char* tovls_last_error(void) { return t_err_get(); }
