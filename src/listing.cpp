// listing: one folder read into sorted entries (hidden names, special files and links that
// leave the folder left out), and the HTML and JSON renderers. Leans on plat for the folder
// stream and entry status, text for the builder and escaping.
#include "listing.h"
#include "../include/tovls.h"  // the result codes
#include "plat.h"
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

int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated, int with_base) {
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
    // Below the top of its root a folder leads up first; slashes alone name the top.
    if (relpath && relpath[strspn(relpath, "/")]) sb_puts(b, HTML_PARENT_ROW);
    for (int i = 0; i < n; ++i) put_html_row(b, &e[i]);
    sb_puts(b, HTML_TABLE_END);
    if (truncated) sb_puts(b, HTML_TRUNCATED);
    sb_puts(b, HTML_TAIL);
    return 0;
}

int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit) {
    int start = offset > 0 ? offset : 0;
    int end = n;
    if (start < n) {
        int want = (limit >= 1 && limit <= JSON_PAGE_MAX_ITEMS) ? limit : JSON_PAGE_MAX_ITEMS;
        if (n - start > want) end = start + want;
    } else {
        start = n;
    }
    sb_puts(b, "{\"items\":[");
    for (int i = start; i < end; ++i) {
        const tovls_dent* x = &e[i];
        sb_puts(b, i == start ? "{\"name\":\"" : ",{\"name\":\"");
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
    sb_puts(b, "],\"next\":");
    if (end < n)
        sb_printf(b, "\"%d\"", end);
    else
        sb_puts(b, "null");
    sb_puts(b, "}");
    return 0;
}
