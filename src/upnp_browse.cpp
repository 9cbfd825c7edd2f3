// upnp_browse: the browse of the shared tree in DIDL-Lite. Leans on node for every object's
// handle, dirread for the one folder reader, its names cache and its paging window, roots for the
// registry, upnp_didl for the records and the kinds of files, text for the builder and
// percent-coding, and budget for what a page in pieces holds of its own.
#include "upnp_browse.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "budget.h"
#include "dirread.h"
#include "node.h"
#include "roots.h"
#include "media_cache.h"
#include "mime.h"
#include "upnp_didl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        if (upnp_media_of(x->served, nullptr) == MEDIA_NONE) return 0;  // not shown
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
    node_scope f;
    if (node_open(nullptr, x->name, x->served, &f.n) != 0 || f.n.kind != NODE_FILE) return -1;
    sbuf id, url;
    sb_init(&id);
    sb_init(&url);
    put_id(&id, x->name, "");
    put_url(&url, ctx->base, x->name, x->served);
    put_item(b, sb_str(&id), "0", x->served, f.n.id.size, sb_str(&url), nullptr, 0, nullptr);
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
    dir_window(c.n, start, count, BROWSE_MAX_ITEMS, &from, &to);
    *total = c.n;
    long long names_left = BROWSE_COUNT_NAMES;  // each folder root's childCount, within a bound
    for (int i = from; i < to; ++i) {
        const root_row* x = &c.rows[i];
        if (x->served[0]) {
            if (put_file_root(b, x, ctx) != 0) continue;
        } else {
            sbuf id;
            sb_init(&id);
            put_id(&id, x->name, "");
            put_container(b, sb_str(&id), "0", x->name,
                          upnp_child_count(x->name, "", &names_left));
            if (id.failed) b->failed = 1;
            sb_free(&id);
        }
        *returned += 1;
    }
    free(c.rows);
    return 0;
}

bool upnp_shown(const dir_entry* e) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(e->name); *p; ++p)
        if (*p < 0x20 || *p == '\\') return false;
    return e->is_dir || upnp_media_of(e->name, nullptr) != MEDIA_NONE;
}

// Entry i of l (as shown), a child of the folder at rel inside root whose canonical ID is id,
// of size bytes showing facts (NULL none), count children for a folder (-1 not known): its
// container or item. child_id, child_rel and url are scratch builders; any of them failing
// marks b failed.
static void put_child(sbuf* b, const dir_listing* l, int i, long long size, int count,
                      const didl_facts* facts, const char* root, const char* rel, const char* id,
                      const upnp_ctx* ctx, sbuf* child_id, sbuf* child_rel, sbuf* url) {
    const dir_entry* e = dir_ent(l, i);
    sb_free(child_id);
    sb_free(child_rel);
    sb_puts(child_id, id);
    sb_putc(child_id, '/');
    sb_url_encode(child_id, e->name);
    if (*rel) {
        sb_puts(child_rel, rel);
        sb_putc(child_rel, '/');
    }
    sb_puts(child_rel, e->name);
    if (e->is_dir) {
        put_container(b, sb_str(child_id), id, e->name, count);
    } else {
        subtitle subs[SUBS_MAX];
        int ns = 0;
        if (upnp_media_of(e->name, nullptr) == MEDIA_VIDEO)
            ns = find_subtitles(l, ctx->base, root, rel, e->name, subs);
        sb_free(url);
        put_url(url, ctx->base, root, sb_str(child_rel));
        put_item(b, sb_str(child_id), id, e->name, size, sb_str(url), subs, ns, facts);
        for (int k = 0; k < ns; ++k) b->failed |= subs[k].url.failed;
        free_subtitles(subs, ns);
    }
    if (child_id->failed || child_rel->failed || url->failed) b->failed = 1;
}

// The folder dir's children as l shows them: how many there are (counted once for the names a
// large folder keeps).
static int shown_children(const dir_listing* l) { return dir_count_of(l, upnp_shown); }

// ---------------------------------------------------------------------------------------
// A folder's children, whole or in pieces
//
// The page's entries are examined once into records; its items are then made from them a few
// at a time, as often as they are asked for (once to count, once to send), so the bytes agree
// with the length counted, and the whole page is the same items made in one go.

#define BROWSE_PIECE_BYTES 8192  // items are added to a piece until it holds this much

struct browse_stream {
    dir_listing list;   // the names; the folder itself let go once the page was examined
    int rows;           // the page's objects
    int* at;            // each one's entry, as shown
    long long* size;    // and its size
    didl_facts* facts;  // and what its file's facts show, as known when the page was examined
    int* count;         // and a folder's children, -1 when not counted
    char* root;
    char* rel;
    char* id;           // the folder's canonical ID
    char* base;         // the address the request came in on
    upnp_ctx ctx;       // base pointing at the copy, no name
    int next;           // -1 the head, 0..rows the objects, rows+1 the tail, past it done
    sbuf child_id, child_rel, url;  // scratch
    long long charged;  // counted in the budget
};

// The children the folder called name in dir shows, for its container's childCount, while the
// names read for one page stay within *names_left (those read are taken off it); -1 when it
// cannot be read now or the page has read its share.
static int child_count(const node* dir, const char* name, long long* names_left) {
    if (*names_left <= 0) return -1;
    node_scope sub;
    if (node_open_below(dir, name, &sub.n) != 0 || sub.n.kind != NODE_DIR) return -1;
    dir_listing l;
    if (dir_open(&sub.n, 1, &l) != 0) return -1;
    *names_left -= l.n;
    int shown = shown_children(&l);
    dir_close(&l);
    return shown;
}

// What the file called name in s's folder shows of its facts, into *out (all NULL when nothing
// is known yet: the file is wished for, so a later Browse shows them), counted with s.
// With art set (the folder holds its own art) an audio or video file's picture is that art,
// unless one of its own is known.
static void facts_of(browse_stream* s, const char* name, long long size, long long mtime,
                     bool art, didl_facts* out) {
    media_info m;
    char thumb[256];  // a thumbnail's name: whether the host made one is all an item needs
    const media_kind k = upnp_media_of(name, nullptr);
    if (art && (k == MEDIA_AUDIO || k == MEDIA_VIDEO)) out->picture = 1;
    if (media_known_in(s->root, s->rel, name, size, mtime, 1, &m, thumb, sizeof thumb)) {
        const int art_picture = out->picture;
        didl_facts_make(&m, name, thumb[0] != 0 || art_picture, out);
        long long held = didl_facts_bytes(out);
        budget_take(held, 0);  // counted, never refused: a page's facts are a few KiB
        s->charged += held;
    }
}

// The page of the children of the folder dir (rel inside root) from start, at most count of
// them, examined into *out's records with nothing made yet, counted against budget (0: no
// bound) and *total the children in all. 0; UPNP_ACTION_FAILED when the folder cannot be read
// now or the budget is full; UPNP_NO_SUCH_OBJECT when it cannot be read at all. Memory short:
// 0 with *failed set and nothing held.
static int page_open(const node* dir, const char* root, const char* rel, long long start,
                     long long count, const upnp_ctx* ctx, long long budget,
                     browse_stream** out, int* total, int* failed) {
    *out = nullptr;
    dir_listing l;
    static const list_query NATURAL = {SORT_NATURAL, 0, nullptr};
    int rc = dir_open_query(dir, 1, &NATURAL, &l);
    if (rc == TOVLS_EBUSY) return UPNP_ACTION_FAILED;  // there, but no descriptor to read it
    if (rc == TOVLS_ENOMEM) *failed = 1;
    if (rc != 0) return rc == TOVLS_ENOMEM ? 0 : UPNP_NO_SUCH_OBJECT;
    int shown = shown_children(&l);
    int from, to;
    dir_window(shown, start, count, BROWSE_MAX_ITEMS, &from, &to);
    // Its own: the records, names read for it alone, a piece of items (an item past the mark
    // at most, grown by doubling: two marks) and its escaped form (markup escapes to about
    // twice its bytes, grown by doubling: eight), and the bytes the writer makes of them.
    long long charge = (long long)(sizeof(browse_stream) +
                                   (size_t)(to - from) * (sizeof(int) + sizeof(long long)) +
                                   10 * BROWSE_PIECE_BYTES + SOURCE_PIECE_BYTES) +
                       dir_own_bytes(&l, 0);
    if (!budget_take(charge, budget)) {
        dir_close(&l);
        return UPNP_ACTION_FAILED;  // the answers in flight at their budget: a moment later
    }
    browse_stream* s = static_cast<browse_stream*>(calloc(1, sizeof(browse_stream)));
    if (!s) {
        budget_give(charge);
        dir_close(&l);
        *failed = 1;
        return 0;
    }
    s->charged = charge;
    s->list = l;
    s->next = -1;
    sb_init(&s->child_id);
    sb_init(&s->child_rel);
    sb_init(&s->url);
    s->root = x_strdup(root);
    s->rel = x_strdup(rel);
    s->base = x_strdup(ctx->base ? ctx->base : "");
    s->ctx = *ctx;
    s->ctx.base = s->base;
    s->ctx.name = nullptr;  // the caller's; an item needs only the address
    sbuf id;
    sb_init(&id);
    put_id(&id, root, rel);
    s->id = id.failed ? nullptr : x_strdup(sb_str(&id));
    sb_free(&id);
    size_t cap = (size_t)(to > from ? to - from : 1);
    s->at = static_cast<int*>(malloc(cap * sizeof(int)));
    s->size = static_cast<long long*>(malloc(cap * sizeof(long long)));
    s->facts = static_cast<didl_facts*>(calloc(cap, sizeof(didl_facts)));
    s->count = static_cast<int*>(malloc(cap * sizeof(int)));
    if (!s->root || !s->rel || !s->base || !s->id || !s->at || !s->size || !s->facts ||
        !s->count) {
        browse_stream_close(s);
        *failed = 1;
        return 0;
    }
    // The records of the folder's other listings when they hold them, else its own few.
    const dir_stat* shared = dir_stats_made(&s->list);
    long long names_left = BROWSE_COUNT_NAMES;
    // The folder holds its own art: its audio and video show it (counted once for kept names).
    const bool art = dir_count_of(&l, [](const dir_entry* e) {
        return !e->is_dir && mime_folder_art(e->name) != 0;
    }) > 0;
    for (int i = 0, q = 0; i < l.n && q < to; ++i) {
        if (!upnp_shown(dir_ent(&l, i))) continue;
        if (q++ < from) continue;
        long long size = 0, mtime = 0;
        // One that vanished or cannot be examined since the names were read is left out of
        // its page; the indexes stay positions in the names.
        if (shared) {
            const dir_stat* r = &shared[dir_index(&s->list, i)];
            if (!r->listed) continue;
            size = r->size;
            mtime = r->mtime;
        } else if (dir_examine(&s->list, i, &size, &mtime) != 0) {
            continue;
        }
        s->at[s->rows] = i;
        s->size[s->rows] = size;
        const dir_entry* e = dir_ent(&l, i);
        s->count[s->rows] = e->is_dir ? child_count(dir, e->name, &names_left) : -1;
        if (!e->is_dir) facts_of(s, e->name, size, mtime, art, &s->facts[s->rows]);
        s->rows += 1;
    }
    dir_close_folder(&s->list);
    *out = s;
    *total = shown;
    return 0;
}

// The next items of s into b, until b holds a piece's mark more than it did or the last.
static void put_rows(browse_stream* s, sbuf* b) {
    size_t mark = b->n + BROWSE_PIECE_BYTES;
    while (s->next < s->rows && b->n < mark && !b->failed) {
        put_child(b, &s->list, s->at[s->next], s->size[s->next], s->count[s->next],
                  &s->facts[s->next], s->root, s->rel, s->id, &s->ctx, &s->child_id,
                  &s->child_rel, &s->url);
        s->next += 1;
    }
}

// The children of the folder dir (rel inside root), made whole.
static int browse_folder(sbuf* b, const node* dir, const char* root, const char* rel,
                         long long start, long long count, const upnp_ctx* ctx, int* returned,
                         int* total) {
    browse_stream* s = nullptr;
    int failed = 0;
    int rc = page_open(dir, root, rel, start, count, ctx, 0, &s, total, &failed);
    if (failed) b->failed = 1;
    if (rc != 0 || !s) return rc;
    s->next = 0;  // the items alone: the caller wraps them in the document
    while (s->next < s->rows && !b->failed) put_rows(s, b);
    *returned = s->rows;
    browse_stream_close(s);
    return 0;
}

// The children the folder dir shows, for its own metadata; -1 when it cannot be read.
static int count_children(const node* dir, sbuf* b) {
    dir_listing l;
    int rc = dir_open(dir, 1, &l);
    if (rc == TOVLS_ENOMEM) b->failed = 1;
    if (rc != 0) return -1;
    int shown = shown_children(&l);
    dir_close(&l);
    return shown;
}

// A root's object or one inside it: o resolved as a request for /ROOT/REL is.
static int browse_in_root(sbuf* b, const object_ref* o, int children, long long start,
                          long long count, const upnp_ctx* ctx, int* returned, int* total) {
    char root_path[ROOT_COPY_BYTES];
    int is_file = 0;
    if (roots_find(o->root, root_path, sizeof root_path, &is_file) != 0) return UPNP_NO_SUCH_OBJECT;
    char served[SERVED_NAME_BYTES] = "";
    const char* rel = o->rel;
    if (is_file) {  // "0/NAME" is the file root's one item
        if (*o->rel) return UPNP_NO_SUCH_OBJECT;
        root_key_of(root_path, served, sizeof served);
        rel = served;
    }
    node_scope n;
    int opened = node_open(nullptr, o->root, rel, &n.n);
    if (opened == TOVLS_EBUSY || opened == TOVLS_ENOMEM) return UPNP_ACTION_FAILED;
    if (opened != 0) return UPNP_NO_SUCH_OBJECT;
    bool is_dir = n.n.kind == NODE_DIR;
    sbuf id, parent;
    sb_init(&id);
    sb_init(&parent);
    put_id(&id, o->root, o->rel);
    put_parent_id(&parent, id.s ? id.s : "", id.n);
    const char* last = strrchr(rel, '/');
    const char* title = *o->rel ? (last ? last + 1 : rel) : is_file ? served : o->root;
    int rc = 0;
    if (is_dir && children) {
        rc = browse_folder(b, &n.n, o->root, o->rel, start, count, ctx, returned, total);
    } else if (is_dir) {
        put_container(b, sb_str(&id), sb_str(&parent), title, count_children(&n.n, b));
        *returned = *total = 1;
    } else if (upnp_media_of(title, nullptr) == MEDIA_NONE) {
        rc = UPNP_NO_SUCH_OBJECT;  // other files are no objects
    } else if (children) {
        rc = UPNP_NO_SUCH_CONTAINER;
    } else {
        put_file_item(b, sb_str(&id), sb_str(&parent), o->root, rel, n.n.id.size, n.n.id.mtime_s,
                      !is_file, ctx);
        *returned = *total = 1;
    }
    if (id.failed || parent.failed) b->failed = 1;
    sb_free(&id);
    sb_free(&parent);
    return rc;
}

int upnp_child_count(const char* root, const char* rel, long long* names_left) {
    if (*names_left <= 0) return -1;
    node_scope n;
    if (node_open(nullptr, root, rel, &n.n) != 0 || n.n.kind != NODE_DIR) return -1;
    dir_listing l;
    if (dir_open(&n.n, 1, &l) != 0) return -1;
    *names_left -= l.n;
    int shown = shown_children(&l);
    dir_close(&l);
    return shown;
}

void put_file_item(sbuf* b, const char* id, const char* parent, const char* root,
                   const char* rel, long long size, long long mtime, int with_subs,
                   const upnp_ctx* ctx) {
    const char* slash = strrchr(rel, '/');
    const char* name = slash ? slash + 1 : rel;
    char dir_rel[REL_BYTES] = "";
    if (slash) {
        memcpy(dir_rel, rel, (size_t)(slash - rel));
        dir_rel[slash - rel] = 0;
    }
    subtitle subs[SUBS_MAX];
    int ns = 0;
    if (with_subs && upnp_media_of(name, nullptr) == MEDIA_VIDEO)
        ns = find_subtitles(nullptr, ctx->base, root, dir_rel, name, subs);
    sbuf url;
    sb_init(&url);
    put_url(&url, ctx->base, root, rel);
    didl_facts facts = {nullptr, nullptr, nullptr, nullptr, 0};
    media_info m;
    char thumb[256];  // a thumbnail's name: whether the host made one is all an item needs
    if (media_known_in(root, dir_rel, name, size, mtime, 1, &m, thumb, sizeof thumb))
        didl_facts_make(&m, name, thumb[0] != 0, &facts);
    put_item(b, id, parent, name, size, sb_str(&url), subs, ns, &facts);
    didl_facts_free(&facts);
    for (int k = 0; k < ns; ++k) b->failed |= subs[k].url.failed;
    if (url.failed) b->failed = 1;
    sb_free(&url);
    free_subtitles(subs, ns);
}

int upnp_browse(sbuf* didl, const char* object_id, int children, long long start,
                long long count, const upnp_ctx* ctx, int* returned, int* total) {
    *returned = 0;
    *total = 0;
    object_ref o;
    if (!object_parse(object_id, &o)) return UPNP_NO_SUCH_OBJECT;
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

void browse_stream_close(browse_stream* s) {
    if (!s) return;
    budget_give(s->charged);
    dir_close(&s->list);
    free(s->at);
    free(s->size);
    if (s->facts)
        for (int k = 0; k < s->rows; ++k) didl_facts_free(&s->facts[k]);
    free(s->facts);
    free(s->count);
    free(s->root);
    free(s->rel);
    free(s->id);
    free(s->base);
    sb_free(&s->child_id);
    sb_free(&s->child_rel);
    sb_free(&s->url);
    free(s);
}

void browse_stream_rewind(browse_stream* s) { s->next = -1; }

int browse_stream_next(browse_stream* s, sbuf* b) {
    if (s->next > s->rows) return 0;
    if (s->next < 0) {
        didl_head(b);
        s->next = 0;
    } else if (s->next == s->rows) {
        didl_tail(b);
        s->next += 1;
    } else {
        put_rows(s, b);
    }
    return 1;
}

int browse_stream_open(const char* object_id, long long start, long long count,
                       const upnp_ctx* ctx, long long budget, browse_stream** out,
                       int* returned, int* total, int* failed) {
    *out = nullptr;
    *returned = 0;
    *total = 0;
    *failed = 0;
    object_ref o;
    if (!object_parse(object_id, &o) || o.top) return 0;
    char root_path[ROOT_COPY_BYTES];
    int is_file = 0;
    if (roots_find(o.root, root_path, sizeof root_path, &is_file) != 0 || is_file) return 0;
    node_scope n;  // a folder's, as browse_in_root opens it; anything else is made whole there
    if (node_open(nullptr, o.root, o.rel, &n.n) != 0 || n.n.kind != NODE_DIR) return 0;
    int rc = page_open(&n.n, o.root, o.rel, start, count, ctx, budget, out, total, failed);
    if (*out) *returned = (*out)->rows;
    return rc;
}
