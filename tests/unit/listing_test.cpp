// listing tests: reading one folder (filter, links, order, the 100000-entry cap, memory running
// out) and the two renderers, byte for byte, on real folders built in a fresh temporary tree.
#include "dirread.h"
#include "error.h"
#include "listing.h"
#include "resolve.h"
#include "roots.h"
#include "plat.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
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

bool sorted_listing(const listing& l) {
    for (int i = 1; i < l.n; ++i)
        if (dent_cmp(&l.e[i - 1], &l.e[i]) >= 0) return false;
    return true;
}

// The fixed texts of the HTML page, written out once; base is the <base> line's address.
std::string page_head(const std::string& shown, const std::string& base = "") {
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
           (base.empty() ? "" : "  <base href=\"" + base + "\">\n") +
           "  <title>Index of " + shown + "</title>\n"
           "  <style>\n"
           "    body { font-family: \"Segoe UI\", sans-serif; font-size: 14px; }\n"
           "    #index { border-collapse: collapse; }\n"
           "    #index th, #index td { padding: 3px 10px; text-align: left; }\n"
           "    #index td.length, #index td.modified { text-align: right; }\n"
           "    a { color: #1ba1e2; text-decoration: none; }\n"
           "  </style>\n"
           "</head>\n"
           "<body>\n"
           "  <section id=\"main\">\n"
           "    <header><h1>Index of " + shown + "</h1></header>\n"
           "    <table id=\"index\">\n"
           "    <thead>\n"
           "      <tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th>"
           "<th abbr=\"Modified\">Last Modified</th></tr>\n"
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
// Reading a folder

TEST(ListDir, OrderIsFoldersFirstThenBytes) {
    TempDir t;
    for (const char* f : {"b", "A", "a", "10.mkv", "9.mkv", "_u", "\xc3\xa9"})
        write_file(t / f, "");
    for (const char* d : {"z", "B", "y y"}) make_dir(t / d);
    listing l(t.path);
    ASSERT_EQ(0, l.rc);
    EXPECT_EQ((std::vector<std::string>{"B", "y y", "z", "10.mkv", "9.mkv", "A", "_u", "a", "b",
                                        "\xc3\xa9"}),
              l.names());
    EXPECT_EQ(0, l.truncated);
}

TEST(ListDir, EntriesCarryKindSizeAndTimeAndNoLink) {
    TempDir t;
    write_file(t / "b", "abc");
    set_mtime(t / "b", 1234);
    make_dir(t / "z");
    write_file(t / "z/inside.txt", "12345");
    set_mtime(t / "z", 99);
    listing l(t.path);
    ASSERT_EQ(2, l.n);
    EXPECT_STREQ("z", l.e[0].name);
    EXPECT_EQ(1, l.e[0].is_dir);
    EXPECT_EQ(-1, l.e[0].size);
    EXPECT_EQ(99, l.e[0].mtime);
    EXPECT_STREQ("b", l.e[1].name);
    EXPECT_EQ(0, l.e[1].is_dir);
    EXPECT_EQ(3, l.e[1].size);
    EXPECT_EQ(1234, l.e[1].mtime);
}

// Hidden names, objects that are neither folder nor file, and links whose target is missing or
// outside the listed folder are left out; links into the folder itself are listed.
TEST(ListDir, FilterAndTheListedFolderAsLinkBoundary) {
    TempDir t;
    make_dir(t / "outside");
    write_file(t / "outside/o.txt", "o");
    write_file(t / "sibling.txt", "s");
    const std::string d = t / "list";
    make_dir(d);
    write_file(d + "/b", "abc");
    set_mtime(d + "/b", 1234);
    make_dir(d + "/z");
    write_file(d + "/z/inside.txt", "12345");
    write_file(d + "/.hidden", "h");
    make_dir(d + "/.hidden-dir");
    make_link("b", d + "/.hidden-link");
    make_link("b", d + "/lf");                      // a file in the same folder
    make_link("z", d + "/ld");                      // a folder in the same folder
    make_link("z/inside.txt", d + "/ldeep");        // deeper inside the folder
    make_link(".", d + "/self");                    // the listed folder itself
    make_link(d + "/b", d + "/labs");               // absolute, still inside
    make_link("../sibling.txt", d + "/lsib");       // next to the folder: outside it
    make_link("../outside", d + "/lout");
    make_link("z/../../outside/o.txt", d + "/lout2");
    make_link("/", d + "/lroot");
    make_link("nowhere", d + "/broken");
    make_link("loop2", d + "/loop1");
    make_link("loop1", d + "/loop2");
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
    listing l(d);
    ASSERT_EQ(0, l.rc);
    EXPECT_EQ((std::vector<std::string>{"ld", "self", "z", "b", "labs", "ldeep", "lf"}), l.names());
    EXPECT_EQ(0, l.truncated);
    const tovls_dent& lf = l.e[6];
    EXPECT_EQ(0, lf.is_dir);
    EXPECT_EQ(3, lf.size);       // the target's size and time
    EXPECT_EQ(1234, lf.mtime);
    EXPECT_EQ(5, l.e[5].size);
    EXPECT_EQ(-1, l.e[0].size);
}

TEST(ListDir, EmptyAndHiddenOnlyFoldersGiveNothing) {
    TempDir t;
    make_dir(t / "empty");
    make_dir(t / "hidden");
    write_file(t / "hidden/.a", "");
    make_dir(t / "hidden/.b");
    for (const char* d : {"empty", "hidden"}) {
        tovls_dent sentinel;
        tovls_dent* e = &sentinel;  // must be overwritten
        int n = 7, trunc = 7;
        EXPECT_EQ(0, list_dir((t / d).c_str(), &e, &n, &trunc)) << d;
        EXPECT_EQ(nullptr, e) << d;
        EXPECT_EQ(0, n) << d;
        EXPECT_EQ(0, trunc) << d;
    }
    free_dents(nullptr, 5);
}

TEST(ListDir, FolderThatCannotBeOpened) {
    TempDir t;
    write_file(t / "file", "x");
    const std::string paths[] = {t / "missing", t / "file", t / "file/x"};
    for (const std::string& p : paths) {
        tovls_dent sentinel;
        tovls_dent* e = &sentinel;
        int n = 7, trunc = 7;
        EXPECT_EQ(TOVLS_ENOENT, list_dir(p.c_str(), &e, &n, &trunc)) << p;
        EXPECT_EQ(nullptr, e);
        EXPECT_EQ(0, n);
        EXPECT_EQ(0, trunc);
    }
}

TEST(ListDir, UnreadableFolderAndUnexaminableEntries) {
    TempDir t;
    make_dir(t / "closed");
    make_dir(t / "noexec");
    write_file(t / "noexec/a", "a");
    chmod((t / "closed").c_str(), 0);
    chmod((t / "noexec").c_str(), 0444);  // names readable, entries cannot be examined
    as_unprivileged(t.path, [&] {
        listing closed(t / "closed");
        EXPECT_EQ(-4, closed.rc);
        listing noexec(t / "noexec");
        EXPECT_EQ(0, noexec.rc);
        EXPECT_EQ(0, noexec.n);
    });
    chmod((t / "closed").c_str(), 0755);
    chmod((t / "noexec").c_str(), 0755);
}

// Every allocation of a listing refused in turn: the folder is closed and nothing leaks (the
// sanitizer builds check), and a listing that memory cut short says so. Which counts the
// refusals leave tell where the entry array grows: at 64 entries only, for 70 entries.
TEST(ListDir, MemoryRunningOutMarksTheListingTruncated) {
    TempDir t;
    const int files = 70;  // past the first 64-entry block, so the array grows once
    for (int i = 0; i < files; ++i) write_file(t / ("f" + std::to_string(100 + i)), "x");
    int cut_short = 0;
    std::vector<int> left(files, 0);  // refusals that left exactly i entries
    for (int k = 0; k < 400; ++k) {
        tovls_dent* e = nullptr;
        int n = 0, trunc = 0;
        set_ok();
        fail_alloc_after(k);
        int rc = list_dir(t.path.c_str(), &e, &n, &trunc);
        int refused = alloc_failures();
        fail_alloc_after(-1);
        if (refused == 0) {  // every allocation granted: the whole folder
            EXPECT_EQ(0, rc);
            EXPECT_EQ(files, n);
            EXPECT_EQ(0, trunc);
            free_dents(e, n);
            EXPECT_GT(cut_short, 3);
            for (int i = 1; i < files; ++i)  // one name copy per entry, one growth at 64
                EXPECT_EQ(left[1] + (i == 64 ? 1 : 0), left[i]) << i << " entries";
            return;
        }
        if (rc == -4) {  // the folder record itself
            EXPECT_EQ(0, k);
            EXPECT_EQ(nullptr, e);
            continue;
        }
        EXPECT_EQ(0, rc) << k;
        EXPECT_EQ(1, trunc) << k;
        EXPECT_LT(n, files) << k;
        for (int i = 1; i < n; ++i) EXPECT_LT(strcmp(e[i - 1].name, e[i].name), 0) << k;
        if (n >= 0 && n < files) left[n] += 1;
        free_dents(e, n);
        ++cut_short;
    }
    FAIL() << "a listing of 70 entries never completed";
}

// One folder of exactly 100000 listable entries (plus entries that are never listed), then
// one entry more: the cap counts listable entries only, and the listing exports meet it too.
TEST(ListDir, HundredThousandEntryCap) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    std::string p = d + "/f000000";
    for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
        snprintf(&p[d.size() + 2], 7, "%06d", i);
        write_file(p, "");
    }
    write_file(d + "/.hidden1", "");
    write_file(d + "/.hidden2", "");
    make_link("nowhere", d + "/broken");
    make_link("/", d + "/out");
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0644));
    {
        listing l(d);
        ASSERT_EQ(0, l.rc);
        EXPECT_EQ(LIST_MAX_ENTRIES, l.n);
        EXPECT_EQ(0, l.truncated);
        EXPECT_TRUE(sorted_listing(l));
        EXPECT_STREQ("f000000", l.e[0].name);
        EXPECT_STREQ("f099999", l.e[LIST_MAX_ENTRIES - 1].name);
    }
    write_file(d + "/g", "");
    {
        listing l(d);
        ASSERT_EQ(0, l.rc);
        EXPECT_EQ(LIST_MAX_ENTRIES, l.n);
        EXPECT_EQ(1, l.truncated);
        EXPECT_TRUE(sorted_listing(l));
    }
    struct roots* R = roots_get();
    roots_clear(R);
    ASSERT_EQ(0, roots_add(R, "big", d.c_str()));
    const char* page = tovls_listing_json("big", "", LIST_MAX_ENTRIES - 100, 0);
    EXPECT_EQ(0, tovls_last_code());
    std::string tail(page);
    EXPECT_EQ(100u, (size_t)std::count(tail.begin(), tail.end(), '{') - 1);
    // The page says the listing was cut; a whole listing's pages never carry the mark.
    EXPECT_EQ("],\"next\":null,\"truncated\":true}", tail.substr(tail.size() - 31));
    // 100000 rows of the HTML page pass 16 MiB: refused whole, not cut.
    EXPECT_STREQ("", tovls_listing_html("big", ""));
    EXPECT_EQ(-6, tovls_last_code());
    EXPECT_STREQ("page too large", tovls_last_error());
    roots_clear(R);
}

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
        "        <td class=\"modified\">11/14/2023 22:13:20 +00:00</td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./1000\">1000</a></td>\n"
        "        <td class=\"length\">1,000</td>\n"
        "        <td class=\"modified\">01/01/1970 00:00:00 +00:00</td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./a%26b.txt\">a&amp;b.txt</a></td>\n"
        "        <td class=\"length\">1,234,567</td>\n"
        "        <td class=\"modified\">11/14/2023 22:13:20 +00:00</td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./q%22%27%3C%3E.txt\">"
        "q&quot;&#x27;&lt;&gt;.txt</a></td>\n"
        "        <td class=\"length\">0</td>\n"
        "        <td class=\"modified\">01/01/1970 23:59:59 +00:00</td>\n"
        "      </tr>\n"
        "      <tr class=\"file\">\n"
        "        <td class=\"name\"><a href=\"./%C3%A9.mkv\">\xc3\xa9.mkv</a></td>\n"
        "        <td class=\"length\">999</td>\n"
        "        <td class=\"modified\">02/29/2000 00:00:00 +00:00</td>\n"
        "      </tr>\n";
    const std::string shown = "/Movies/Action &amp; &lt;more&gt;";
    EXPECT_EQ(page_head(shown) + PARENT_ROW + rows + page_tail(false),
              html_of("Movies", "Action & <more>", l.e, l.n, 0));
    EXPECT_EQ(page_head(shown) + PARENT_ROW + rows + page_tail(true),
              html_of("Movies", "Action & <more>", l.e, l.n, 1));
    EXPECT_EQ(page_head(shown, "/Movies/Action%20%26%20%3Cmore%3E/") + PARENT_ROW + rows +
                  page_tail(false),
              html_of("Movies", "Action & <more>", l.e, l.n, 0, 1));
    EXPECT_EQ(page_head("/Movies") + page_tail(false), html_of("Movies", "", nullptr, 0, 0));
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
        EXPECT_EQ(page_head(c.shown) + (c.rel && *c.rel ? PARENT_ROW : "") + page_tail(false),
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
        std::string shown = std::string("/") + c.root;
        if (c.rel && *c.rel) {
            sbuf b;
            sb_init(&b);
            sb_html(&b, c.rel);
            shown += std::string("/") + sb_str(&b);
            sb_free(&b);
        }
        const std::string body = (c.parent ? PARENT_ROW : "") + page_tail(false);
        EXPECT_EQ(page_head(shown, c.base) + body, html_of(c.root, c.rel, nullptr, 0, 0, 1))
            << c.base;
        EXPECT_EQ(page_head(shown) + body, html_of(c.root, c.rel, nullptr, 0, 0, 0)) << c.base;
    }
}

TEST(RenderHtml, GroupedSizes) {
    struct size_case { long long size; const char* shown; };
    const size_case cases[] = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"},
        {123456, "123,456"}, {1234567, "1,234,567"}, {100000000, "100,000,000"},
        {LLONG_MAX, "9,223,372,036,854,775,807"},
    };
    for (const size_case& c : cases) {
        tovls_dent d = dent("f", 0, c.size, 0);
        std::string page = html_of("r", "", &d, 1, 0);
        std::string cell = std::string("<td class=\"length\">") + c.shown + "</td>\n";
        EXPECT_NE(std::string::npos, page.find(cell)) << c.size;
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
    {"bad\xff", "bad%FF", "bad\xff", "bad\xff"},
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
    EXPECT_EQ(0, render_json_page(&b, dir.c_str(), offset, limit));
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
    for (int i = 0; i < 1200; ++i) write_file(d + "/f" + std::to_string(10000 + i), "x");
    set_mtime(d, 1000000000);
    const std::string before = page_of(d, 100, 10);  // names read and kept
    EXPECT_EQ(whole_page_of(d, 100, 10), before);
    // Gone (a dangling link in its place) and turned into a pipe, without the folder's
    // identity changing as the file system reports it: as many entries, its time put back.
    ASSERT_EQ(0, unlink((d + "/f10101").c_str()));
    make_link("nowhere", d + "/f10101");
    ASSERT_EQ(0, unlink((d + "/f10103").c_str()));
    ASSERT_EQ(0, mkfifo((d + "/f10103").c_str(), 0644));
    set_mtime(d, 1000000000);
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
        int rc = render_json_page(&b, (t / "missing").c_str(), 0, 10);
        sb_free(&b);
        return rc;
    }());
}
