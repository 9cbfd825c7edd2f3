// listing tests: the HTML page (whole and in pieces) and the JSON pages, byte for byte, on
// real folders built in a fresh temporary tree and on rows in memory, and the pages equal to
// those the reference listing gives for the same folder.
#include "listing.h"
#include "listing_stream.h"
#include "listing_json.h"
#include "dirread.h"
#include "listing_ref.h"
#include "tovls.h"
#include "folder_node.h"
#include "support.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct listing {
    tovls_dent* e = nullptr;
    int n = 0;
    int truncated = 0;
    int rc = 0;
    explicit listing(const std::string& dir) { rc = list_dir(dir.c_str(), &e, &n, &truncated); }
    ~listing() { free_dents(e, n); }
    listing(const listing&) = delete;
    listing& operator=(const listing&) = delete;
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(e[i].name);
        return v;
    }
};

std::string html_of(const char* root, const char* rel, const tovls_dent* e, int n, int trunc,
                    int with_base = 0) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_html(&b, root, rel, e, n, trunc, with_base));
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

// The library's own HTML page of the folder at dir, whole.
std::string html_page_of(const std::string& dir, const char* root, const char* rel,
                         int with_base) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_html_page(&b, folder_node(dir).get(), root, rel, with_base));
    EXPECT_EQ(0, b.failed);
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

// The stream's bytes, read chunk bytes at a time until it ends; "" when it does not open.
// *length is the length it announced.
std::string stream_bytes_of(const node* dir, const char* root, const char* rel, int with_base,
                            size_t chunk, int* rc, long long* length) {
    html_stream* h = nullptr;
    *rc = open_examined([&] { return html_stream_open(dir, root, rel, with_base, &h, length); });
    if (*rc != 0) {
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(0, *length);
        return "";
    }
    std::string s;
    std::vector<char> buf(chunk);
    for (int i = 0; i < 10000000; ++i) {
        size_t k = html_stream_read(h, buf.data(), chunk);
        if (k == 0) break;
        EXPECT_LE(k, chunk);
        s.append(buf.data(), k);
    }
    html_stream_close(h);
    return s;
}

std::string stream_bytes(const std::string& dir, const char* root, const char* rel,
                         int with_base, size_t chunk, int* rc, long long* length) {
    return stream_bytes_of(folder_node(dir).get(), root, rel, with_base, chunk, rc, length);
}

// The same page made in pieces, which must come to the length announced.
std::string streamed_page_of(const std::string& dir, const char* root, const char* rel,
                             int with_base, size_t chunk) {
    int rc = -1;
    long long length = -1;
    std::string s = stream_bytes(dir, root, rel, with_base, chunk, &rc, &length);
    EXPECT_EQ(0, rc);
    EXPECT_EQ((long long)s.size(), length);
    return s;
}

std::string json_of(const tovls_dent* e, int n, int offset, int limit) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_json(&b, e, n, offset, limit, 0));
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

tovls_dent dent(const char* name, int is_dir, long long size, long long mtime) {
    tovls_dent d;
    d.name = const_cast<char*>(name);
    d.is_dir = is_dir;
    d.size = is_dir ? -1 : size;
    d.mtime = mtime;
    return d;
}

std::string escaped(const std::string& s) {
    sbuf b;
    sb_init(&b);
    sb_html(&b, s.c_str());
    std::string out(sb_str(&b), b.n);
    sb_free(&b);
    return out;
}

std::string encoded(const std::string& s, bool path) {
    sbuf b;
    sb_init(&b);
    if (path) sb_url_path(&b, s.c_str(), 0);
    else sb_url_encode(&b, s.c_str());
    std::string out(sb_str(&b), b.n);
    sb_free(&b);
    return out;
}

// The heading's path: "/" and every folder on the way a link, the folder itself text.
std::string crumbs(const std::string& root, const char* rel_or_null) {
    const std::string rel = rel_or_null ? rel_or_null : "";
    std::string out = "<a href=\"/\">/</a>";
    if (rel.empty()) return out + escaped(root);
    out += "<a href=\"/" + encoded(root, false) + "/\">" + escaped(root) + "</a>";
    for (size_t at = 0;;) {
        const size_t slash = rel.find('/', at);
        out += "/";
        if (slash == std::string::npos) return out + escaped(rel.substr(at));
        if (slash > at)
            out += "<a href=\"/" + encoded(root, false) + "/" + encoded(rel.substr(0, slash), true) +
                   "/\">" + escaped(rel.substr(at, slash - at)) + "</a>";
        at = slash + 1;
    }
}

// The fixed texts of the HTML page, written out once for the folder at rel in root; base is the
// <base> line's address, media set for a folder holding a file a player plays (the page then
// offers Play all and the playlist), pictures for one holding a video or an image (the page
// then offers the grid).
std::string page_head(const std::string& root, const char* rel, const std::string& base = "",
                      bool media = false, bool pictures = false) {
    const std::string shown = "/" + escaped(root) + (rel && *rel ? "/" + escaped(rel) : "");
    return std::string(
           "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "  <meta charset=\"utf-8\">\n"
           "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "  <meta name=\"color-scheme\" content=\"light dark\">\n") +
           (base.empty() ? "" : "  <base href=\"" + base + "\">\n") +
           "  <title>Index of " + shown + "</title>\n"
           "  <style>\n"
           "    :root { color-scheme: light dark; --fg: #1f1f1f; --bg: #ffffff; --link:"
           " #0a58b8; --dim: #595959; --rule: #d9d9d9; }\n"
           "    @media (prefers-color-scheme: dark) { :root { --fg: #e6e6e6; --bg: #121212;"
           " --link: #8ec5ff; --dim: #b3b3b3; --rule: #3a3a3a; } }\n"
           "    body { margin: 0 auto; padding: 8px 12px; max-width: 64em; color: var(--fg);"
           " background: var(--bg); font-family: \"Segoe UI\", system-ui, sans-serif;"
           " font-size: 15px; line-height: 1.4; }\n"
           "    h1 { font-size: 1.25em; font-weight: 600; margin: 8px 0; overflow-wrap:"
           " anywhere; }\n"
           "    a { color: var(--link); }\n"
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
           "    #index img.pic { width: 40px; height: 40px; object-fit: cover; vertical-align:"
           " middle; margin-right: 8px; }\n"
           "    #index .facts { color: var(--dim); }\n"
           "    #index a.play1 { text-decoration: none; padding: 0 4px; }\n"
           "    @media (max-width: 600px) {\n"
           "      #index, #index tbody { display: block; }\n"
           "      #index thead tr { display: flex; flex-wrap: wrap; }\n"
           "      #index thead th { border: 0; padding: 6px 12px 6px 0; width: auto; }\n"
           "      #index thead .length, #index thead .modified { width: auto; text-align: left; }\n"
           "      #index tbody tr { display: flex; flex-wrap: wrap; position: relative;"
           " min-height: 44px; box-sizing: border-box; padding: 6px 0; border-bottom: 1px solid"
           " var(--rule); }\n"
           "      #index td { border: 0; padding: 0; }\n"
           "      #index td.name { flex: 1 1 100%; min-width: 0; }\n"
           "      #index td.length, #index td.modified { width: auto; font-size: 13px;"
           " text-align: left; padding-right: 12px; }\n"
           "      #index td.length:empty { display: none; }\n"
           "      #index td.name a::after { content: \"\"; position: absolute; inset: 0; }\n"
           "      .tools a, .tools button, .tools input, #index thead th a, h1 a { display:"
           " inline-flex; align-items: center; min-height: 44px; box-sizing: border-box; }\n"
           "      #index td.name a.play1 { position: relative; z-index: 1; display: inline-flex;"
           " justify-content: center; align-items: center; min-width: 44px; min-height: 44px; }\n"
           "      #index td.name a.play1::after { content: none; }\n"
           "    }\n"
           "    #index.grid, #index.grid tbody, #index.grid td { display: block; border: 0;"
           " padding: 0; }\n"
           "    #index.grid thead tr { display: flex; flex-wrap: wrap; }\n"
           "    #index.grid thead th { border: 0; width: auto; padding: 6px 12px 6px 0; }\n"
           "    #index.grid tbody { display: grid; grid-template-columns: repeat(auto-fill,"
           " minmax(168px, 1fr)); gap: 8px; align-items: start; }\n"
           "    #index.grid tbody tr { display: block; position: relative; min-height: 44px;"
           " padding: 6px; border: 1px solid var(--rule); border-radius: 6px; }\n"
           "    #index.grid td.length, #index.grid td.modified { display: none; }\n"
           "    #index.grid td.name a { display: block; }\n"
           "    #index.grid img.pic { display: block; width: auto; height: auto; max-width: 160px;"
           " max-height: 160px; margin: 0 auto 6px; object-fit: contain; }\n"
           "    #index.grid .facts { display: block; font-size: 13px; }\n"
           "  </style>\n"
           "</head>\n"
           "<body>\n"
           "  <section id=\"main\">\n"
           "    <header><h1>Index of " + crumbs(root, rel) + "</h1></header>\n"
           "    <div class=\"tools\">\n"
           "      <form class=\"find\" method=\"get\" role=\"search\"><input type=\"search\""
           " name=\"q\" aria-label=\"Names holding\" placeholder=\"Names holding\" value=\"\">"
           " <button type=\"submit\">Filter</button></form>\n" +
           (media ? "      <a class=\"play\" rel=\"nofollow\" href=\"?view=play&amp;sort=natural\">Play all</a>\n"
                    "      <a class=\"playlist\" rel=\"nofollow\" href=\"?format=m3u&amp;sort=natural\">"
                    "Playlist (M3U)</a>\n"
                  : "") +
           "      <form class=\"download\" action=\"./\" method=\"get\"><input type=\"hidden\" "
           "name=\"format\" value=\"zip\"><button type=\"submit\">Download all (zip)</button></form>\n"
           "      <a class=\"natural\" rel=\"nofollow\" href=\"?sort=natural\">Numbers in order (2 before"
           " 10)</a>\n" +
           (pictures ? "      <a class=\"view\" rel=\"nofollow\" href=\"?view=grid&amp;sort=name\">Grid</a>\n"
                     : "") +
           "    </div>\n"
           "    <table id=\"index\">\n"
           "    <thead>\n"
           "      <tr><th class=\"name\" aria-sort=\"ascending\"><a rel=\"nofollow\""
           " href=\"?sort=name&amp;order=desc\">Name \xe2\x96\xb2</a></th><th"
           " class=\"length\"><a rel=\"nofollow\" href=\"?sort=size&amp;order=desc\">Size</a></th><th"
           " class=\"modified\"><a rel=\"nofollow\" href=\"?sort=modified&amp;order=desc\">Modified"
           " (UTC)</a></th></tr>\n"
           "    </thead>\n"
           "    <tbody>\n";
}
const std::string PARENT_ROW =
    "      <tr class=\"parent\">\n"
    "        <td class=\"name\"><a href=\"../\">../</a></td>\n"
    "        <td class=\"length\"></td>\n"
    "        <td class=\"modified\"></td>\n"
    "      </tr>\n";
std::string page_tail(bool truncated) {
    return std::string("    </tbody>\n    </table>\n") +
           (truncated ? "    <!-- listing truncated -->\n" : "") +
           "  </section>\n</body>\n</html>\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// HTML page

TEST(RenderHtml, WholePageForARealFolder) {
    TempDir t;
    make_dir(t / "sub dir");
    set_mtime(t / "sub dir", 1700000000);
    write_file(t / "1000", std::string(1000, '1'));
    set_mtime(t / "1000", 0);
    write_file(t / "a&b.txt", std::string(1234567, 'a'));
    set_mtime(t / "a&b.txt", 1700000000);
    write_file(t / "q\"'<>.txt", "");
    set_mtime(t / "q\"'<>.txt", 86399);
    write_file(t / "\xc3\xa9.mkv", std::string(999, 'e'));
    set_mtime(t / "\xc3\xa9.mkv", 951782400);
    write_file(t / ".secret", "never listed");
    listing l(t.path);
    ASSERT_EQ(5, l.n);
    const std::string rows =
        "      <tr class=\"directory\">\n"
        "        <td class=\"name\"><a href=\"./sub%20dir/\">sub dir/</a></td>\n"
        "        <td class=\"length\"></td>\n"
        "        <td class=\"modified\"><time datetime=\"2023-11-14T22:13:20Z\">"
        "2023-11-14 22:13</time></td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./1000\">1000</a></td>\n"
        "        <td class=\"length\" title=\"1000 bytes\">1000 B</td>\n"
        "        <td class=\"modified\"><time datetime=\"1970-01-01T00:00:00Z\">"
        "1970-01-01 00:00</time></td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./a%26b.txt\">a&amp;b.txt</a></td>\n"
        "        <td class=\"length\" title=\"1234567 bytes\">1.2 MiB</td>\n"
        "        <td class=\"modified\"><time datetime=\"2023-11-14T22:13:20Z\">"
        "2023-11-14 22:13</time></td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./q%22%27%3C%3E.txt\">"
        "q&quot;&#x27;&lt;&gt;.txt</a></td>\n"
        "        <td class=\"length\" title=\"0 bytes\">0 B</td>\n"
        "        <td class=\"modified\"><time datetime=\"1970-01-01T23:59:59Z\">"
        "1970-01-01 23:59</time></td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./%C3%A9.mkv\">\xc3\xa9.mkv</a> <a class=\"play1\" "
        "rel=\"nofollow\" href=\"./%C3%A9.mkv?view=play\" aria-label=\"Play\">\xe2\x96\xb6</a></td>\n"
        "        <td class=\"length\" title=\"999 bytes\">999 B</td>\n"
        "        <td class=\"modified\"><time datetime=\"2000-02-29T00:00:00Z\">"
        "2000-02-29 00:00</time></td>\n"
        "      </tr>\n";
    const char* const shown = "Action & <more>";  // the folder in the root
    // The .mkv plays: the page offers Play all.
    EXPECT_EQ(page_head("Movies", shown, "", true, true) + PARENT_ROW + rows + page_tail(false),
              html_of("Movies", "Action & <more>", l.e, l.n, 0));
    EXPECT_EQ(page_head("Movies", shown, "", true, true) + PARENT_ROW + rows + page_tail(true),
              html_of("Movies", "Action & <more>", l.e, l.n, 1));
    EXPECT_EQ(page_head("Movies", shown, "/Movies/Action%20%26%20%3Cmore%3E/", true, true) + PARENT_ROW + rows +
                  page_tail(false),
              html_of("Movies", "Action & <more>", l.e, l.n, 0, 1));
    EXPECT_EQ(page_head("Movies", "") + page_tail(false), html_of("Movies", "", nullptr, 0, 0));
    // The library's own page of the folder, whole and in pieces of any size, to the byte.
    EXPECT_EQ(page_head("Movies", shown, "", true, true) + PARENT_ROW + rows + page_tail(false),
              html_page_of(t.path, "Movies", "Action & <more>", 0));
    const std::string based = page_head("Movies", shown, "/Movies/Action%20%26%20%3Cmore%3E/", true, true) +
                              PARENT_ROW + rows + page_tail(false);
    EXPECT_EQ(based, html_page_of(t.path, "Movies", "Action & <more>", 1));
    for (size_t chunk : {1, 7, 65536})
        EXPECT_EQ(based, streamed_page_of(t.path, "Movies", "Action & <more>", 1, chunk))
            << chunk;
}

TEST(RenderHtml, DisplayPathOfAnyLength) {
    struct shown_case { const char* rel; std::string shown; };
    const std::string long_rel(1500, 'r');  // past any fixed-size title buffer
    const shown_case cases[] = {
        {nullptr, "/Movies"}, {"", "/Movies"}, {"Action", "/Movies/Action"},
        {"Action/2020", "/Movies/Action/2020"}, {"a/", "/Movies/a/"},
        {long_rel.c_str(), "/Movies/" + long_rel},
    };
    for (const shown_case& c : cases)
        EXPECT_EQ(page_head("Movies", c.rel) + (c.rel && *c.rel ? PARENT_ROW : "") + page_tail(false),
                  html_of("Movies", c.rel, nullptr, 0, 0))
            << c.shown.size();
}

// The <base> of a page served at its folder's address without the slash names that address with
// it, encoded as the links are; the "../" row stands in every folder below the root's top.
TEST(RenderHtml, BaseAddressAndParentRow) {
    struct base_case { const char* root; const char* rel; const char* base; bool parent; };
    const base_case cases[] = {
        {"Movies", nullptr, "/Movies/", false},
        {"Movies", "", "/Movies/", false},
        {"Movies", "/", "/Movies///", false},
        {"Movies", "Action", "/Movies/Action/", true},
        {"Movies", "Action/2020 Best", "/Movies/Action/2020%20Best/", true},
        {"m.v-1_x", "a b#%?/\xc3\xa9\"'<>&", "/m.v-1_x/a%20b%23%25%3F/%C3%A9%22%27%3C%3E%26/",
         true},
        {"Movies", "a//b", "/Movies/a//b/", true},
    };
    for (const base_case& c : cases) {
        const std::string body = (c.parent ? PARENT_ROW : "") + page_tail(false);
        EXPECT_EQ(page_head(c.root, c.rel, c.base) + body, html_of(c.root, c.rel, nullptr, 0, 0, 1))
            << c.base;
        EXPECT_EQ(page_head(c.root, c.rel) + body, html_of(c.root, c.rel, nullptr, 0, 0, 0)) << c.base;
    }
}

// The head of a page shown in some order and filter: the form holds the text (escaped) and
// the order (hidden fields, only when not the default), every link carries the order and the
// text (percent-encoded), the column of the order shown is marked and reverses it, the note
// names the filter with a link to all, and Play all keeps both (natural order for the name
// order). The parts are looked for one by one in the page's head.
TEST(RenderHtml, OrderAndFilterCarriedByTheHead) {
    struct head_case {
        list_query q;
        int media;
        std::vector<std::string> has;
        std::vector<std::string> lacks;
    };
    const std::string amp = "&amp;";
    const head_case cases[] = {
        {{SORT_NAME, 0, nullptr}, 0,
         {"value=\"\"> <button", "<th class=\"name\" aria-sort=\"ascending\">",
          "href=\"?sort=name" + amp + "order=desc\">Name \xe2\x96\xb2</a>",
          "href=\"?sort=size" + amp + "order=desc\">Size</a>", "href=\"?sort=natural\">"},
         {"class=\"play\"", "name=\"sort\"", "name=\"order\"", "class=\"note\""}},
        {{SORT_SIZE, 0, nullptr}, 1,
         {"<th class=\"length\" aria-sort=\"ascending\"><a rel=\"nofollow\" href=\"?sort=size" +
              amp + "order=desc\">Size \xe2\x96\xb2</a>",
          "<input type=\"hidden\" name=\"sort\" value=\"size\">",
          "href=\"?view=play" + amp + "sort=size\">Play all</a>",
          "href=\"?format=m3u" + amp + "sort=size\">Playlist (M3U)</a>",
          "<th class=\"name\"><a rel=\"nofollow\" href=\"?sort=name\">Name</a>"},
         {"name=\"order\"", "aria-sort=\"descending\""}},
        {{SORT_NATURAL, 1, "a&b \"c\" %\xc3\xa9"}, 1,
         {"value=\"a&amp;b &quot;c&quot; %\xc3\xa9\">",
          "<input type=\"hidden\" name=\"sort\" value=\"natural\">"
          "<input type=\"hidden\" name=\"order\" value=\"desc\">",
          "<th class=\"name\" aria-sort=\"descending\"><a rel=\"nofollow\" href=\"?sort=natural" +
              amp + "q=a%26b%20%22c%22%20%25%C3%A9\">Name \xe2\x96\xbc</a>",
          "href=\"?sort=modified" + amp + "order=desc" + amp + "q=a%26b%20%22c%22%20%25%C3%A9\">",
          "href=\"?view=play" + amp + "sort=natural" + amp + "order=desc" + amp +
              "q=a%26b%20%22c%22%20%25%C3%A9\">Play all</a>",
          "Names holding \xe2\x80\x9c" "a&amp;b &quot;c&quot; %\xc3\xa9\xe2\x80\x9d",
          "href=\"?sort=natural" + amp + "order=desc\">show all</a>"},
         {"class=\"natural\"", "a&b"}},
        {{SORT_MODIFIED, 1, "x"}, 0,
         {"<th class=\"modified\" aria-sort=\"descending\"><a rel=\"nofollow\" href=\"?sort=modified" +
              amp + "q=x\">Modified (UTC) \xe2\x96\xbc</a>",
          "href=\"?sort=natural" + amp + "q=x\">Numbers in order"},
         {"class=\"play\""}},
    };
    for (const head_case& c : cases) {
        sbuf b;
        sb_init(&b);
        put_html_head(&b, "r", "", 0, &c.q, c.media);
        const std::string head(sb_str(&b), b.n);
        sb_free(&b);
        for (const std::string& want : c.has)
            EXPECT_NE(std::string::npos, head.find(want)) << c.q.sort << " " << want << "\n" << head;
        for (const std::string& not_want : c.lacks)
            EXPECT_EQ(std::string::npos, head.find(not_want)) << c.q.sort << " " << not_want;
    }
}

// Sizes in binary units with one decimal, rounded to the nearest tenth, the exact count of
// bytes in the title; under 1 KiB the bytes themselves.
TEST(RenderHtml, BinaryUnitSizes) {
    struct size_case { long long size; const char* shown; };
    const size_case cases[] = {
        {0, "0 B"}, {7, "7 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1075, "1.0 KiB"},
        {1076, "1.1 KiB"}, {1535, "1.5 KiB"}, {31457280, "30.0 MiB"},
        {1048524, "1023.9 KiB"}, {1048525, "1.0 MiB"},  // 1023.95 KiB rounds into the next unit
        {1048576, "1.0 MiB"}, {5368709120LL, "5.0 GiB"}, {1099511627776LL, "1.0 TiB"},
        {LLONG_MAX, "8.0 EiB"},
    };
    for (const size_case& c : cases) {
        tovls_dent d = dent("f", 0, c.size, 0);
        std::string page = html_of("r", "", &d, 1, 0);
        std::string cell = "<td class=\"length\" title=\"" + std::to_string(c.size) + " bytes\">" +
                           c.shown + "</td>\n";
        EXPECT_NE(std::string::npos, page.find(cell)) << c.size;
    }
}

// A row's length counted without making it is the length of the row made, for names that
// need every escape, every size unit and dates at and past both ends of the years shown.
TEST(RenderHtml, RowLengthCountedIsTheRowMade) {
    const char* const names[] = {"plain.mp4", "a&b<c>d\"e'f", "tab\there", "caf\xc3\xa9 \xff%",
                                 "", "\x01\x1f\x7f~-._"};
    const long long sizes[] = {-1, 0, 1023, 1024, 1048525, 5368709120LL, LLONG_MAX};
    const long long times[] = {0, -1, 1767225600, -62167219200LL, -62167219201LL,
                               253402300799LL, 253402300800LL, LLONG_MIN, LLONG_MAX};
    for (const char* name : names)
        for (int is_dir = 0; is_dir < 2; ++is_dir)
            for (long long size : sizes)
                for (long long t : times) {
                    tovls_dent d = dent(name, is_dir, size, t);
                    char pic[] = "<img class=\"pic\">", facts[] = " <span>1:00</span>";
                    const row_media m = {pic, facts};
                    for (const row_media* shown : {(const row_media*)nullptr, &m}) {
                        sbuf b;
                        sb_init(&b);
                        put_html_row(&b, &d, shown);
                        EXPECT_EQ(b.n, html_row_len(&d, shown))
                            << name << " " << is_dir << " " << size << " " << t;
                        sb_free(&b);
                    }
                }
}

// ---------------------------------------------------------------------------------------
// Escaping of odd names, in memory and from a real folder

namespace {

struct odd_name { const char* name; const char* href; const char* html; const char* json; };
const odd_name ODD[] = {
    {"a b", "a%20b", "a b", "a b"},
    {"100%", "100%25", "100%", "100%"},
    {"#1", "%231", "#1", "#1"},
    {"say \"hi\"", "say%20%22hi%22", "say &quot;hi&quot;", "say \\\"hi\\\""},
    {"it's", "it%27s", "it&#x27;s", "it's"},
    {"a&b", "a%26b", "a&amp;b", "a&b"},
    {"<b>", "%3Cb%3E", "&lt;b&gt;", "<b>"},
    {"line\nfeed", "line%0Afeed", "line&#x0A;feed", "line\\nfeed"},
    {"x\x01y", "x%01y", "x&#x01;y", "x\\u0001y"},
    {"esc\x1b", "esc%1B", "esc&#x1B;", "esc\\u001b"},
    {"tab\tcr\r", "tab%09cr%0D", "tab&#x09;cr&#x0D;", "tab\\tcr\\r"},
    {"back\\slash", "back%5Cslash", "back\\slash", "back\\\\slash"},
    {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    {"~-._", "~-._", "~-._", "~-._"},
    {"del\x7f", "del%7F", "del\x7f", "del\x7f"},
    {"bad\xff", "bad%FF", "bad\xff", "bad\xef\xbf\xbd"},  // JSON is UTF-8; the link keeps the byte
    {"a/b", "a%2Fb", "a/b", "a/b"},
};

}  // namespace

TEST(RenderEscaping, OddNamesInRowsAndItems) {
    for (const odd_name& c : ODD) {
        for (int is_dir = 0; is_dir <= 1; ++is_dir) {
            tovls_dent d = dent(c.name, is_dir, 3, 5);
            const std::string slash = is_dir ? "/" : "";
            std::string page = html_of("r", "", &d, 1, 0);
            std::string link =
                std::string("<a href=\"./") + c.href + slash + "\">" + c.html + slash + "</a>";
            EXPECT_NE(std::string::npos, page.find(link)) << c.href << " dir " << is_dir;
            std::string item = std::string("{\"items\":[{\"name\":\"") + c.json +
                               "\",\"kind\":\"" + (is_dir ? "dir\"" : "file\",\"size\":3") +
                               ",\"mtime_unix\":5,\"href\":\"" + c.href + slash +
                               "\"}],\"next\":null}";
            EXPECT_EQ(item, json_of(&d, 1, 0, 0)) << c.href << " dir " << is_dir;
        }
    }
}

TEST(RenderEscaping, NamesFromDiskPassThroughUnchanged) {
    TempDir t;
    std::vector<std::string> want;
    for (const odd_name& c : ODD) {
        if (strchr(c.name, '/')) continue;  // no file name holds a '/'
        write_file(t / c.name, "abc");
        want.push_back(std::string("{\"name\":\"") + c.json + "\",\"kind\":\"file\",\"size\":3,");
    }
    write_file(t / ".leading dot", "");
    listing l(t.path);
    ASSERT_EQ(0, l.rc);
    ASSERT_EQ((int)want.size(), l.n);
    std::string page = json_of(l.e, l.n, 0, 0);
    for (const std::string& w : want) EXPECT_NE(std::string::npos, page.find(w)) << w;
    EXPECT_EQ(std::string::npos, page.find("leading"));
}

// ---------------------------------------------------------------------------------------
// JSON page

TEST(RenderJson, WholeDocument) {
    tovls_dent e[] = {dent("d", 1, 0, 5), dent("a b", 0, 1234567, 1700000000)};
    EXPECT_EQ("{\"items\":[{\"name\":\"d\",\"kind\":\"dir\",\"mtime_unix\":5,\"href\":\"d/\"},"
              "{\"name\":\"a b\",\"kind\":\"file\",\"size\":1234567,\"mtime_unix\":1700000000,"
              "\"href\":\"a%20b\"}],\"next\":null}",
              json_of(e, 2, 0, 0));
    EXPECT_EQ("{\"items\":[{\"name\":\"d\",\"kind\":\"dir\",\"mtime_unix\":5,\"href\":\"d/\"}],"
              "\"next\":\"1\"}",
              json_of(e, 2, 0, 1));
    EXPECT_EQ("{\"items\":[],\"next\":null}", json_of(nullptr, 0, 0, 0));
    EXPECT_EQ("{\"items\":[],\"next\":null}", json_of(e, 2, 2, 0));
}

TEST(RenderJson, WindowOver1200Entries) {
    std::vector<std::string> names;
    for (int i = 0; i < 1200; ++i) names.push_back("e" + std::to_string(10000 + i));
    std::vector<tovls_dent> e;
    for (const std::string& n : names) e.push_back(dent(n.c_str(), 0, 1, 1));
    struct window_case { int offset; int limit; int first; int count; const char* next; };
    const window_case cases[] = {
        {0, 0, 0, 500, "\"500\""},        {500, 500, 500, 500, "\"1000\""},
        {1000, 0, 1000, 200, "null"},     {0, 1000, 0, 500, "\"500\""},
        {0, 501, 0, 500, "\"500\""},      {0, -3, 0, 500, "\"500\""},
        {-5, 0, 0, 500, "\"500\""},       {INT_MIN, 10, 0, 10, "\"10\""},
        {5000, 0, 0, 0, "null"},          {1200, 1, 0, 0, "null"},
        {INT_MAX, 500, 0, 0, "null"},     {1199, 1, 1199, 1, "null"},
        {1198, 1, 1198, 1, "\"1199\""},   {0, 1, 0, 1, "\"1\""},
        {700, 499, 700, 499, "\"1199\""}, {700, 500, 700, 500, "null"},
        {1, 500, 1, 500, "\"501\""},
    };
    for (const window_case& c : cases) {
        std::string page = json_of(e.data(), (int)e.size(), c.offset, c.limit);
        std::string what = std::to_string(c.offset) + "," + std::to_string(c.limit);
        int items = 0;
        for (size_t at = page.find("{\"name\":"); at != std::string::npos;
             at = page.find("{\"name\":", at + 1))
            ++items;
        EXPECT_EQ(c.count, items) << what;
        EXPECT_EQ(std::string("],\"next\":") + c.next + "}", page.substr(page.rfind(']')))
            << what;
        if (c.count > 0) {
            EXPECT_EQ(0u, page.find("{\"items\":[{\"name\":\"" + names[c.first] + "\""))
                << what;
            std::string last = "{\"name\":\"" + names[c.first + c.count - 1] + "\"";
            EXPECT_EQ(page.rfind("{\"name\":"), page.find(last)) << what;
        }
    }
}

namespace {

std::string page_of(const std::string& dir, int offset, int limit) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_json_page(&b, folder_node(dir).get(), offset, limit));
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

// The page list_dir and render_json give for the same folder: what a page must equal.
std::string whole_page_of(const std::string& dir, int offset, int limit) {
    listing l(dir);
    return json_of(l.e, l.n, offset, limit);
}

}  // namespace

// A page examines only its own entries, yet equals the page cut from the whole listing, at
// every cursor: a folder of 3,000 entries of every kind, its names read once and kept (the
// folder's time is set in the past, so they may be), then changed in the ways that do and do
// not touch the folder itself.
TEST(JsonPage, EveryCursorEqualsTheWholeListingsWindow) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    for (int i = 0; i < 2900; ++i) write_file(d + "/f" + std::to_string(100000 + i * 7919 % 9973), "x");
    for (int i = 0; i < 90; ++i) make_dir(d + "/d" + std::to_string(500 + i));
    make_link("f100000", d + "/link-in");
    make_link("d500", d + "/link-dir");
    make_link("/", d + "/link-out");
    make_link("nowhere", d + "/broken");
    write_file(d + "/.hidden", "");
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
    set_mtime(d, 1000000000);
    listing whole(d);
    ASSERT_GE(whole.n, 2990);
    for (int limit : {50, 500}) {
        for (int off = -1; off <= whole.n + 1; off += (limit == 50 ? 1 : 499))
            ASSERT_EQ(json_of(whole.e, whole.n, off, limit), page_of(d, off, limit))
                << off << " " << limit;
    }
    // A file grows: the folder is unchanged, the kept names serve, the page shows the size now.
    write_file(d + "/f100000", "grown");
    set_mtime(d, 1000000000);
    EXPECT_EQ(whole_page_of(d, 90, 10), page_of(d, 90, 10));
    EXPECT_NE(std::string::npos, page_of(d, 90, 10).find("\"size\":5"));
    // An entry added changes the folder: the names are read again.
    write_file(d + "/a-new", "n");
    EXPECT_EQ(whole_page_of(d, 90, 500), page_of(d, 90, 500));
    EXPECT_NE(std::string::npos, page_of(d, 90, 500).find("a-new"));
}

// Entries that vanish or can no longer be examined after the names were read are left out of
// their page; the cursors stay positions in the names, so no other entry moves or repeats.
TEST(JsonPage, EntriesThatVanishAreLeftOutAndTheCursorsHold) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    for (int i = 0; i < 1200; ++i) {
        if (i == 101 || i == 103) continue;  // links into a hidden folder, below
        write_file(d + "/f" + std::to_string(10000 + i), "x");
    }
    make_dir(d + "/.store");
    write_file(d + "/.store/one", "x");
    write_file(d + "/.store/three", "x");
    make_link(".store/one", d + "/f10101");
    make_link(".store/three", d + "/f10103");
    set_mtime(d, 1000000000);
    const std::string before = page_of(d, 100, 10);  // names read and kept
    EXPECT_EQ(whole_page_of(d, 100, 10), before);
    EXPECT_NE(std::string::npos, before.find("f10101"));
    // Gone (the link now dangles) and turned into a pipe, changed in the hidden folder: the
    // listed folder itself does not change.
    ASSERT_EQ(0, unlink((d + "/.store/one").c_str()));
    ASSERT_EQ(0, unlink((d + "/.store/three").c_str()));
    ASSERT_EQ(0, mkfifo((d + "/.store/three").c_str(), 0644));
    const std::string after = page_of(d, 100, 10);
    EXPECT_EQ(std::string::npos, after.find("f10101"));
    EXPECT_EQ(std::string::npos, after.find("f10103"));
    for (const char* kept : {"f10100", "f10102", "f10104", "f10109"})
        EXPECT_NE(std::string::npos, after.find(kept)) << kept;
    EXPECT_EQ(std::string::npos, after.find("f10110"));   // the window did not slide
    EXPECT_NE(std::string::npos, after.find("\"next\":\"110\""));
    EXPECT_EQ(TOVLS_ENOENT, [&] {
        sbuf b;
        sb_init(&b);
        int rc = render_json_page(&b, folder_node((t / "missing")).get(), 0, 10);
        sb_free(&b);
        return rc;
    }());
}

// ---------------------------------------------------------------------------------------
// Every form of one folder

// The whole HTML page, the page in pieces and the JSON pages of a folder holding every kind of
// entry equal what the reference listing gives for the same folder.
TEST(ListingForms, EachEqualsTheReferenceForTheSameFolder) {
    TempDir t;
    write_file(t / "outside.mkv", "o");
    const std::string d = t / "m";
    make_dir(d);
    make_dir(d + "/sub dir");
    make_dir(d + "/.hidden-dir");
    for (int i = 0; i < 40; ++i) {
        const std::string f = d + "/file " + std::to_string(i * 37 % 101) + (i % 3 ? ".mkv" : "");
        write_file(f, std::string((size_t)i * 100, 'x'));
        set_mtime(f, 1700000000 + i);
    }
    for (const odd_name& c : ODD)
        if (!strchr(c.name, '/')) write_file(d + "/" + c.name, "abc");
    write_file(d + "/.hidden", "h");
    make_link("sub dir", d + "/link-dir");
    make_link("file 0", d + "/link-in");
    make_link("../outside.mkv", d + "/link-out");
    make_link("nowhere", d + "/broken");
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
    listing l(d);
    ASSERT_EQ(0, l.rc);
    ASSERT_EQ(0, l.truncated);
    ASSERT_GT(l.n, 50);
    for (const char* rel : {"", "a/b"}) {
        for (int with_base = 0; with_base <= 1; ++with_base) {
            const std::string want = html_of("m", rel, l.e, l.n, 0, with_base);
            EXPECT_EQ(want, html_page_of(d, "m", rel, with_base)) << rel << with_base;
            for (size_t chunk : {3, 4096})
                EXPECT_EQ(want, streamed_page_of(d, "m", rel, with_base, chunk)) << rel << chunk;
        }
    }
    for (int off : {-1, 0, 1, 7, l.n - 1, l.n, l.n + 1})
        for (int limit : {0, 1, 10, 500})
            EXPECT_EQ(json_of(l.e, l.n, off, limit), page_of(d, off, limit)) << off << " " << limit;
    // A folder that cannot be opened has no form.
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(TOVLS_ENOENT, render_html_page(&b, folder_node((t / "missing")).get(), "m", "", 0));
    EXPECT_EQ(TOVLS_ENOENT, render_html_page(&b, folder_node((t / "outside.mkv")).get(), "m", "", 0));
    EXPECT_EQ(0u, b.n);
    sb_free(&b);
    int rc = 0;
    long long length = -1;
    EXPECT_EQ("", stream_bytes(t / "missing", "m", "", 0, 64, &rc, &length));
    EXPECT_EQ(TOVLS_ENOENT, rc);
}


// Every allocation of the page in pieces refused in turn, at its opening or while it is read:
// it does not open (and holds nothing), or it is the whole page, or one that memory cut short
// and says so at its announced length, or it stops short of that length, never past it.
TEST(ListingForms, RefusedAllocationsInThePageInPieces) {
    TempDir t;
    for (int i = 0; i < 200; ++i) write_file(t / ("file " + std::to_string(1000 + i)), "abc");
    const std::string whole = streamed_page_of(t.path, "m", "sub", 0, 4096);
    int not_opened = 0, marked = 0, stopped = 0;
    bool completed = false;
    for (int k = 0; k < 2000 && !completed; ++k) {
        int rc = -1;
        long long length = -1;
        folder_node opened(t.path);  // opened before the refusals begin
        fail_alloc_after(k);
        const std::string got = stream_bytes_of(opened.get(), "m", "sub", 0, 4096, &rc, &length);
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        const std::string what = "refusal " + std::to_string(k);
        if (refused == 0) {
            EXPECT_EQ(0, rc) << what;
            EXPECT_EQ(whole, got) << what;
            completed = true;
        } else if (rc != 0) {
            EXPECT_TRUE(rc == TOVLS_ENOMEM || (rc == TOVLS_ENOENT && k == 0)) << what << rc;
            ++not_opened;
        } else if ((long long)got.size() == length) {
            EXPECT_LT(got.size(), whole.size()) << what;
            EXPECT_NE(std::string::npos, got.find("<!-- listing truncated -->")) << what;
            EXPECT_EQ(got.size() - 29, got.rfind("  </section>\n</body>\n</html>\n")) << what;
            ++marked;
        } else {
            EXPECT_LT((long long)got.size(), length) << what;
            EXPECT_EQ(0u, whole.find(got)) << what;
            ++stopped;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(not_opened, 0);
    EXPECT_GT(marked, 0);
    EXPECT_GT(stopped, 0);
}

// Pages in pieces of one large folder open at once share its kept names and are each the whole
// page. Past the budget a new page is refused as busy, holding nothing, and with room back it
// opens.
TEST(HtmlStream, ConcurrentPagesShareOneFolderAndKeepToTheBudget) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    for (int i = 0; i < 3000; ++i) write_file(d + "/f" + std::to_string(10000 + i), "x");
    set_mtime(d, 1000000000);  // settled: its names may be kept
    dir_trim_names(-1);
    const std::string whole = html_page_of(d, "r", "big", 0);
    std::vector<html_stream*> open;
    long long length = 0;
    for (int i = 0; i < 8; ++i) {
        html_stream* h = nullptr;
        ASSERT_EQ(0, open_examined([&] {
                      return html_stream_open(folder_node(d).get(), "r", "big", 0, &h, &length);
                  })) << i;
        EXPECT_EQ((long long)whole.size(), length);
        open.push_back(h);
    }
    // A budget that the open pages already fill refuses the next, and holds nothing for it.
    html_stream* refused = nullptr;
    EXPECT_EQ(TOVLS_EBUSY, open_examined([&] {
                  return html_stream_open(folder_node(d).get(), "r", "big", 0, &refused, &length,
                                          nullptr, 1 << 20);
              }));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(0, length);
    for (html_stream* h : open) {  // every one of them the whole page
        std::string got;
        char buf[7000];
        for (size_t k; (k = html_stream_read(h, buf, sizeof buf)) > 0;) got.append(buf, k);
        EXPECT_EQ(whole, got);
        html_stream_close(h);
    }
    html_stream* again = nullptr;
    ASSERT_EQ(0, open_examined([&] {
                  return html_stream_open(folder_node(d).get(), "r", "big", 0, &again, &length,
                                          nullptr, 1 << 20);
              }));
    html_stream_close(again);
    dir_trim_names(-1);
}
