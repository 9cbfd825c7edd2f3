// api tests: the host-side listing, link, media-type and path-verdict exports: codes and
// messages, each thread's own result buffers, and allocations refused in the middle of a page.
#include "error.h"
#include "folder_node.h"
#include "listing.h"
#include "listing_json.h"
#include "listing_ref.h"
#include "roots.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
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
    // The exports give the page a request without sort gets: names in natural order.
    static const list_query NATURAL = {SORT_NATURAL, 0, nullptr};
    sbuf b;
    sb_init(&b);
    if (html) {
        EXPECT_EQ(0, render_html_page(&b, folder_node(dir).get(), root, rel, 0, &NATURAL));
    } else {  // the folder's entries as the host lists them, in that order
        tovls_dent* e = nullptr;
        int n = 0, trunc = 0;
        EXPECT_EQ(0, list_dir(dir.c_str(), &e, &n, &trunc));
        std::stable_sort(e, e + n, [](const tovls_dent& x, const tovls_dent& y) {
            if (x.is_dir != y.is_dir) return x.is_dir > y.is_dir;
            return natural_cmp(x.name, y.name) < 0;
        });
        render_json(&b, e, n, offset, limit, trunc);
        free_dents(e, n);
    }
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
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
        // Missing: no such root, path or folder.
        {"nope", "", false, -4, "resolve: 404"},
        {nullptr, "", false, -4, "resolve: 404"},
        {"M", "", false, -4, "resolve: 404"},
        {"nope", "..", false, -4, "resolve: 404"},  // the root is looked up first
        {"m", "missing", false, -4, "resolve: 404"},
        {"m", "sub/missing/", false, -4, "resolve: 404"},
        {"m", "..a", false, -4, "resolve: 404"},
        {"m", std::string(3000, 'a'), false, -4, "resolve: 404"},  // joined path too long
        {"m", "f.txt", false, -4, "not a folder (a file root has no listing)"},
        {"film", "film.mkv", false, -4, "not a folder (a file root has no listing)"},
        {"film", "", false, -4, "resolve: 404"},
        {"film", "../film.mkv", false, -4, "resolve: 404"},  // a file root serves one name only
        // Unsafe: refused by the relative-path verdict, or leading out of the root.
        {"m", "a/../b", false, -7, "unsafe relative path"},
        {"m", "..", false, -7, "unsafe relative path"},
        {"m", "sub/..", false, -7, "unsafe relative path"},
        {"m", "./sub", false, -7, "unsafe relative path"},
        {"m", "sub/./", false, -7, "unsafe relative path"},
        {"m", "a\\b", false, -7, "unsafe relative path"},
        {"m", "a\nb", false, -7, "unsafe relative path"},
        {"m", "a\tb", false, -7, "unsafe relative path"},
        {"m", "", true, -7, "unsafe relative path"},
        {"m", std::string(4097, 'a'), false, -7, "unsafe relative path"},
        {"m", "out", false, -7, "escapes the root"},
        {"m", "out/film.mkv", false, -7, "escapes the root"},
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
            // Inside a folder root the export refuses as unsafe exactly what tovls_safe_rel
            // refuses; a link out of the root is the other unsafe path.
            if (c.root && strcmp(c.root, "m") == 0) {
                const bool verdict = tovls_safe_rel(c.null_rel ? nullptr : c.rel.c_str()) != 0;
                EXPECT_EQ(strcmp(c.msg, "unsafe relative path") == 0, verdict) << what;
            }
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
    // Its one row leads up; the export gives the page of the address with the slash: no <base>.
    size_t row = empty_page.find("<tr class=");
    EXPECT_NE(std::string::npos, row);
    EXPECT_EQ(row, empty_page.find("<tr class=\"parent\">"));
    EXPECT_EQ(row, empty_page.rfind("<tr class="));
    EXPECT_EQ(std::string::npos, empty_page.find("<base"));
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
    // The heading links every folder on the way and ends with the folder's own name.
    EXPECT_NE(std::string::npos, page.find("<h1>Index of <a href=\"/\">/</a><a href=\"/m/\">m</a>/"));
    EXPECT_NE(std::string::npos,
              page.find("<a href=\"/m/" + rel.substr(0, 200) + "/\">" + rel.substr(0, 200) + "</a>/"));
    EXPECT_NE(std::string::npos, page.find("/" + std::string(200, 'g') + "</h1>"));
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

// Eight threads on one text export at once, each asking its own question in every round. A
// thread copies its result at once, waits until every other thread has made its call of the
// round, and reads the result again while they go on: both must be its own answer.
TEST_F(Listing, EightThreadsOnOneExportEachKeepTheirOwnText) {
    const int threads = 8, rounds = 500;
    static const char* const EXT[threads] = {"mp4", "mkv", "srt", "mp3", "png", "pdf", "json",
                                             "zip"};
    static const char* const TYPE[threads] = {"video/mp4",       "video/x-matroska",
                                              "application/x-subrip; charset=utf-8", "audio/mpeg",
                                              "image/png",       "application/pdf",
                                              "application/json", "application/zip"};
    std::vector<std::string> rel, html, json, json_from1;
    for (int i = 0; i < threads; ++i) {
        rel.push_back("t" + std::to_string(i));
        make_dir(t / ("m/" + rel[i]));
        for (int k = 0; k <= i; ++k)
            write_file(t / ("m/" + rel[i] + "/only" + std::to_string(i) + "_" +
                            std::to_string(k)), std::string((size_t)i + 1, 'x'));
        html.push_back(rendered(t / ("m/" + rel[i]), true, "m", rel[i].c_str()));
        json.push_back(rendered(t / ("m/" + rel[i]), false, "m", rel[i].c_str()));
        json_from1.push_back(rendered(t / ("m/" + rel[i]), false, "m", "", 1, 0));
    }
    // Thread i's own root in the roots text: r<i>_<round % 2> is there, its twin is not.
    auto own_root = [](int i, int round) {
        return "r" + std::to_string(i) + "_" + std::to_string(round % 2);
    };
    const std::string m_path = t / "m";
    struct text_case {
        const char* what;
        std::function<const char*(int, int)> call;  // thread, round
        std::function<bool(int, int, const std::string&)> right;
    };
    const text_case cases[] = {
        {"listing_html", [&](int i, int) { return tovls_listing_html("m", rel[i].c_str()); },
         [&](int i, int, const std::string& s) { return s == html[i]; }},
        {"listing_json",
         [&](int i, int r) { return tovls_listing_json("m", rel[i].c_str(), r % 2, 0); },
         [&](int i, int r, const std::string& s) {
             return s == (r % 2 ? json_from1[i] : json[i]);
         }},
        {"href_for",
         [&](int i, int r) {
             const std::string name = rel[i] + "/clip " + std::to_string(r) + "." + EXT[i];
             return tovls_href_for("m", name.c_str(), 0);
         },
         [&](int i, int r, const std::string& s) {
             return s == "/m/" + rel[i] + "/clip%20" + std::to_string(r) + "." + EXT[i];
         }},
        {"mime_for",
         [&](int i, int r) {
             return tovls_mime_for(("f" + std::to_string(r) + "." + EXT[i]).c_str());
         },
         [&](int i, int, const std::string& s) { return s == TYPE[i]; }},
        {"roots_json",
         [&](int i, int r) {
             roots_remove(R, own_root(i, r + 1).c_str());
             roots_add(R, own_root(i, r).c_str(), m_path.c_str());
             return tovls_roots_json();
         },
         [&](int i, int r, const std::string& s) {
             return s.size() > 2 && s.front() == '[' && s.back() == ']' &&
                    s.find("\"" + own_root(i, r) + "\"") != std::string::npos &&
                    s.find("\"" + own_root(i, r + 1) + "\"") == std::string::npos;
         }},
        {"version", [](int, int) { return tovls_version(); },
         [](int, int, const std::string& s) { return s == TOVLS_EXPECTED_VERSION; }},
    };
    for (const text_case& c : cases) {
        pthread_barrier_t called;
        pthread_barrier_init(&called, nullptr, threads);
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                for (int r = 0; r < rounds; ++r) {
                    const char* got = c.call(i, r);
                    const std::string mine(got);
                    pthread_barrier_wait(&called);
                    const std::string later(got);
                    if (!c.right(i, r, mine) || later != mine) {
                        if (wrong.fetch_add(1) < 3)
                            ADD_FAILURE() << c.what << " thread " << i << " round " << r
                                          << ": " << mine.substr(0, 80) << " / "
                                          << later.substr(0, 80);
                    }
                }
            });
        }
        for (std::thread& th : pool) th.join();
        pthread_barrier_destroy(&called);
        EXPECT_EQ(0, wrong.load()) << c.what << ": wrong results in " << threads * rounds;
    }
}

// Runs fn on a thread of its own, one that has made no text call yet, and waits for it.
template <class Fn>
void on_fresh_thread(Fn fn) {
    std::thread th(fn);
    th.join();
}

// A thread's first text call when its buffers cannot be made: "" and -5; its next call works.
TEST_F(Listing, FirstCallOfAThreadWithoutMemoryGivesEmpty) {
    struct first_case { const char* what; std::function<const char*()> call; };
    const first_case cases[] = {
        {"listing_html", [] { return tovls_listing_html("m", ""); }},
        {"listing_json", [] { return tovls_listing_json("m", "", 0, 0); }},
        {"roots_json", [] { return tovls_roots_json(); }},
        {"href_for", [] { return tovls_href_for("m", "f.txt", 0); }},
        {"urls", [] { return tovls_urls(); }},
    };
    for (const first_case& c : cases) {
        on_fresh_thread([&] {
            fail_alloc_after(0);
            const std::string got = c.call();
            const int refused = alloc_failures();
            fail_alloc_after(-1);
            EXPECT_EQ(1, refused) << c.what;
            EXPECT_EQ("", got) << c.what;
            EXPECT_EQ(-5, tovls_last_code()) << c.what;
            EXPECT_STREQ("out of memory", tovls_last_error()) << c.what;
            EXPECT_STRNE("", c.call()) << c.what;
            EXPECT_EQ(0, tovls_last_code()) << c.what;
        });
    }
}

// A result that needs a bigger buffer, every allocation of its call refused in turn on a fresh
// thread: "" with -5 (or the folder's own -4) leaves the thread's previous result as it was,
// and any text delivered is the whole one or one cut short on purpose.
TEST_F(Listing, RefusedGrowthKeepsTheThreadsPreviousResult) {
    for (int i = 0; i < 80; ++i) write_file(t / ("m/sub/file " + std::to_string(1000 + i)), "abc");
    const std::string long_rel(1900, 'x');
    std::vector<std::string> extra;  // roots enough to outgrow the first roots text's buffer
    for (int i = 0; i < 12; ++i)
        extra.push_back("extra" + std::to_string(i) + std::string(100, 'e'));
    auto add_extra = [&] {
        for (const std::string& n : extra) roots_add(R, n.c_str(), (t / "m").c_str());
    };
    auto drop_extra = [&] {
        for (const std::string& n : extra) roots_remove(R, n.c_str());
    };
    struct grow_case {
        const char* what;
        std::function<const char*()> first, second;
        std::function<void()> between;  // runs with nothing refused
    };
    const grow_case cases[] = {
        {"listing_html", [] { return tovls_listing_html("m", "empty"); },
         [] { return tovls_listing_html("m", "sub"); }, [] {}},
        {"listing_json", [] { return tovls_listing_json("m", "empty", 0, 0); },
         [] { return tovls_listing_json("m", "sub", 0, 0); }, [] {}},
        {"href_for", [] { return tovls_href_for("m", "a", 0); },
         [&] { return tovls_href_for("m", long_rel.c_str(), 0); }, [] {}},
        {"roots_json", [&] { drop_extra(); return tovls_roots_json(); },
         [] { return tovls_roots_json(); }, add_extra},
    };
    for (const grow_case& c : cases) {
        std::string whole;
        on_fresh_thread([&] { c.first(); c.between(); whole = c.second(); });
        ASSERT_NE("", whole) << c.what;
        bool completed = false;
        int kept = 0;
        for (int n = 0; n < 2000 && !completed; ++n) {
            on_fresh_thread([&] {
                const char* prev = c.first();
                const std::string before(prev);
                c.between();
                fail_alloc_after(n);
                const std::string got = c.second();
                const int refused = alloc_failures();
                fail_alloc_after(-1);
                const int code = tovls_last_code();
                const std::string what = std::string(c.what) + " refusal " + std::to_string(n);
                if (refused == 0) {
                    EXPECT_EQ(whole, got) << what;
                    completed = true;
                } else if (got.empty()) {
                    EXPECT_TRUE(code == -5 || code == -4) << what << ": " << code;
                    EXPECT_EQ(before, prev) << what;
                    kept += code == -5;
                } else {
                    EXPECT_EQ(0, code) << what;
                    EXPECT_LT(got.size(), whole.size()) << what;
                }
            });
        }
        drop_extra();
        EXPECT_TRUE(completed) << c.what;
        EXPECT_GT(kept, 0) << c.what;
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
    EXPECT_EQ(2047u, strlen(buf));  // the thread's link buffer keeps the previous link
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

// The media type is the table's constant text: a link, another type or a refused allocation
// leaves it as it was, so two types fit in one expression.
TEST(MimeFor, ConstantTextApartFromLinks) {
    const char* mime = tovls_mime_for("clip.MKV");
    EXPECT_STREQ("video/x-matroska", mime);
    const char* link = tovls_href_for("M", "a", 0);
    EXPECT_NE(mime, link);
    EXPECT_STREQ("/M/a", link);
    EXPECT_STREQ("application/octet-stream", tovls_mime_for(nullptr));
    EXPECT_STREQ("application/octet-stream", tovls_mime_for("a.b/movie"));
    EXPECT_STREQ("audio/mpeg", tovls_mime_for(".mp3"));
    fail_alloc_after(0);
    EXPECT_STREQ("application/x-subrip; charset=utf-8", tovls_mime_for("x.srt"));
    EXPECT_EQ(0, alloc_failures());
    fail_alloc_after(-1);
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_STREQ("video/x-matroska", mime);
    EXPECT_STREQ("/M/a", link);
    char both[64];
    snprintf(both, sizeof both, "%s %s", tovls_mime_for("a.mp4"), tovls_mime_for("b.srt"));
    EXPECT_STREQ("video/mp4 application/x-subrip; charset=utf-8", both);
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
