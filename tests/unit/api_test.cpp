// api tests: the host-side listing, link, media-type and path-verdict exports: codes and
// messages, the static result buffers, and allocations refused in the middle of a page.
#include "error.h"
#include "listing.h"
#include "roots.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

typedef const char* (*listing_fn)(const char* root, const char* rel);
const char* html_export(const char* root, const char* rel) { return tovls_listing_html(root, rel); }
const char* json_export(const char* root, const char* rel) {
    return tovls_listing_json(root, rel, 0, 0);
}
struct export_kind { const char* what; listing_fn fn; };
const export_kind KINDS[] = {{"html", html_export}, {"json", json_export}};

// The renderers' own output for a folder, to compare the exports with.
std::string rendered(const std::string& dir, bool html, const char* root, const char* rel,
                     int offset = 0, int limit = 0) {
    tovls_dent* e = nullptr;
    int n = 0, trunc = 0;
    EXPECT_EQ(0, list_dir(dir.c_str(), &e, &n, &trunc));
    sbuf b;
    sb_init(&b);
    if (html)
        render_html(&b, root, rel, e, n, trunc);
    else
        render_json(&b, e, n, offset, limit, trunc);
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    free_dents(e, n);
    return s;
}

// Root "m" is a folder with a file, a subfolder, an empty folder and a link out; "film" is
// a file root.
struct Listing : ::testing::Test {
    TempDir t;
    struct roots* R = roots_get();
    void SetUp() override {
        roots_clear(R);
        make_dir(t / "m");
        make_dir(t / "m/sub");
        make_dir(t / "m/empty");
        write_file(t / "m/f.txt", "12345");
        write_file(t / "m/sub/in sub.mkv", "x");
        make_link("..", t / "m/out");
        write_file(t / "film.mkv", "film");
        ASSERT_EQ(0, roots_add(R, "m", (t / "m").c_str()));
        ASSERT_EQ(0, roots_add(R, "film", (t / "film.mkv").c_str()));
    }
    void TearDown() override { roots_clear(R); }
};

struct fail_case { const char* root; std::string rel; bool null_rel; int code; const char* msg; };

}  // namespace

TEST_F(Listing, FailuresReturnEmptyAndKeepTheBuffer) {
    const fail_case cases[] = {
        {"nope", "", false, -4, "resolve: 404"},
        {nullptr, "", false, -4, "resolve: 404"},
        {"M", "", false, -4, "resolve: 404"},
        {"m", "a/../b", false, -4, "resolve: 404"},
        {"m", "..", false, -4, "resolve: 404"},
        {"m", "missing", false, -4, "resolve: 404"},
        {"m", "out", false, -4, "resolve: 404"},
        {"m", std::string(3000, 'a'), false, -4, "resolve: 404"},  // joined path too long
        {"m", "a\\b", false, -1, "resolve: 400"},
        {"m", "a\nb", false, -1, "resolve: 400"},
        {"m", "", true, -1, "resolve: 400"},
        {"m", std::string(4097, 'a'), false, -1, "resolve: 400"},
        {"m", "f.txt", false, -4, "not a folder (a file root has no listing)"},
        {"film", "film.mkv", false, -4, "not a folder (a file root has no listing)"},
        {"film", "", false, -4, "resolve: 404"},
    };
    for (const export_kind& k : KINDS) {
        const char* buf = k.fn("m", "");
        ASSERT_EQ(0, tovls_last_code()) << k.what;
        const std::string page(buf);
        for (const fail_case& c : cases) {
            std::string what = std::string(k.what) + " " + (c.root ? c.root : "(null)") + " " +
                               c.rel.substr(0, 20);
            const char* got = k.fn(c.root, c.null_rel ? nullptr : c.rel.c_str());
            EXPECT_STREQ("", got) << what;
            EXPECT_NE(buf, got) << what;
            EXPECT_EQ(c.code, tovls_last_code()) << what;
            EXPECT_STREQ(c.msg, tovls_last_error()) << what;
            EXPECT_EQ(page, buf) << what;
        }
    }
}

TEST_F(Listing, FolderThatCannotBeReadIsListFailed) {
    chmod((t / "m/sub").c_str(), 0);
    as_unprivileged(t.path, [&] {
        for (const export_kind& k : KINDS) {
            EXPECT_STREQ("", k.fn("m", "sub")) << k.what;
            EXPECT_EQ(-4, tovls_last_code()) << k.what;
            EXPECT_STREQ("list failed", tovls_last_error()) << k.what;
        }
    });
    chmod((t / "m/sub").c_str(), 0755);
}

TEST_F(Listing, SuccessGivesTheRenderersPageAndClearsTheState) {
    struct ok_case { const char* rel; std::string dir; };
    const ok_case cases[] = {
        {"", t / "m"}, {"sub", t / "m/sub"}, {"sub/", t / "m/sub"}, {"/sub//", t / "m/sub"},
        {"empty", t / "m/empty"},
    };
    for (const ok_case& c : cases) {
        tovls_listing_html("nope", "");  // a failure first: success clears it
        EXPECT_EQ(rendered(c.dir, true, "m", c.rel), tovls_listing_html("m", c.rel)) << c.rel;
        EXPECT_EQ(0, tovls_last_code());
        EXPECT_STREQ("", tovls_last_error());
        tovls_listing_json("nope", "", 0, 0);
        EXPECT_EQ(rendered(c.dir, false, "m", c.rel), tovls_listing_json("m", c.rel, 0, 0))
            << c.rel;
        EXPECT_EQ(0, tovls_last_code());
        EXPECT_STREQ("", tovls_last_error());
    }
    // The host's window goes to the renderer as given.
    EXPECT_EQ(rendered(t / "m", false, "m", "", 1, 1), tovls_listing_json("m", "", 1, 1));
    EXPECT_EQ(rendered(t / "m", false, "m", "", -9, 9999), tovls_listing_json("m", "", -9, 9999));
    EXPECT_STREQ("{\"items\":[],\"next\":null}", tovls_listing_json("m", "empty", 0, 0));
    std::string empty_page = tovls_listing_html("m", "empty");
    EXPECT_EQ(0u, empty_page.find("<!DOCTYPE html>\n"));
    EXPECT_NE(std::string::npos, empty_page.find("<title>Index of /m/empty</title>"));
    EXPECT_EQ(std::string::npos, empty_page.find("<tr class="));
}

TEST_F(Listing, EachExportReusesItsOwnBuffer) {
    const char* h1 = tovls_listing_html("m", "");
    const std::string root_page(h1);
    const char* j1 = tovls_listing_json("m", "sub", 0, 0);
    const std::string sub_json(j1);
    EXPECT_NE(h1, j1);
    EXPECT_EQ(root_page, h1);  // the JSON call left the HTML buffer alone
    const char* h2 = tovls_listing_html("m", "sub");
    EXPECT_EQ(h1, h2);
    EXPECT_NE(root_page, h2);
    EXPECT_NE(std::string::npos, std::string(h2).find("in%20sub.mkv"));
    const std::string sub_page(h2);
    EXPECT_STREQ("", tovls_listing_html("m", "missing"));
    EXPECT_EQ(sub_page, h1);
    EXPECT_EQ(sub_json, j1);
}

// A display path far past 1200 bytes still gives the whole page.
TEST_F(Listing, LongDisplayPathIsRenderedWhole) {
    std::string rel;
    for (int i = 0; i < 7; ++i) {
        rel += (i ? "/" : "") + std::string(200, (char)('a' + i));
        make_dir(t / ("m/" + rel));
    }
    write_file(t / ("m/" + rel + "/leaf.txt"), "x");
    const std::string page = tovls_listing_html("m", rel.c_str());
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_NE(std::string::npos, page.find("<title>Index of /m/" + rel + "</title>"));
    EXPECT_NE(std::string::npos, page.find("<h1>Index of /m/" + rel + "</h1>"));
    EXPECT_NE(std::string::npos, page.find("leaf.txt"));
    EXPECT_EQ(page.size() - 29, page.rfind("  </section>\n</body>\n</html>\n"));
    const std::string json = tovls_listing_json("m", rel.c_str(), 0, 0);
    EXPECT_EQ(rendered(t / ("m/" + rel), false, "m", rel.c_str()), json);
}

// Every allocation of a listing export refused in turn: the result is the whole page, a page
// marked as cut short by the listing, or "" with -5 (the buffer keeps its previous page);
// never a page that lost pieces.
TEST_F(Listing, RefusedAllocationsNeverDeliverAPartialPage) {
    for (int i = 0; i < 80; ++i) write_file(t / ("m/sub/file " + std::to_string(1000 + i)), "abc");
    for (const export_kind& k : KINDS) {
        const bool html = k.fn == html_export;
        const std::string whole = k.fn("m", "sub");
        const char* buf = k.fn("m", "");
        const std::string before(buf);
        int out_of_memory = 0, cut_short = 0;
        bool completed = false;
        for (int n = 0; n < 2000 && !completed; ++n) {
            fail_alloc_after(n);
            const char* got = k.fn("m", "sub");
            int refused = alloc_failures();
            fail_alloc_after(-1);
            const int code = tovls_last_code();
            const std::string what = std::string(k.what) + " refusal " + std::to_string(n);
            if (refused == 0) {
                EXPECT_EQ(whole, got) << what;
                completed = true;
            } else if (code == -5) {
                EXPECT_STREQ("out of memory", tovls_last_error()) << what;
                EXPECT_STREQ("", got) << what;
                EXPECT_EQ(before, buf) << what;
                ++out_of_memory;
            } else if (code == -4) {  // the folder record itself
                EXPECT_STREQ("list failed", tovls_last_error()) << what;
                EXPECT_STREQ("", got) << what;
            } else {
                ASSERT_EQ(0, code) << what;
                std::string page(got);
                EXPECT_LT(page.size(), whole.size()) << what;
                if (html) {
                    EXPECT_NE(std::string::npos, page.find("<!-- listing truncated -->")) << what;
                    EXPECT_EQ(page.size() - 29, page.rfind("  </section>\n</body>\n</html>\n"))
                        << what;
                } else {
                    EXPECT_EQ(page.size() - 31, page.rfind("],\"next\":null,\"truncated\":true}"))
                        << what;
                }
                ++cut_short;
                k.fn("m", "");  // the next refusal must find this page again
            }
        }
        EXPECT_TRUE(completed) << k.what;
        EXPECT_GT(out_of_memory, 0) << k.what;
        EXPECT_GT(cut_short, 0) << k.what;
    }
}

// ---------------------------------------------------------------------------------------
// Links, media types and path verdicts

struct href_case { const char* root; const char* rel; int is_dir; std::string want; };

TEST(HrefFor, LinkPerRootAndPath) {
    const std::string s1500(1500, 's');
    const std::string s1500_inside = "x/" + s1500 + "/y";
    const href_case cases[] = {
        {"Movies", "Kids/Film 1.mkv", 0, "/Movies/Kids/Film%201.mkv"},
        {"Movies", "", 1, "/Movies/"},
        {"Movies", "", 0, "/Movies"},
        {"Movies", nullptr, 0, "/Movies"},
        {"Movies", nullptr, 1, "/Movies/"},
        {"Movies", "Kids/", 0, "/Movies/Kids/"},
        {"Movies", "Kids/", 1, "/Movies/Kids/"},
        {"Movies", "Kids", 1, "/Movies/Kids/"},
        {"Movies", "/a", 0, "/Movies//a"},
        {"Movies", "a//b", 0, "/Movies/a//b"},
        {"Movies", "/", 0, "/Movies//"},
        {"Movies", "//", 1, "/Movies///"},
        {nullptr, "a", 0, "//a"},
        {nullptr, nullptr, 0, "/"},
        {"", "", 1, "/"},
        {"M", "\xc3\xa9 #%?&+\"'<\x01\n", 0, "/M/%C3%A9%20%23%25%3F%26%2B%22%27%3C%01%0A"},
        {"M", "a.b-c_d~e", 0, "/M/a.b-c_d~e"},
        {"M", "x/\\y", 0, "/M/x/%5Cy"},
        {"M", s1500.c_str(), 0, "/M/" + std::string(1099, 's')},
        {"M", s1500_inside.c_str(), 0, "/M/x/" + std::string(1099, 's') + "/y"},
    };
    for (const href_case& c : cases) {
        EXPECT_EQ(c.want, tovls_href_for(c.root, c.rel, c.is_dir))
            << (c.root ? c.root : "(null)") << " " << (c.rel ? c.rel : "(null)");
        EXPECT_EQ(0, tovls_last_code());
    }
}

TEST(HrefFor, LinksPast2047BytesGiveEmpty) {
    // "/M/" + 1000 + "/" + 1043 bytes is 2047: delivered. One byte more: "".
    const std::string fits = std::string(1000, 'a') + "/" + std::string(1043, 'b');
    const std::string over = fits + "b";
    const char* buf = tovls_href_for("M", fits.c_str(), 0);
    EXPECT_EQ(2047u, strlen(buf));
    EXPECT_STREQ("", tovls_href_for("M", over.c_str(), 0));
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_STREQ("", tovls_last_error());
    EXPECT_EQ(2047u, strlen(buf));  // s_small keeps the previous link
    EXPECT_STREQ("", tovls_href_for("M", fits.c_str(), 1));  // the folder '/' is one too many
    // Encoding triples a byte: 681 spaces give a 2046-byte link, 682 one of 2049.
    EXPECT_EQ(2046u, strlen(tovls_href_for("M", std::string(681, ' ').c_str(), 0)));
    EXPECT_STREQ("", tovls_href_for("M", std::string(682, ' ').c_str(), 0));
}

TEST(HrefFor, RefusedAllocationGivesEmptyNotACutLink) {
    const char* buf = tovls_href_for("Movies", "ok", 0);
    bool completed = false;
    for (int n = 0; n < 50 && !completed; ++n) {
        fail_alloc_after(n);
        const char* got = tovls_href_for("Movies", std::string(900, 'x').c_str(), 1);
        int refused = alloc_failures();
        fail_alloc_after(-1);
        if (refused == 0) {
            EXPECT_EQ("/Movies/" + std::string(900, 'x') + "/", got);
            completed = true;
            continue;
        }
        EXPECT_STREQ("", got) << n;
        EXPECT_EQ(-5, tovls_last_code()) << n;
        EXPECT_STREQ("out of memory", tovls_last_error()) << n;
        EXPECT_STREQ("/Movies/ok", buf) << n;
    }
    EXPECT_TRUE(completed);
}

TEST(MimeFor, SharesTheSmallBufferWithLinks) {
    const char* mime = tovls_mime_for("clip.MKV");
    EXPECT_STREQ("video/x-matroska", mime);
    const char* link = tovls_href_for("M", "a", 0);
    EXPECT_EQ(mime, link);
    EXPECT_STREQ("/M/a", mime);
    EXPECT_STREQ("application/octet-stream", tovls_mime_for(nullptr));
    EXPECT_STREQ("application/octet-stream", tovls_mime_for("a.b/movie"));
    EXPECT_STREQ("audio/mpeg", tovls_mime_for(".mp3"));
    EXPECT_EQ(mime, tovls_mime_for("x.srt"));
    EXPECT_EQ(0, tovls_last_code());
}

struct rel_case { const char* rel; int want; };

TEST(SafeRel, VerdictWithoutRecordingAnError) {
    const std::string r4096(4096, 'a'), r4097(4097, 'a');
    const rel_case cases[] = {
        {"", 0}, {"a/b", 0}, {"/a//b/", 0}, {"..a", 0}, {".hidden", 0}, {r4096.c_str(), 0},
        {"a/../b", 404}, {"../x", 404}, {"a/.", 404},
        {nullptr, 400}, {"a\\b", 400}, {"a\tb", 400}, {r4097.c_str(), 400},
    };
    for (const rel_case& c : cases) {
        tovls_listing_html("nope", "");  // leaves -4 behind
        const std::string what = c.rel ? std::string(c.rel).substr(0, 10) : "(null)";
        EXPECT_EQ(c.want, tovls_safe_rel(c.rel)) << what;
        EXPECT_EQ(0, tovls_last_code());
        EXPECT_STREQ("", tovls_last_error());
    }
}
