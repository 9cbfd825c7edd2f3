// listing: one folder read into sorted entries (hidden names, special files and links that
// leave the folder left out), the HTML and JSON renderers, and JSON pages that examine only
// their own entries, over names kept for large folders. Leans on plat for the folder stream,
// entry status, locks and clocks, text for the builder and escaping.
#include "listing.h"
#include "../include/tovls.h"  // the result codes
#include "plat.h"
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define LIST_FIRST_CAP 64        // entries allocated with the first one; doubles when full
#define PATH_SLACK_BYTES 256     // room for a name kept with the first path block

// ---------------------------------------------------------------------------------------
// Folder listing

// The full path of one entry, built in one block reused for every entry of a listing: the
// folder's path and its '/' stay in place, only the name after them is rewritten.
struct path_block {
    char* s;
    size_t cap;
    size_t dirlen;  // bytes of the folder's path; the '/' follows at s[dirlen]
};

// Points pb->s at "dir/name"; -1 when the block cannot grow to hold it.
static int path_set(path_block* pb, const char* dir, const char* name, size_t namelen) {
    size_t need = pb->dirlen + 1 + namelen + 1;
    if (need > pb->cap) {
        size_t cap = need + PATH_SLACK_BYTES;
        char* p = static_cast<char*>(realloc(pb->s, cap));
        if (!p) return -1;
        if (!pb->s) {
            memcpy(p, dir, pb->dirlen);
            p[pb->dirlen] = '/';
        }
        pb->s = p;
        pb->cap = cap;
    }
    memcpy(pb->s + pb->dirlen + 1, name, namelen + 1);
    return 0;
}

int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated) {
    // dirpath is canonical: a folder on the way swapped for a link since must not be listed.
    plat_dir* d = plat_opendir_canonical(dirpath);
    *out = nullptr;
    *count = 0;
    *truncated = 0;
    if (!d) return TOVLS_ENOENT;
    path_block pb = {nullptr, 0, strlen(dirpath)};
    tovls_dent* e = nullptr;
    int n = 0;
    int cap = 0;
    // Memory that runs out cuts the listing short; the entries read so far are kept and the
    // listing is marked incomplete.
    for (const char* name = plat_readdir(d); name; name = plat_readdir(d)) {
        if (name[0] == '.') continue;  // hidden entries are never listed
        size_t namelen = strlen(name);
        if (namelen > LIST_NAME_MAX_BYTES) {
            *truncated = 1;
            continue;
        }
        plat_stat_t st;
        if (plat_dir_stat(d, name, &st, 1) != 0) continue;  // broken link, no permission, gone
        if (!st.is_dir && !st.is_file) continue;            // pipes, sockets, devices
        if (st.is_link) {
            // A link is listed only when its target lies in the listed folder itself.
            if (path_set(&pb, dirpath, name, namelen) != 0) {
                *truncated = 1;
                break;
            }
            char* canon = plat_realpath(pb.s);
            bool inside = canon && plat_path_under(canon, dirpath);
            free(canon);
            if (!inside) continue;
        }
        if (n >= LIST_MAX_ENTRIES) {
            *truncated = 1;
            break;
        }
        if (n == cap) {
            int ncap = cap ? cap * 2 : LIST_FIRST_CAP;
            tovls_dent* g = static_cast<tovls_dent*>(realloc(e, (size_t)ncap * sizeof *e));
            if (!g) {
                *truncated = 1;
                break;
            }
            e = g;
            cap = ncap;
        }
        char* copy = static_cast<char*>(malloc(namelen + 1));
        if (!copy) {
            *truncated = 1;
            break;
        }
        memcpy(copy, name, namelen + 1);
        tovls_dent* x = &e[n++];
        x->name = copy;
        x->is_dir = st.is_dir;
        x->size = st.is_dir ? -1 : st.size;
        x->mtime = st.mtime;
    }
    free(pb.s);
    plat_closedir(d);
    if (n >= 2) qsort(e, (size_t)n, sizeof *e, dent_cmp);
    *out = e;
    *count = n;
    return 0;
}

void free_dents(tovls_dent* e, int n) {
    if (!e) return;
    for (int i = 0; i < n; ++i) {
        free(e[i].name);
    }
    free(e);
}

int dent_cmp(const void* a, const void* b) {
    const tovls_dent* x = static_cast<const tovls_dent*>(a);
    const tovls_dent* y = static_cast<const tovls_dent*>(b);
    if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
    return strcmp(x->name, y->name);
}

// ---------------------------------------------------------------------------------------
// Listing renderers

static const char HTML_HEAD_1[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
static const char HTML_TITLE[] = "  <title>Index of ";
static const char HTML_HEAD_2[] =
    "</title>\n  <style>\n"
    "    body { font-family: \"Segoe UI\", sans-serif; font-size: 14px; }\n"
    "    #index { border-collapse: collapse; }\n"
    "    #index th, #index td { padding: 3px 10px; text-align: left; }\n"
    "    #index td.length, #index td.modified { text-align: right; }\n"
    "    a { color: #1ba1e2; text-decoration: none; }\n"
    "  </style>\n</head>\n<body>\n  <section id=\"main\">\n    <header><h1>Index of ";
static const char HTML_HEAD_3[] =
    "</h1></header>\n    <table id=\"index\">\n    <thead>\n"
    "      <tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th>"
    "<th abbr=\"Modified\">Last Modified</th></tr>\n    </thead>\n    <tbody>\n";
static const char HTML_PARENT_ROW[] =
    "      <tr class=\"parent\">\n        <td class=\"name\"><a href=\"../\">../</a></td>\n"
    "        <td class=\"length\"></td>\n        <td class=\"modified\"></td>\n      </tr>\n";
static const char HTML_TABLE_END[] = "    </tbody>\n    </table>\n";
static const char HTML_TRUNCATED[] = "    <!-- listing truncated -->\n";
static const char HTML_TAIL[] = "  </section>\n</body>\n</html>\n";

// The display path "/root" or "/root/rel", HTML-escaped. Escaping works byte by byte, so the
// pieces are escaped one after the other and the whole path is never assembled.
static void put_display_path(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_html(b, rootname);
    if (relpath && *relpath) {
        sb_putc(b, '/');
        sb_html(b, relpath);
    }
}

// The folder's own address with its trailing slash, "/root/" or "/root/rel/", every name in it
// percent-encoded as the rows' links are.
static void put_folder_href(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_url_encode(b, rootname);
    sb_putc(b, '/');
    if (!relpath || !*relpath) return;
    for (const char* p = relpath; *p; ++p) {
        const char one[2] = {*p, 0};
        if (*p == '/') sb_putc(b, '/');
        else sb_url_encode(b, one);
    }
    sb_putc(b, '/');
}

// The size with a ',' before every group of three digits counted from the right.
static void put_grouped(sbuf* b, long long v) {
    char d[DEC_BYTES];
    const char* num = dec_digits(v, d);
    int k = (int)(d + DEC_BYTES - num);
    char out[48];
    size_t o = 0;
    for (int i = 0; i < k; ++i) {
        if (i > 0 && (k - i) % 3 == 0) out[o++] = ',';
        out[o++] = num[i];
    }
    sb_putn(b, out, o);
}

static void put_html_row(sbuf* b, const tovls_dent* x) {
    sb_puts(b, x->is_dir ? "      <tr class=\"directory\">\n        <td class=\"name\"><a href=\"./"
                         : "      <tr class=\"file\">\n        <td class=\"name\"><a href=\"./");
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? "/\">" : "\">");
    sb_html(b, x->name);
    if (x->is_dir) {
        sb_puts(b, "/</a></td>\n        <td class=\"length\"></td>\n");
    } else {
        sb_puts(b, "</a></td>\n        <td class=\"length\">");
        put_grouped(b, x->size);
        sb_puts(b, "</td>\n");
    }
    char when[DATE_CELL_BYTES];
    date_cell(x->mtime, when);
    sb_puts(b, "        <td class=\"modified\">");
    sb_puts(b, when);
    sb_puts(b, "</td>\n      </tr>\n");
}

// Everything of the page before its first entry row: the head (with the <base> of the
// address without its slash when with_base is set), the heading, the table's start and, below
// the top of its root, the row that leads up (slashes alone name the top).
static void put_page_head(sbuf* b, const char* rootname, const char* relpath, int with_base) {
    sb_puts(b, HTML_HEAD_1);
    if (with_base) {
        sb_puts(b, "  <base href=\"");
        put_folder_href(b, rootname, relpath);
        sb_puts(b, "\">\n");
    }
    sb_puts(b, HTML_TITLE);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_2);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_3);
    if (relpath && relpath[strspn(relpath, "/")]) sb_puts(b, HTML_PARENT_ROW);
}

// Everything after the last entry row.
static void put_page_tail(sbuf* b, int truncated) {
    sb_puts(b, HTML_TABLE_END);
    if (truncated) sb_puts(b, HTML_TRUNCATED);
    sb_puts(b, HTML_TAIL);
}

int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated, int with_base) {
    put_page_head(b, rootname, relpath, with_base);
    for (int i = 0; i < n; ++i) put_html_row(b, &e[i]);
    put_page_tail(b, truncated);
    return 0;
}

// The window [*start, *end) of a listing of n entries that a page at offset of limit shows.
static void page_window(int n, int offset, int limit, int* start, int* end) {
    *start = offset > 0 ? offset : 0;
    *end = n;
    if (*start < n) {
        int want = (limit >= 1 && limit <= JSON_PAGE_MAX_ITEMS) ? limit : JSON_PAGE_MAX_ITEMS;
        if (n - *start > want) *end = *start + want;
    } else {
        *start = n;
    }
}

static void put_json_item(sbuf* b, const tovls_dent* x, bool first) {
    sb_puts(b, first ? "{\"name\":\"" : ",{\"name\":\"");
    sb_json_str(b, x->name);
    if (x->is_dir) {
        sb_printf(b, "\",\"kind\":\"dir\",\"mtime_unix\":%lld,\"href\":\"", x->mtime);
    } else {
        sb_printf(b, "\",\"kind\":\"file\",\"size\":%lld,\"mtime_unix\":%lld,\"href\":\"",
                  x->size, x->mtime);
    }
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? "/\"}" : "\"}");
}

// What follows the items: the next cursor (or null at the end), and the mark of a listing the
// caps cut short, absent otherwise.
static void put_json_tail(sbuf* b, int end, int n, int truncated) {
    sb_puts(b, "],\"next\":");
    if (end < n)
        sb_printf(b, "\"%d\"", end);
    else
        sb_puts(b, "null");
    if (truncated) sb_puts(b, ",\"truncated\":true");
    sb_puts(b, "}");
}

int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit, int truncated) {
    int start, end;
    page_window(n, offset, limit, &start, &end);
    sb_puts(b, "{\"items\":[");
    for (int i = start; i < end; ++i) put_json_item(b, &e[i], i == start);
    put_json_tail(b, end, n, truncated);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Pages of a folder's names
//
// A JSON page needs the whole folder's order but the status of its own entries only. The
// names and kinds of a folder are read, filtered as list_dir filters and sorted; then just the
// entries of the page are examined. A large folder's names are kept for the pages that follow,
// as long as the folder itself has not changed since: its identity (device, inode, size and
// modification time to the nanosecond) is compared at every page, and names read within two
// seconds of the folder's last change are never reused, since a coarse clock could hide a
// change made in the same tick. Names unused for a while are let go.

#define NAMES_CACHE_MIN 1000          // smaller folders are read afresh for every page
#define NAMES_CACHE_FOLDERS 8
#define NAMES_CACHE_BYTES (32u << 20)
#define NAMES_IDLE_MS 30000
#define NAMES_SETTLE_S 2

struct name_ent {
    const char* name;  // into the arena
    int is_dir;
};

struct dir_names {
    char* path;        // canonical folder path: the key
    plat_ident id;     // the folder when its names were read
    long long read_s;  // wall clock then
    long long used_ms; // last use, monotonic
    int refs;          // pages in progress
    int cached;        // 1 while the cache holds it
    char* arena;       // every name, NUL-terminated, one block
    size_t arena_n;
    name_ent* ent;
    int n;
    int truncated;
    dir_names* next;
};

static struct {
    plat_mutex lock;   // guards everything below and every dir_names' refs, cached, used_ms
    dir_names* head;   // most recently used first
    int count;
    size_t bytes;
} NAMES;
static std::atomic<int> names_held{0};  // NAMES.count, read without the lock

static void names_init_objects(void) { plat_mutex_init(&NAMES.lock); }

static void names_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, names_init_objects);  // exactly once, also under a race
}

static size_t names_bytes(const dir_names* x) {
    return x->arena_n + (size_t)x->n * sizeof(name_ent) + sizeof *x;
}

static void names_free(dir_names* x) {
    if (!x) return;
    free(x->path);
    free(x->arena);
    free(x->ent);
    free(x);
}

static bool same_folder(const plat_ident& a, const plat_ident& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s &&
           a.mtime_ns == b.mtime_ns;
}

static int name_ent_cmp(const void* a, const void* b) {
    const name_ent* x = static_cast<const name_ent*>(a);
    const name_ent* y = static_cast<const name_ent*>(b);
    if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
    return strcmp(x->name, y->name);
}

// The kind of the entry name of d as list_dir would list it: 1 folder, 0 file, -1 not listed
// (hidden rules aside). Only what the folder cannot say is examined: links and unknown kinds.
static int listed_kind(plat_dir* d, const char* dirpath, const char* name, size_t namelen,
                       int kind, path_block* pb, bool* short_of_memory) {
    if (kind == PLAT_KIND_DIR) return 1;
    if (kind == PLAT_KIND_FILE) return 0;
    if (kind == PLAT_KIND_OTHER) return -1;
    plat_stat_t st;
    if (plat_dir_stat(d, name, &st, 1) != 0) return -1;
    if (!st.is_dir && !st.is_file) return -1;
    if (st.is_link) {
        if (path_set(pb, dirpath, name, namelen) != 0) {
            *short_of_memory = true;
            return -1;
        }
        char* canon = plat_realpath(pb->s);
        bool inside = canon && plat_path_under(canon, dirpath);
        free(canon);
        if (!inside) return -1;
    }
    return st.is_dir;
}

// Reads the names of the open folder d (at dirpath) into a new record; NULL when memory ran out
// before the record itself could be made. Memory that runs out later cuts the names short and
// marks them truncated, as the caps do.
static dir_names* names_read(plat_dir* d, const char* dirpath, const plat_ident* id) {
    dir_names* x = static_cast<dir_names*>(calloc(1, sizeof(dir_names)));
    if (!x) return nullptr;
    x->id = *id;
    x->read_s = plat_wall_s();
    size_t acap = 0;
    int ecap = 0;
    path_block pb = {nullptr, 0, strlen(dirpath)};
    bool short_of_memory = false;
    int kind = 0;
    for (const char* name = plat_readdir_kind(d, &kind); name; name = plat_readdir_kind(d, &kind)) {
        if (name[0] == '.') continue;
        size_t namelen = strlen(name);
        if (namelen > LIST_NAME_MAX_BYTES) {
            x->truncated = 1;
            continue;
        }
        int is_dir = listed_kind(d, dirpath, name, namelen, kind, &pb, &short_of_memory);
        if (short_of_memory) break;
        if (is_dir < 0) continue;
        if (x->n >= LIST_MAX_ENTRIES) {
            x->truncated = 1;
            break;
        }
        if (x->arena_n + namelen + 1 > acap) {
            size_t ncap = acap ? acap * 2 : 16384;
            while (ncap < x->arena_n + namelen + 1) ncap *= 2;
            char* a = static_cast<char*>(realloc(x->arena, ncap));
            if (!a) {
                short_of_memory = true;
                break;
            }
            x->arena = a;
            acap = ncap;
        }
        if (x->n == ecap) {
            int ncap = ecap ? ecap * 2 : LIST_FIRST_CAP;
            name_ent* g = static_cast<name_ent*>(realloc(x->ent, (size_t)ncap * sizeof *g));
            if (!g) {
                short_of_memory = true;
                break;
            }
            x->ent = g;
            ecap = ncap;
        }
        memcpy(x->arena + x->arena_n, name, namelen + 1);
        // The offset for now: the arena may still move.
        x->ent[x->n].name = reinterpret_cast<const char*>(x->arena_n);
        x->ent[x->n].is_dir = is_dir;
        x->arena_n += namelen + 1;
        x->n += 1;
    }
    free(pb.s);
    if (short_of_memory) x->truncated = 1;
    for (int i = 0; i < x->n; ++i)
        x->ent[i].name = x->arena + reinterpret_cast<size_t>(x->ent[i].name);
    if (x->n >= 2) qsort(x->ent, (size_t)x->n, sizeof *x->ent, name_ent_cmp);
    return x;
}

// Drops cached names no page uses, the least recently used first, until at most
// NAMES_CACHE_FOLDERS folders and NAMES_CACHE_BYTES remain, and every one unused since before
// idle_before (monotonic ms; -1 for none). The lock is held.
static void names_evict(long long idle_before) {
    dir_names** pp = &NAMES.head;
    int seen = 0;
    size_t kept = 0;
    while (*pp) {
        dir_names* x = *pp;
        ++seen;
        bool over = seen > NAMES_CACHE_FOLDERS || kept + names_bytes(x) > NAMES_CACHE_BYTES ||
                    (idle_before >= 0 && x->used_ms < idle_before);
        if (over && x->refs == 0) {
            *pp = x->next;
            NAMES.count -= 1;
            NAMES.bytes -= names_bytes(x);
            names_free(x);
            --seen;
            continue;
        }
        kept += names_bytes(x);
        pp = &x->next;
    }
    names_held.store(NAMES.count);
}

void listing_trim(long long now_ms) {
    if (names_held.load() == 0) return;
    names_init_once();
    lock_scope hold(&NAMES.lock);
    names_evict(now_ms < 0 ? LLONG_MAX : now_ms - NAMES_IDLE_MS);
}

// The names of the folder open as d at dirpath, from the cache while the folder is unchanged,
// else read now (and, with keep, kept when large). NULL when memory is short. Released with
// names_put.
static dir_names* names_get(plat_dir* d, const char* dirpath, bool keep) {
    names_init_once();
    plat_ident id;
    bool known = plat_dir_ident(d, &id) == 0;
    long long now = plat_mono_ms();
    {
        lock_scope hold(&NAMES.lock);
        names_evict(now - NAMES_IDLE_MS);
        for (dir_names** pp = &NAMES.head; *pp; pp = &(*pp)->next) {
            dir_names* x = *pp;
            if (strcmp(x->path, dirpath) != 0) continue;
            *pp = x->next;  // out of the list: back in front, or gone
            if (known && same_folder(x->id, id) && x->read_s >= id.mtime_s + NAMES_SETTLE_S) {
                x->refs += 1;
                x->used_ms = now;
                x->next = NAMES.head;
                NAMES.head = x;
                return x;
            }
            NAMES.count -= 1;
            NAMES.bytes -= names_bytes(x);
            x->cached = 0;
            if (x->refs == 0) names_free(x);  // else the last page in progress frees it
            names_held.store(NAMES.count);
            break;
        }
    }
    dir_names* x = names_read(d, dirpath, &id);
    if (!x) return nullptr;
    x->refs = 1;
    x->used_ms = now;
    if (!keep || !known || x->n < NAMES_CACHE_MIN || names_bytes(x) > NAMES_CACHE_BYTES)
        return x;
    x->path = x_strdup(dirpath);
    if (!x->path) return x;
    lock_scope hold(&NAMES.lock);
    x->cached = 1;
    x->next = NAMES.head;
    NAMES.head = x;
    NAMES.count += 1;
    NAMES.bytes += names_bytes(x);
    names_evict(-1);
    names_held.store(NAMES.count);
    return x;
}

static void names_put(dir_names* x) {
    if (!x) return;
    lock_scope hold(&NAMES.lock);
    x->refs -= 1;
    if (!x->cached && x->refs == 0) names_free(x);
}

int render_json_page(sbuf* b, const char* dirpath, int offset, int limit) {
    // dirpath is canonical: a folder on the way swapped for a link since must not be listed.
    plat_dir* d = plat_opendir_canonical(dirpath);
    if (!d) return TOVLS_ENOENT;
    dir_names* x = names_get(d, dirpath, true);
    if (!x) {
        plat_closedir(d);
        b->failed = 1;  // the page cannot be made: its builder says so
        return 0;
    }
    int start, end;
    page_window(x->n, offset, limit, &start, &end);
    sb_puts(b, "{\"items\":[");
    bool first = true;
    for (int i = start; i < end; ++i) {
        // An entry that vanished or cannot be examined since the names were read is left out
        // of its page; the cursors stay positions in the names.
        plat_stat_t st;
        const name_ent* ne = &x->ent[i];
        if (plat_dir_stat(d, ne->name, &st, 1) != 0) continue;
        if (!st.is_dir && !st.is_file) continue;
        tovls_dent t;
        t.name = const_cast<char*>(ne->name);
        t.is_dir = ne->is_dir;
        t.size = ne->is_dir ? -1 : st.size;
        t.mtime = st.mtime;
        put_json_item(b, &t, first);
        first = false;
    }
    put_json_tail(b, end, x->n, x->truncated);
    names_put(x);
    plat_closedir(d);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The HTML page in pieces
//
// The names are read and ordered, every entry examined once into a compact record, and the
// page's length worked out row by row; then the pieces are made from those same records as
// the socket takes them, so the page is never held whole and its bytes match the length.

struct row_stat {
    long long size;
    long long mtime;
    int listed;  // 0: vanished or unexaminable since the names were read
};

struct html_stream {
    dir_names* names;
    row_stat* rows;
    char* rootname;
    char* relpath;
    int with_base;    // 1: the page of the address without its slash
    int phase;        // 0 the head, 1 the rows, 2 the tail, 3 done
    int next_row;
    sbuf piece;       // the piece being handed out
    size_t piece_at;  // bytes of it already handed out
};

static void put_stream_row(sbuf* b, const html_stream* h, int i) {
    tovls_dent t;
    t.name = const_cast<char*>(h->names->ent[i].name);
    t.is_dir = h->names->ent[i].is_dir;
    t.size = t.is_dir ? -1 : h->rows[i].size;
    t.mtime = h->rows[i].mtime;
    put_html_row(b, &t);
}

// Makes the next piece into h->piece; false when the page is done or memory ran out.
static bool next_piece(html_stream* h) {
    sb_free(&h->piece);
    h->piece_at = 0;
    if (h->phase == 0) {
        put_page_head(&h->piece, h->rootname, h->relpath, h->with_base);
        h->phase = 1;
    } else if (h->phase == 1) {
        // Rows until the piece holds a good handful of bytes.
        while (h->next_row < h->names->n && h->piece.n < 32768) {
            if (h->rows[h->next_row].listed) put_stream_row(&h->piece, h, h->next_row);
            h->next_row += 1;
        }
        if (h->next_row >= h->names->n) h->phase = 2;
        if (h->piece.n == 0) return next_piece(h);  // every row left was unlisted
    } else if (h->phase == 2) {
        put_page_tail(&h->piece, h->names->truncated);
        h->phase = 3;
    } else {
        return false;
    }
    return !h->piece.failed;
}

size_t html_stream_read(void* st, char* buf, size_t cap) {
    html_stream* h = static_cast<html_stream*>(st);
    size_t out = 0;
    while (out < cap) {
        if (h->piece_at == h->piece.n && !next_piece(h)) break;
        size_t k = h->piece.n - h->piece_at;
        if (k > cap - out) k = cap - out;
        memcpy(buf + out, sb_str(&h->piece) + h->piece_at, k);
        h->piece_at += k;
        out += k;
    }
    return out;
}

void html_stream_close(void* st) {
    html_stream* h = static_cast<html_stream*>(st);
    if (!h) return;
    if (h->names) names_put(h->names);
    free(h->rows);
    free(h->rootname);
    free(h->relpath);
    sb_free(&h->piece);
    free(h);
}

int html_stream_open(const char* dirpath, const char* rootname, const char* relpath,
                     int with_base, html_stream** out, long long* length) {
    *out = nullptr;
    *length = 0;
    plat_dir* d = plat_opendir_canonical(dirpath);
    if (!d) return TOVLS_ENOENT;
    html_stream* h = static_cast<html_stream*>(calloc(1, sizeof(html_stream)));
    if (h) {
        sb_init(&h->piece);
        h->names = names_get(d, dirpath, false);
        h->rootname = x_strdup(rootname ? rootname : "");
        h->relpath = x_strdup(relpath ? relpath : "");
        h->with_base = with_base;
    }
    if (!h || !h->names || !h->rootname || !h->relpath ||
        !(h->rows = static_cast<row_stat*>(calloc((size_t)(h->names->n ? h->names->n : 1),
                                                  sizeof(row_stat))))) {
        plat_closedir(d);
        html_stream_close(h);
        return TOVLS_ENOMEM;
    }
    // Every entry examined once; the length counted from the same records the rows are made of.
    sbuf scratch;
    sb_init(&scratch);
    put_page_head(&scratch, h->rootname, h->relpath, h->with_base);
    long long total = (long long)scratch.n;
    for (int i = 0; i < h->names->n; ++i) {
        plat_stat_t st;
        const char* name = h->names->ent[i].name;
        if (plat_dir_stat(d, name, &st, 1) != 0 || (!st.is_dir && !st.is_file)) continue;
        h->rows[i].listed = 1;
        h->rows[i].size = st.size;
        h->rows[i].mtime = st.mtime;
        sb_free(&scratch);
        put_stream_row(&scratch, h, i);
        total += (long long)scratch.n;
    }
    sb_free(&scratch);
    put_page_tail(&scratch, h->names->truncated);
    total += (long long)scratch.n;
    bool failed = scratch.failed;
    sb_free(&scratch);
    plat_closedir(d);
    if (failed) {
        html_stream_close(h);
        return TOVLS_ENOMEM;
    }
    *out = h;
    *length = total;
    return 0;
}
