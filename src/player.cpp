// player: the player page, made whole from the folder reader's entries (it lists only what
// plays, with their subtitles). Leans on dirread for the entries in the listing's order, mime
// for what plays, pages for the pages' shared style, and text for the builder, escaping and
// the addresses.
#include "player.h"
#include "../include/tovls.h"  // the result codes
#include "pages.h"
#include "mime.h"
#include <cstdlib>
#include <cstring>

static const char PLAYER_SCRIPT[] =
    "(function () {\n"
    "  var v = document.getElementById('player');\n"
    "  var items = [].slice.call(document.querySelectorAll('#queue a.item'));\n"
    "  var at = Number(v.getAttribute('data-at'));\n"
    "  function show(i, play) {\n"
    "    if (i < 0 || i >= items.length) return;\n"
    "    at = i;\n"
    "    var a = items[i];\n"
    "    while (v.firstChild) v.removeChild(v.firstChild);\n"
    "    var subs = a.parentNode.querySelectorAll('.subs a');\n"
    "    for (var k = 0; k < subs.length; k++) {\n"
    "      var t = document.createElement('track');\n"
    "      t.kind = 'subtitles';\n"
    "      t.src = subs[k].getAttribute('href');\n"
    "      t.srclang = subs[k].getAttribute('data-lang');\n"
    "      t.label = subs[k].textContent;\n"
    "      v.appendChild(t);\n"
    "      t.track.mode = k === 0 ? 'showing' : 'disabled';\n"
    "    }\n"
    "    v.className = a.getAttribute('data-kind');\n"
    "    v.src = a.getAttribute('data-src');\n"
    "    document.getElementById('title').textContent = a.textContent;\n"
    "    for (var j = 0; j < items.length; j++) items[j].parentNode.className = j === i ? 'now' : '';\n"
    "    if (play) v.play().catch(function () {});\n"
    "  }\n"
    "  v.addEventListener('ended', function () { show(at + 1, true); });\n"
    "  document.getElementById('prev').addEventListener('click', function () { show(at - 1, true); });\n"
    "  document.getElementById('next').addEventListener('click', function () { show(at + 1, true); });\n"
    "  items.forEach(function (a, k) {\n"
    "    a.addEventListener('click', function (e) { e.preventDefault(); show(k, true); });\n"
    "  });\n"
    "  document.getElementById('tools').hidden = false;\n"
    "})();\n";

const char* player_script(void) { return PLAYER_SCRIPT; }

static const char PAGE_HEAD[] = PAGE_HEAD_TEXT;
// After the pages' shared style: every control 44 px high.
static const char PAGE_STYLE[] =
    "    h1 a, p a, .tools a, .tools button { display: inline-flex; align-items: center;"
    " min-height: 44px; box-sizing: border-box; }\n"
    "    .tools button { font: inherit; padding: 0 16px; }\n"
    "    .tools { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: center;"
    " margin: 8px 0; }\n"
    "    .tools[hidden] { display: none; }\n"
    "    #title { margin: 8px 0; font-weight: 600; overflow-wrap: anywhere; }\n"
    "    video { display: block; width: 100%; max-height: 70vh; background: #000; }\n"
    "    video.audio { height: 54px; background: transparent; }\n"
    "    #queue { list-style: none; margin: 8px 0; padding: 0; }\n"
    "    #queue li { border-bottom: 1px solid var(--rule); overflow-wrap: anywhere; }\n"
    "    #queue a.item { display: flex; align-items: center; min-height: 44px; }\n"
    "    #queue li.now a.item { font-weight: 600; }\n"
    "    .subs { color: var(--dim); font-size: 13px; }\n"
    "    .subs a { display: inline-flex; align-items: center; min-height: 44px;"
    " padding: 0 8px; }\n"
    "  </style>\n</head>\n<body>\n  <header><h1>";

// A subtitle beside a media file: its entry and its language ("" none).
struct sub_file {
    const char* name;
    char lang[16];
};

static int sub_cmp(const void* a, const void* b) {
    return strcmp(static_cast<const sub_file*>(a)->name, static_cast<const sub_file*>(b)->name);
}

// 1 for a subtitle's extension: srt, or vtt (ASCII case ignored); *srt says which.
static int subtitle_ext(const char* name, int* srt) {
    const char* dot = strrchr(name, '.');
    if (!dot) return 0;
    *srt = str_ieq(dot, ".srt");
    return *srt || str_ieq(dot, ".vtt");
}

// The length of name's stem: the name without its last extension.
static size_t stem_len(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && dot != name ? (size_t)(dot - name) : strlen(name);
}

// Whether sub (a subtitle's name) belongs to the media file whose stem is stem[0, n): the stem,
// then the extension, or a language of letters, digits and '-' (at most 15) and the extension.
static bool sub_of(const char* sub, const char* stem, size_t n, char* lang) {
    if (strncmp(sub, stem, n) != 0 || sub[n] != '.') return false;
    const char* rest = sub + n + 1;
    const char* dot = strrchr(rest, '.');
    lang[0] = 0;
    if (!dot) return true;  // "stem.srt"
    size_t k = (size_t)(dot - rest);
    if (k == 0 || k > 15) return false;
    for (size_t i = 0; i < k; ++i) {
        char c = rest[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
    }
    memcpy(lang, rest, k);
    lang[k] = 0;
    return true;
}

// The address of a subtitle, relative to the folder: as WebVTT.
static void put_sub_href(sbuf* b, const char* name) {
    int srt = 0;
    subtitle_ext(name, &srt);
    sb_puts(b, "./");
    sb_url_encode(b, name);
    if (srt) sb_puts(b, "?format=vtt");
}

// The query that keeps the page's order and filter, after a first parameter: "&sort=.." (the
// natural order, which is the default, unnamed).
static void put_order(sbuf* b, const list_query* q) {
    if (q && q->sort != SORT_NATURAL && q->sort >= 0 && q->sort < SORT_KINDS) {
        sb_puts(b, "&amp;sort=");
        sb_puts(b, sort_word(q->sort));
    }
    if (q && q->desc) sb_puts(b, "&amp;order=desc");
    if (q && q->q && *q->q) {
        sb_puts(b, "&amp;q=");
        sb_url_encode(b, q->q);
    }
}

// The subtitles of the media file name among subs[0, n) (sorted by name), each once, in
// their order: calls put(b, sub) for each.
template <typename F>
static void each_sub(const sub_file* subs, int n, const char* name, char* lang_out, F put) {
    size_t sn = stem_len(name);
    // The first whose name is not below the stem: every match follows it.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (strncmp(subs[mid].name, name, sn) < 0) lo = mid + 1;
        else hi = mid;
    }
    for (int i = lo; i < n && strncmp(subs[i].name, name, sn) == 0; ++i)
        if (sub_of(subs[i].name, name, sn, lang_out)) put(subs[i].name, lang_out);
}

int render_player_page(sbuf* b, const node* folder, const char* rootname, const char* relpath,
                       const char* start, int with_base, const list_query* query) {
    dir_listing l;
    int rc = dir_open_page(folder, 0, &l, b, query);
    if (rc != 1) return rc;
    // The subtitles among all of the folder's files, whatever the filter shows.
    int media = 0, nsubs = 0, at = 0;
    for (int i = l.dirs; i < l.n; ++i) {
        int srt;
        const char* name = dir_ent(&l, i)->name;
        if (mime_playable(name)) {
            if (start && strcmp(start, name) == 0) at = media;
            media += 1;
        }
        nsubs += subtitle_ext(name, &srt);
    }
    sub_file* subs = nsubs ? static_cast<sub_file*>(malloc((size_t)nsubs * sizeof(sub_file)))
                           : nullptr;
    if (nsubs && !subs) {
        dir_close(&l);
        b->failed = 1;
        return 0;
    }
    int k = 0;
    for (int i = l.dirs; i < l.n; ++i) {
        int srt;
        if (subtitle_ext(dir_ent(&l, i)->name, &srt)) subs[k++].name = dir_ent(&l, i)->name;
    }
    if (nsubs) qsort(subs, (size_t)nsubs, sizeof(sub_file), sub_cmp);

    sb_puts(b, PAGE_HEAD);
    const char* rel = relpath ? relpath : "";
    if (with_base) {
        sb_puts(b, "  <base href=\"/");
        sb_url_encode(b, rootname);
        sb_putc(b, '/');
        if (*rel) {
            sb_url_path(b, rel, 0);
            sb_putc(b, '/');
        }
        sb_puts(b, "\">\n");
    }
    sb_puts(b, "  <title>Play: /");
    sb_html(b, rootname);
    if (*rel) {
        sb_putc(b, '/');
        sb_html(b, rel);
    }
    sb_puts(b, "</title>\n  <style>\n");
    sb_puts(b, PAGE_BASE_STYLE);
    sb_puts(b, PAGE_STYLE);
    sb_puts(b, "<a href=\"./\">");
    sb_html(b, *rel ? strrchr(rel, '/') ? strrchr(rel, '/') + 1 : rel : rootname);
    sb_puts(b, "</a></h1></header>\n");
    // The first shown file, playable without the script.
    const char* first = nullptr;
    for (int i = l.dirs, m = 0; i < l.n && !first; ++i)
        if (mime_playable(dir_ent(&l, i)->name) && m++ == at) first = dir_ent(&l, i)->name;
    char lang[16];
    if (!first) {
        sb_puts(b, "  <p id=\"title\">Nothing here plays.</p>\n");
    } else {
        sb_puts(b, "  <p id=\"title\">");
        sb_html(b, first);
        sb_printf(b, "</p>\n  <video id=\"player\" class=\"%s\" controls preload=\"metadata\""
                     " playsinline data-at=\"%d\" src=\"./",
                  strncmp(mime_of(first), "audio/", 6) == 0 ? "audio" : "video", at);
        sb_url_encode(b, first);
        sb_puts(b, "\">");
        bool dflt = true;
        each_sub(subs, nsubs, first, lang, [&](const char* sub, const char* lg) {
            sb_puts(b, "<track kind=\"subtitles\" src=\"");
            put_sub_href(b, sub);
            sb_puts(b, "\" srclang=\"");
            sb_html(b, *lg ? lg : "und");
            sb_puts(b, "\" label=\"");
            sb_html(b, *lg ? lg : "Subtitles");
            sb_puts(b, dflt ? "\" default>" : "\">");
            dflt = false;
        });
        sb_puts(b, "</video>\n");
    }
    sb_puts(b, "  <div class=\"tools\" id=\"tools\" hidden><button type=\"button\" id=\"prev\">"
               "Previous</button><button type=\"button\" id=\"next\">Next</button></div>\n"
               "  <ol id=\"queue\">\n");
    for (int i = l.dirs, m = 0; i < l.n; ++i) {
        const char* name = dir_ent(&l, i)->name;
        if (!mime_playable(name)) continue;
        sb_puts(b, m++ == at ? "    <li class=\"now\"><a class=\"item\" href=\"./"
                             : "    <li><a class=\"item\" href=\"./");
        sb_url_encode(b, name);
        sb_puts(b, "?view=play");
        put_order(b, query);
        sb_puts(b, "\" data-src=\"./");
        sb_url_encode(b, name);
        sb_printf(b, "\" data-kind=\"%s\">",
                  strncmp(mime_of(name), "audio/", 6) == 0 ? "audio" : "video");
        sb_html(b, name);
        sb_puts(b, "</a>");
        bool any = false;
        each_sub(subs, nsubs, name, lang, [&](const char* sub, const char* lg) {
            sb_puts(b, any ? " <a href=\"" : " <span class=\"subs\">Subtitles: <a href=\"");
            put_sub_href(b, sub);
            sb_puts(b, "\" data-lang=\"");
            sb_html(b, *lg ? lg : "und");
            sb_puts(b, "\">");
            sb_html(b, *lg ? lg : "Subtitles");
            sb_puts(b, "</a>");
            any = true;
        });
        sb_puts(b, any ? "</span></li>\n" : "</li>\n");
    }
    sb_puts(b, "  </ol>\n  <p><a href=\"./\">The folder\xe2\x80\x99s listing</a></p>\n"
               "  <script>");
    sb_puts(b, PLAYER_SCRIPT);
    sb_puts(b, "</script>\n</body>\n</html>\n");
    free(subs);
    dir_close(&l);
    return 0;
}
