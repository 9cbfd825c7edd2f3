// listing: the HTML page of a folder's listing and its pieces, made from the folder reader's
// entries, with what is known of each file's media. Leans on dirread for the entries, mime for
// the kinds of files, media_cache for the facts, pages for the shared style, and text and
// dates for the builder, escaping and dates.
#include "listing.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "dates.h"
#include "dirread.h"
#include "media_cache.h"
#include "mime.h"
#include "pages.h"
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// The pieces of the pages

static const char HTML_HEAD_1[] = PAGE_HEAD_TEXT;
static const char HTML_TITLE[] = "  <title>Index of ";
// After the pages' shared colours (see pages.h): on a narrow screen a row is a block at least 44 px high whose whole area is its link's target (the link's ::after
// covers the row), the name on the first line and its size and date below.
static const char HTML_HEAD_2[] =
    "</title>\n  <style>\n" PAGE_BASE_STYLE_TEXT
    "    .tools { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: center;"
    " margin: 8px 0; }\n"
    "    .tools input, .tools button { font: inherit; min-height: 36px; }\n"
    "    .tools input { min-width: 0; max-width: 100%; }\n"
    "    .note { color: var(--dim); margin: 4px 0; }\n"
    "    #index { border-collapse: collapse; width: 100%; table-layout: fixed; }\n"
    "    #index th, #index td { padding: 6px 8px; text-align: left; vertical-align: top;"
    " border-bottom: 1px solid var(--rule); }\n"
    "    #index td.name { overflow-wrap: anywhere; }\n"
    "    #index .length { width: 6.5em; text-align: right; white-space: nowrap; }\n"
    "    #index .modified { width: 9.5em; text-align: right; white-space: nowrap; }\n"
    "    #index td.length, #index td.modified { color: var(--dim); }\n"
    "    #index th a { text-decoration: none; }\n"
    "    #index img.pic { width: 40px; height: 40px; object-fit: cover; vertical-align: middle;"
    " margin-right: 8px; }\n"
    "    #index .facts { color: var(--dim); }\n"
    "    #index a.play1 { text-decoration: none; padding: 0 4px; }\n"
    "    @media (max-width: 600px) {\n"
    "      #index, #index tbody { display: block; }\n"
    "      #index thead tr { display: flex; flex-wrap: wrap; }\n"
    "      #index thead th { border: 0; padding: 6px 12px 6px 0; width: auto; }\n"
    "      #index thead .length, #index thead .modified { width: auto; text-align: left; }\n"
    "      #index tbody tr { display: flex; flex-wrap: wrap; position: relative;"
    " min-height: 44px; box-sizing: border-box; padding: 6px 0;"
    " border-bottom: 1px solid var(--rule); }\n"
    "      #index td { border: 0; padding: 0; }\n"
    "      #index td.name { flex: 1 1 100%; min-width: 0; }\n"
    "      #index td.length, #index td.modified { width: auto; font-size: 13px;"
    " text-align: left; padding-right: 12px; }\n"
    "      #index td.length:empty { display: none; }\n"
    "      #index td.name a::after { content: \"\"; position: absolute; inset: 0; }\n"
    "      .tools a, .tools button, .tools input, #index thead th a, h1 a { display: inline-flex;"
    " align-items: center; min-height: 44px; box-sizing: border-box; }\n"
    "      #index td.name a.play1 { position: relative; z-index: 1; display: inline-flex;"
    " justify-content: center; align-items: center; min-width: 44px; min-height: 44px; }\n"
    "      #index td.name a.play1::after { content: none; }\n"
    "    }\n"
    // The grid: a tile for every entry, each picture at its own size within 160 px.
    "    #index.grid, #index.grid tbody, #index.grid td { display: block; border: 0;"
    " padding: 0; }\n"
    "    #index.grid thead tr { display: flex; flex-wrap: wrap; }\n"
    "    #index.grid thead th { border: 0; width: auto; padding: 6px 12px 6px 0; }\n"
    "    #index.grid tbody { display: grid; grid-template-columns:"
    " repeat(auto-fill, minmax(168px, 1fr)); gap: 8px; align-items: start; }\n"
    "    #index.grid tbody tr { display: block; position: relative; min-height: 44px;"
    " padding: 6px; border: 1px solid var(--rule); border-radius: 6px; }\n"
    "    #index.grid td.length, #index.grid td.modified { display: none; }\n"
    "    #index.grid td.name a { display: block; }\n"
    "    #index.grid img.pic { display: block; width: auto; height: auto; max-width: 160px;"
    " max-height: 160px; margin: 0 auto 6px; object-fit: contain; }\n"
    "    #index.grid .facts { display: block; font-size: 13px; }\n"
    "  </style>\n</head>\n<body>\n  <section id=\"main\">\n    <header><h1>Index of ";
static const char HTML_TABLE_END[] = "    </tbody>\n    </table>\n";
// The whole folder, every folder below it included, as one archive: a button, not an <a>, so a
// mirroring client that follows the page's links (wget -r) brings home the tree and not an
// archive of every folder on the way. "./" resolves against the page's base at either address.
static const char HTML_ZIP_LINK[] =
    "      <form class=\"download\" action=\"./\" method=\"get\"><input type=\"hidden\" "
    "name=\"format\" value=\"zip\"><button type=\"submit\">Download all (zip)</button></form>\n";
static const char HTML_TRUNCATED[] = "    <!-- listing truncated -->\n";
static const char HTML_TAIL[] = "  </section>\n</body>\n</html>\n";
static const char HTML_PARENT_ROW[] =
    "      <tr class=\"parent\">\n        <td class=\"name\"><a href=\"../\">../</a></td>\n"
    "        <td class=\"length\"></td>\n        <td class=\"modified\"></td>\n      </tr>\n";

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

// The display path as a breadcrumb: "/" a link to the roots, each folder on the way a link to
// its listing (an empty name between two slashes none), the folder itself plain text; the text
// reads as put_display_path's.
static void put_crumbs(sbuf* b, const char* rootname, const char* relpath) {
    const char* rel = relpath ? relpath : "";
    char path[REL_BYTES];
    size_t n = strlen(rel);
    if (n >= sizeof path) return put_display_path(b, rootname, relpath);
    memcpy(path, rel, n + 1);
    sb_puts(b, "<a href=\"/\">/</a>");
    if (!n) return sb_html(b, rootname);
    sb_puts(b, "<a href=\"/");
    sb_url_encode(b, rootname);
    sb_puts(b, "/\">");
    sb_html(b, rootname);
    sb_puts(b, "</a>");
    for (char* seg = path;;) {
        char* slash = strchr(seg, '/');
        sb_putc(b, '/');
        if (!slash) return sb_html(b, seg);
        if (slash == seg) {  // an empty name ("a//b"): nothing to link
            seg += 1;
            continue;
        }
        *slash = 0;  // the path up to this folder, then its name alone
        sb_puts(b, "<a href=\"/");
        sb_url_encode(b, rootname);
        sb_putc(b, '/');
        sb_url_path(b, path, 0);
        sb_puts(b, "/\">");
        sb_html(b, seg);
        sb_puts(b, "</a>");
        *slash = '/';
        seg = slash + 1;
    }
}

// The folder's own address with its trailing slash, "/root/" or "/root/rel/", every name in it
// percent-encoded as the rows' links are.
static void put_folder_href(sbuf* b, const char* rootname, const char* relpath) {
    sb_putc(b, '/');
    sb_url_encode(b, rootname);
    sb_putc(b, '/');
    if (!relpath || !*relpath) return;
    sb_url_path(b, relpath, 0);
    sb_putc(b, '/');
}

// The size in binary units with one decimal ("30.0 MiB"), rounded to the nearest tenth; under
// 1 KiB the bytes themselves ("567 B"): the whole number, the tenth (-1 for none) and the unit.
struct size_text {
    long long whole;
    int tenth;
    const char* unit;
};

static size_text size_of(long long v) {
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (v < 1024) return {v < 0 ? 0 : v, -1, UNITS[0]};
    unsigned long long x = (unsigned long long)v;
    int k = 1;
    while (k < 6 && x >= (1ull << (10 * (k + 1)))) ++k;
    unsigned long long unit = 1ull << (10 * k);
    // Tenths without overflow: the whole units, then the rest (below unit, so ten times it
    // stays under 2^64 even for EiB).
    unsigned long long tenths = (x / unit) * 10 + ((x % unit) * 10 + unit / 2) / unit;
    if (tenths >= 10240 && k < 6) {  // rounded up to 1024.0 of this unit: 1.0 of the next
        ++k;
        unit <<= 10;
        tenths = (x / unit) * 10 + ((x % unit) * 10 + unit / 2) / unit;
    }
    return {(long long)(tenths / 10), (int)(tenths % 10), UNITS[k]};
}

static void put_size(sbuf* b, long long v) {
    size_text t = size_of(v);
    sb_put_dec(b, t.whole);
    if (t.tenth >= 0) {
        sb_putc(b, '.');
        sb_putc(b, (char)('0' + t.tenth));
    }
    sb_putc(b, ' ');
    sb_puts(b, t.unit);
}

static size_t dec_len(long long v) {
    char d[DEC_BYTES];
    return (size_t)(d + DEC_BYTES - dec_digits(v, d));
}

static size_t size_len(long long v) {
    size_text t = size_of(v);
    return dec_len(t.whole) + (t.tenth >= 0 ? 2 : 0) + 1 + strlen(t.unit);
}

// The links to other views of this folder carry rel="nofollow": a mirroring client (wget -r)
// then takes each folder once, not once per order.
// A link to this folder's address with a query: "?", the tail first (NULL none; attribute-safe
// text), "view=grid&" for the grid, then "sort=S", "&order=desc" when desc and "&q=" with q
// percent-encoded when q is set. Every such link names its order, so the page it leads to
// keeps it.
static void put_query_href(sbuf* b, int sort, int desc, const char* q, const char* tail,
                           int grid = 0) {
    sb_puts(b, "?");
    if (tail) {
        sb_puts(b, tail);
        sb_puts(b, "&amp;");
    }
    if (grid) sb_puts(b, "view=grid&amp;");
    sb_puts(b, "sort=");
    sb_puts(b, sort_word(sort));
    if (desc) sb_puts(b, "&amp;order=desc");
    if (q && *q) {
        sb_puts(b, "&amp;q=");
        sb_url_encode(b, q);
    }
}

// One column head as the link that sorts by it: a second click on the column of the order shown
// reverses it. Time and size start with the newest and the largest.
static void put_sort_head(sbuf* b, const char* cls, const char* label, int kind, int first_desc,
                          int sort, int desc, const char* q, int grid) {
    bool current = kind == sort;
    sb_puts(b, "<th class=\"");
    sb_puts(b, cls);
    sb_puts(b, "\"");
    if (current) sb_puts(b, desc ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"");
    sb_puts(b, "><a rel=\"nofollow\" href=\"");
    put_query_href(b, kind, current ? !desc : first_desc, q, nullptr, grid);
    sb_puts(b, "\">");
    sb_puts(b, label);
    if (current) sb_puts(b, desc ? " \xe2\x96\xbc" : " \xe2\x96\xb2");  // a down or up triangle
    sb_puts(b, "</a></th>");
}

void put_html_head(sbuf* b, const char* rootname, const char* relpath, int with_base,
                   const list_query* query, int media, int pictures, int grid) {
    int sort = query && query->sort > SORT_NAME && query->sort < SORT_KINDS ? query->sort
                                                                            : SORT_NAME;
    int desc = query && query->desc ? 1 : 0;
    const char* q = query && query->q ? query->q : "";
    sb_puts(b, HTML_HEAD_1);
    if (with_base) {
        sb_puts(b, "  <base href=\"");
        put_folder_href(b, rootname, relpath);
        sb_puts(b, "\">\n");
    }
    sb_puts(b, HTML_TITLE);
    put_display_path(b, rootname, relpath);
    sb_puts(b, HTML_HEAD_2);
    put_crumbs(b, rootname, relpath);
    sb_puts(b, "</h1></header>\n");
    // The folder's tools: the filter (a plain form: it needs no script), and the links to the
    // folder as a whole in other forms, Play all first, each its own <a> in .tools, then the
    // archive of all of it.
    sb_puts(b, "    <div class=\"tools\">\n"
               "      <form class=\"find\" method=\"get\" role=\"search\">"
               "<input type=\"search\" name=\"q\" aria-label=\"Names holding\""
               " placeholder=\"Names holding\" value=\"");
    sb_html(b, q);
    sb_puts(b, "\">");
    if (sort != SORT_NAME) {
        sb_puts(b, "<input type=\"hidden\" name=\"sort\" value=\"");
        sb_puts(b, sort_word(sort));
        sb_puts(b, "\">");
    }
    if (desc) sb_puts(b, "<input type=\"hidden\" name=\"order\" value=\"desc\">");
    if (grid) sb_puts(b, "<input type=\"hidden\" name=\"view\" value=\"grid\">");
    sb_puts(b, " <button type=\"submit\">Filter</button></form>\n");
    if (media) {  // in natural order unless another was asked for: track 2 plays before 10
        const int play_sort = sort == SORT_NAME ? SORT_NATURAL : sort;
        sb_puts(b, "      <a class=\"play\" rel=\"nofollow\" href=\"");
        put_query_href(b, play_sort, desc, q, "view=play");
        sb_puts(b, "\">Play all</a>\n      <a class=\"playlist\" rel=\"nofollow\" href=\"");
        put_query_href(b, play_sort, desc, q, "format=m3u");
        sb_puts(b, "\">Playlist (M3U)</a>\n");
    }
    sb_puts(b, HTML_ZIP_LINK);
    if (sort != SORT_NATURAL) {
        sb_puts(b, "      <a class=\"natural\" rel=\"nofollow\" href=\"");
        put_query_href(b, SORT_NATURAL, 0, q, nullptr, grid);
        sb_puts(b, "\">Numbers in order (2 before 10)</a>\n");
    }
    if (grid || pictures) {  // the other view of the same entries, in the same order
        sb_puts(b, "      <a class=\"view\" rel=\"nofollow\" href=\"");
        put_query_href(b, sort, desc, q, nullptr, !grid);
        sb_puts(b, grid ? "\">List</a>\n" : "\">Grid</a>\n");
    }
    sb_puts(b, "    </div>\n");
    if (*q) {
        sb_puts(b, "    <p class=\"note\">Names holding \xe2\x80\x9c");
        sb_html(b, q);
        sb_puts(b, "\xe2\x80\x9d \xc2\xb7 <a rel=\"nofollow\" href=\"");
        put_query_href(b, sort, desc, nullptr, nullptr, grid);
        sb_puts(b, "\">show all</a></p>\n");
    }
    sb_puts(b, grid ? "    <table id=\"index\" class=\"grid\">\n    <thead>\n      <tr>"
                    : "    <table id=\"index\">\n    <thead>\n      <tr>");
    int name_kind = sort == SORT_NATURAL ? SORT_NATURAL : SORT_NAME;
    put_sort_head(b, "name", "Name", name_kind, 0, sort, desc, q, grid);
    put_sort_head(b, "length", "Size", SORT_SIZE, 1, sort, desc, q, grid);
    put_sort_head(b, "modified", "Modified (UTC)", SORT_MODIFIED, 1, sort, desc, q, grid);
    sb_puts(b, "</tr>\n    </thead>\n    <tbody>\n");
    if (relpath && relpath[strspn(relpath, "/")]) sb_puts(b, HTML_PARENT_ROW);
}

// A row's fixed pieces, in its order, for put_html_row and html_row_len alike.
#define ROW_DIR_OPEN "      <tr class=\"directory\">\n        <td class=\"name\"><a href=\"./"
#define ROW_FILE_OPEN "      <tr class=\"file\">\n        <td class=\"name\"><a href=\"./"
#define ROW_DIR_HREF_END "/\">"
#define ROW_FILE_HREF_END "\">"
#define ROW_DIR_LENGTH "/</a></td>\n        <td class=\"length\"></td>\n"
#define ROW_FILE_NAME_END "</a>"
#define ROW_PLAY_OPEN " <a class=\"play1\" rel=\"nofollow\" href=\"./"
#define ROW_PLAY_END "?view=play\" aria-label=\"Play\">\xe2\x96\xb6</a>"  // a right-pointing triangle
#define ROW_FILE_TITLE "</td>\n        <td class=\"length\" title=\""
#define ROW_FILE_BYTES " bytes\">"
#define ROW_FILE_LENGTH_END "</td>\n"
#define ROW_MODIFIED "        <td class=\"modified\">"
#define ROW_TIME_OPEN "<time datetime=\""
#define ROW_TIME_MID "\">"
#define ROW_TIME_END "</time>"
#define ROW_END "</td>\n      </tr>\n"
#define LEN(s) (sizeof s - 1)

void put_html_row(sbuf* b, const tovls_dent* x, const row_media* m) {
    sb_puts(b, x->is_dir ? ROW_DIR_OPEN : ROW_FILE_OPEN);
    sb_url_encode(b, x->name);
    sb_puts(b, x->is_dir ? ROW_DIR_HREF_END : ROW_FILE_HREF_END);
    if (!x->is_dir && m && m->pic) sb_puts(b, m->pic);
    sb_html(b, x->name);
    if (x->is_dir) {
        sb_puts(b, ROW_DIR_LENGTH);
    } else {
        sb_puts(b, ROW_FILE_NAME_END);
        if (mime_playable(x->name)) {  // the player, from this file on
            sb_puts(b, ROW_PLAY_OPEN);
            sb_url_encode(b, x->name);
            sb_puts(b, ROW_PLAY_END);
        }
        if (m && m->facts) sb_puts(b, m->facts);
        sb_puts(b, ROW_FILE_TITLE);
        sb_put_dec(b, x->size);
        sb_puts(b, ROW_FILE_BYTES);
        put_size(b, x->size);
        sb_puts(b, ROW_FILE_LENGTH_END);
    }
    sb_puts(b, ROW_MODIFIED);
    if (date_shown(x->mtime)) {
        char when[DATE_CELL_BYTES], iso[DATE_CELL_BYTES];
        date_cell_and_iso(x->mtime, when, iso);
        sb_puts(b, ROW_TIME_OPEN);
        sb_puts(b, iso);
        sb_puts(b, ROW_TIME_MID);
        sb_puts(b, when);
        sb_puts(b, ROW_TIME_END);
    }
    sb_puts(b, ROW_END);
}

size_t html_row_len(const tovls_dent* x, const row_media* m) {
    size_t extra = m && !x->is_dir ? (m->pic ? strlen(m->pic) : 0) +
                                         (m->facts ? strlen(m->facts) : 0)
                                   : 0;
    size_t n = x->is_dir ? LEN(ROW_DIR_OPEN) + LEN(ROW_DIR_HREF_END) + LEN(ROW_DIR_LENGTH)
                         : LEN(ROW_FILE_OPEN) + LEN(ROW_FILE_HREF_END) + LEN(ROW_FILE_NAME_END) +
                               extra + LEN(ROW_FILE_TITLE) +
                               dec_len(x->size) + LEN(ROW_FILE_BYTES) + size_len(x->size) +
                               LEN(ROW_FILE_LENGTH_END);
    n += url_encoded_len(x->name) + html_escaped_len(x->name);
    if (!x->is_dir && mime_playable(x->name))
        n += LEN(ROW_PLAY_OPEN) + url_encoded_len(x->name) + LEN(ROW_PLAY_END);
    n += LEN(ROW_MODIFIED) + LEN(ROW_END);
    if (date_shown(x->mtime))
        n += LEN(ROW_TIME_OPEN) + DATE_ISO_CHARS + LEN(ROW_TIME_MID) + DATE_CELL_CHARS +
             LEN(ROW_TIME_END);
    return n;
}

void put_html_tail(sbuf* b, int truncated) {
    sb_puts(b, HTML_TABLE_END);
    if (truncated) sb_puts(b, HTML_TRUNCATED);
    sb_puts(b, HTML_TAIL);
}

int dent_of(const dir_listing* l, int i, tovls_dent* t) {
    t->name = dir_ent(l, i)->name;
    t->is_dir = dir_ent(l, i)->is_dir;
    return dir_examine(l, i, &t->size, &t->mtime);
}

// 1 when a file the listing shows plays (by its name: nothing is examined).
int shows_media(const dir_listing* l) {
    for (int i = l->dirs; i < l->n; ++i)
        if (mime_playable(dir_ent(l, i)->name)) return 1;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Whole pages


// 1 when the name is of an audio, video or image type: its row may show what is known of it.
static int shows_facts(const char* name) {
    return mime_playable(name) || strncmp(mime_of(name), "image/", 6) == 0;
}

// 1 when a file the listing shows is a picture or a video: the grid is offered.
int shows_pictures(const dir_listing* l) {
    for (int i = l->dirs; i < l->n; ++i) {
        const char* t = mime_of(dir_ent(l, i)->name);
        if (strncmp(t, "image/", 6) == 0 || strncmp(t, "video/", 6) == 0) return 1;
    }
    return 0;
}

#define OWN_PICTURE_MAX_BYTES 262144  // an image without a smaller picture is shown up to this
#define PICTURE_BOX 160               // the size given to a picture whose own is not known

static char* kept_markup(sbuf* b) {
    char* out = b->failed || !b->n ? nullptr : x_strdup(sb_str(b));
    sb_free(b);
    return out;
}

void row_media_of(const char* rootname, const char* relpath, const tovls_dent* x,
                  row_media* out) {
    out->pic = out->facts = nullptr;
    if (!rootname || x->is_dir || !shows_facts(x->name)) return;
    media_info m;
    char thumb[THUMB_NAME_MAX_BYTES + 1];
    if (!media_known_in(rootname, relpath, x->name, x->size, x->mtime, 1, &m, thumb,
                        sizeof thumb))
        return;
    sbuf b;
    sb_init(&b);
    // The picture: the host's thumbnail or the one the file holds, else a small photo itself.
    int w = 0, h = 0;
    bool own = false;
    if (thumb[0]) {
        w = h = PICTURE_BOX;
    } else if (m.picture.len > 0) {
        w = m.picture.width > 0 ? m.picture.width : PICTURE_BOX;
        h = m.picture.height > 0 ? m.picture.height : PICTURE_BOX;
    } else if (strncmp(mime_of(x->name), "image/", 6) == 0 && m.width > 0 && m.height > 0 &&
               x->size <= OWN_PICTURE_MAX_BYTES) {
        w = m.width;
        h = m.height;
        own = true;
    }
    if (w > 0) {
        sb_puts(&b, "<img class=\"pic\" src=\"./");
        sb_url_encode(&b, x->name);
        sb_printf(&b, "%s\" width=\"%d\" height=\"%d\" loading=\"lazy\" alt=\"\">",
                  own ? "" : "?thumb", w, h);
        out->pic = kept_markup(&b);
    }
    if (m.duration_ms < 0 && !m.title[0]) return;
    sb_init(&b);
    sb_puts(&b, " <span class=\"facts\">");
    if (m.duration_ms >= 0) {  // "M:SS", or "H:MM:SS" from an hour on
        long long s = (m.duration_ms + 500) / 1000;
        if (s >= 3600) sb_printf(&b, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
        else sb_printf(&b, "%lld:%02lld", s / 60, s % 60);
        if (m.title[0]) sb_puts(&b, " \xc2\xb7 ");  // a middle dot between the two
    }
    if (m.title[0]) {
        if (m.artist[0]) {
            sb_html(&b, m.artist);
            sb_puts(&b, " \xe2\x80\x93 ");  // an en dash
        }
        sb_html(&b, m.title);
    }
    sb_puts(&b, "</span>");
    out->facts = kept_markup(&b);
}

void row_media_free(row_media* m) {
    free(m->pic);
    free(m->facts);
    m->pic = m->facts = nullptr;
}

size_t row_media_bytes(const row_media* m) {
    return (m->pic ? strlen(m->pic) + 1 : 0) + (m->facts ? strlen(m->facts) + 1 : 0);
}

// The files l shows whose rows may show facts, counted up to one past HTML_FACTS_MAX: past
// it, its rows show none.
int facts_count(const dir_listing* l) {
    int n = 0;
    for (int i = l->dirs; i < l->n && n <= HTML_FACTS_MAX; ++i)
        n += shows_facts(dir_ent(l, i)->name);
    return n;
}

int render_html_page(sbuf* b, const node* folder, const char* rootname, const char* relpath,
                     int with_base, const list_query* query, int grid) {
    dir_listing l;
    int rc = dir_open_page(folder, 0, &l, b, query);
    if (rc != 1) return rc;
    put_html_head(b, rootname, relpath, with_base, query, shows_media(&l), shows_pictures(&l),
                  grid);
    const bool facts = facts_count(&l) <= HTML_FACTS_MAX;
    for (int i = 0; i < l.n; ++i) {
        tovls_dent t;
        if (dent_of(&l, i, &t) != 0) continue;
        row_media m = {nullptr, nullptr};
        if (facts) row_media_of(rootname, relpath, &t, &m);
        put_html_row(b, &t, &m);
        row_media_free(&m);
    }
    put_html_tail(b, l.truncated);
    dir_close(&l);
    return 0;
}
