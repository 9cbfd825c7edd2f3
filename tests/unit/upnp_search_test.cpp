// upnp_search tests: the criteria grammar over a table of good and malformed criteria, each
// good one run against one object; the sort keys; and the Search of real folders made in
// slices: paging with an exact TotalMatches, the results of a subtree, the bound on levels, the
// budget, and memory refused at each allocation leaving nothing held.
#include "upnp_search.h"
#include "budget.h"
#include "codes.h"
#include "roots_fixture.h"
#include "tovls.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// A track with what its tags say: the object the good criteria run against.
search_obj track_obj() {
    search_obj o = {};
    o.v[SP_TITLE] = "Track 7 \"live\"";
    o.v[SP_CLASS] = "object.item.audioItem.musicTrack";
    o.v[SP_ARTIST] = o.v[SP_CREATOR] = "The Band";
    o.v[SP_ALBUM] = "Album";
    o.v[SP_TRACK] = "7";
    return o;  // no genre, no date
}

struct good_case {
    const char* criteria;
    bool match;  // on track_obj()
};
const good_case GOOD[] = {
    {"*", true},
    {"  *  ", true},
    {"", true},
    {"dc:title contains \"track\"", true},
    {"dc:title contains \"\\\"live\\\"\"", true},
    {"dc:title doesNotContain \"Track\"", false},
    {"dc:title = \"TRACK 7 \\\"LIVE\\\"\"", true},
    {"dc:title != \"x\"", true},
    {"upnp:class derivedfrom \"object.item.audioItem\"", true},
    {"upnp:class derivedfrom \"object.item.audio\"", false},
    {"upnp:class derivedfrom \"object.item.videoItem\"", false},
    {"upnp:class = \"object.item.audioItem.musicTrack\"", true},
    {"upnp:class DERIVEDFROM \"object.item\"", true},
    {"@refID exists false", true},
    {"@refID exists true", false},
    {"upnp:genre exists false", true},
    {"upnp:artist exists true and upnp:album = \"album\"", true},
    {"upnp:genre = \"Rock\"", false},
    {"upnp:genre != \"Rock\"", false},  // a property it has not: false whatever the operator
    {"upnp:author = \"x\"", false},
    {"upnp:originalTrackNumber > \"10\"", false},
    {"upnp:originalTrackNumber < \"10\"", true},
    {"upnp:originalTrackNumber >= \"7\" and upnp:originalTrackNumber <= \"7\"", true},
    {"dc:creator = \"the band\"", true},
    {"dc:title < \"U\"", true},
    {"dc:title>\"U\"", false},
    {"dc:title = \"x\" or dc:title contains \"7\"", true},
    {"dc:title = \"x\" or dc:title = \"y\" and upnp:class exists true", false},
    {"dc:title contains \"7\" or dc:title = \"y\" and upnp:genre exists true", true},
    {"(dc:title = \"x\" or dc:title contains \"7\") and upnp:genre exists true", false},
    {"((upnp:class derivedfrom \"object.item\")) AND (@refID exists false)", true},
    {"upnp:class derivedfrom \"object.item.audioItem\"\tand\n@refID exists false", true},
};

const upnp_ctx CTX = {"http://127.0.0.1:1", "Server", 3};

struct page {
    int rc;
    std::vector<std::string> titles;
    int returned, total;
    std::string didl;
};

// A Search asked again, turn after turn, until it is answered.
page search(const std::string& id, const std::string& criteria, long long start = 0,
            long long count = 0, const std::string& sort = "", int children_only = 0,
            long long budget = 0) {
    page p = {};
    sbuf b;
    sb_init(&b);
    int turns = 0;
    do {
        sb_free(&b);
        upnp_search_turn();
        p.rc = upnp_search(&b, id.c_str(), criteria.c_str(), sort.c_str(), children_only, start,
                           count, &CTX, budget, &p.returned, &p.total);
    } while (p.rc == WORK_AGAIN && ++turns < 100000);
    std::string x(b.s ? b.s : "", b.n);
    sb_free(&b);
    p.didl = x;
    static const std::regex title("<dc:title>([^<]*)</dc:title>");
    for (std::sregex_iterator it(x.begin(), x.end(), title), end; it != end; ++it)
        p.titles.push_back((*it)[1]);
    return p;
}

struct Folders : Registry {
    void SetUp() override {
        Registry::SetUp();
        make_dir(t / "tv");
        make_dir(t / "tv/Show");
        make_dir(t / "tv/Music");
        for (int i : {1, 2, 3, 10, 11, 12}) write_file(t / ("tv/Show/Episode " + std::to_string(i) + ".mp4"), "v");
        for (int i : {1, 2, 9}) write_file(t / ("tv/Music/Track " + std::to_string(i) + ".mp3"), "aa");
        write_file(t / "tv/Track list.txt", "not media");
        write_file(t / "tv/cover.jpg", "jpeg");
        ASSERT_EQ(0, tovls_add_root("TV", (t / "tv").c_str()));
    }
    void TearDown() override {
        upnp_search_trim(-1);
        EXPECT_EQ(0, budget_held());
        Registry::TearDown();
    }
};

}  // namespace

TEST(SearchCriteria, GoodCriteriaAndWhatTheyMatch) {
    const search_obj o = track_obj();
    for (const auto& c : GOOD) {
        search_expr e;
        ASSERT_EQ(0, search_parse(c.criteria, &e)) << c.criteria;
        EXPECT_EQ(c.match, search_match(&e, &o)) << c.criteria;
        search_expr_free(&e);
    }
}

TEST(SearchCriteria, MalformedCriteriaAreRefused) {
    const char* const cases[] = {
        "dc:title",
        "dc:title =",
        "dc:title = x",
        "dc:title = \"x",
        "dc:title = \"a\\qb\"",
        "dc:title contains",
        "dc:title foo \"x\"",
        "dc:titlecontains \"x\"",
        "dc:title exists maybe",
        "dc:title exists",
        "= \"x\"",
        "(dc:title = \"x\"",
        "dc:title = \"x\")",
        "()",
        "dc:title = \"x\" and",
        "and dc:title = \"x\"",
        "dc:title = \"x\" dc:album = \"y\"",
        "dc:title = \"x\" nand dc:album = \"y\"",
        "* and dc:title = \"x\"",
        "**",
        "dc:title == \"x\"",
        "dc:title = \"x\" \"y\"",
    };
    for (const char* c : cases) {
        search_expr e;
        EXPECT_EQ(UPNP_BAD_CRITERIA, search_parse(c, &e)) << c;
    }
    // Past the bounds: more relations than a program holds, parentheses nested too deep.
    std::string many = "dc:title = \"a\"";
    for (int i = 0; i < SEARCH_TERMS_MAX; ++i) many += " or dc:title = \"a\"";
    std::string deep = std::string(SEARCH_NEST_MAX + 1, '(') + "dc:title = \"a\"" +
                       std::string(SEARCH_NEST_MAX + 1, ')');
    search_expr e;
    EXPECT_EQ(UPNP_BAD_CRITERIA, search_parse(many.c_str(), &e));
    EXPECT_EQ(UPNP_BAD_CRITERIA, search_parse(deep.c_str(), &e));
    // Every criteria cut short, each in a block of its own length: read or refused, and never
    // read past its end (the address checker looks).
    for (const auto& c : GOOD)
        for (size_t n = 0; n <= strlen(c.criteria); ++n) {
            char* cut = static_cast<char*>(malloc(n + 1));
            memcpy(cut, c.criteria, n);
            cut[n] = 0;
            int rc = search_parse(cut, &e);
            EXPECT_TRUE(rc == 0 || rc == UPNP_BAD_CRITERIA) << cut;
            if (rc == 0) search_expr_free(&e);
            free(cut);
        }
}

TEST(SearchCriteria, SortKeys) {
    sort_key k[SORT_KEYS_MAX];
    EXPECT_EQ(0, sort_parse("", k));
    EXPECT_EQ(0, sort_parse("+upnp:author", k));
    ASSERT_EQ(2, sort_parse("-upnp:originalTrackNumber,+upnp:author,dc:title", k));
    EXPECT_EQ(SP_TRACK, k[0].prop);
    EXPECT_EQ(1, k[0].desc);
    EXPECT_EQ(SP_TITLE, k[1].prop);
    EXPECT_EQ(0, k[1].desc);
    search_obj a = {}, b = {};
    a.v[SP_TITLE] = "Episode 2";
    b.v[SP_TITLE] = "episode 10";
    a.v[SP_TRACK] = "9";
    b.v[SP_TRACK] = "10";
    EXPECT_LT(0, sort_compare(k, 2, &a, &b));      // track 10 before 9, descending
    EXPECT_GT(0, sort_compare(k + 1, 1, &a, &b));  // Episode 2 before episode 10
    b.v[SP_TRACK] = nullptr;
    EXPECT_GT(0, sort_compare(k, 1, &a, &b));      // without a track after those with one
}

TEST_F(Folders, PagesOfASearchWithTheirTotal) {
    page all = search("0/TV", "upnp:class derivedfrom \"object.item.videoItem\"");
    ASSERT_EQ(0, all.rc);
    const std::vector<std::string> eps = {"Episode 1", "Episode 2", "Episode 3",
                                          "Episode 10", "Episode 11", "Episode 12"};
    EXPECT_EQ(eps, all.titles);
    EXPECT_EQ(6, all.total);
    page p = search("0/TV", "upnp:class derivedfrom \"object.item.videoItem\"", 4, 4);
    EXPECT_EQ(std::vector<std::string>({"Episode 11", "Episode 12"}), p.titles);
    EXPECT_EQ(2, p.returned);
    EXPECT_EQ(6, p.total);
    p = search("0/TV", "upnp:class derivedfrom \"object.item.videoItem\"", 9, 4);
    EXPECT_EQ(0, p.returned);
    EXPECT_EQ(6, p.total);
    // Folders are objects too; the text file is none; "0" holds the root's own container.
    p = search("0", "dc:title contains \"u\"");
    EXPECT_EQ(std::vector<std::string>({"Music"}), p.titles);
    p = search("0", "*");
    EXPECT_EQ(13, p.total);
    EXPECT_EQ("TV", p.titles.front());
    p = search("0/TV/Music", "dc:title contains \"Track\"", 0, 0, "-dc:title");
    EXPECT_EQ(std::vector<std::string>({"Track 9", "Track 2", "Track 1"}), p.titles);
    p = search("0/TV/Show", "*", 0, 2, "-dc:title", 1);
    EXPECT_EQ(std::vector<std::string>({"Episode 12", "Episode 11"}), p.titles);
    EXPECT_EQ(6, p.total);
    // A folder's children sorted: its folders count their own, as in a Browse.
    p = search("0/TV", "*", 0, 0, "-dc:title", 1);
    EXPECT_EQ(std::vector<std::string>({"Show", "Music", "cover"}), p.titles);
    EXPECT_NE(std::string::npos, p.didl.find("id=\"0/TV/Show\" parentID=\"0/TV\" restricted=\"1\" "
                                             "searchable=\"1\" childCount=\"6\"")) << p.didl;
    EXPECT_EQ(UPNP_BAD_CRITERIA, search("0/TV", "dc:title =").rc);
    EXPECT_EQ(UPNP_NO_SUCH_CONTAINER, search("0/TV/cover.jpg", "*").rc);
    EXPECT_EQ(UPNP_NO_SUCH_OBJECT, search("0/TV/none", "*").rc);
    EXPECT_EQ(UPNP_NO_SUCH_OBJECT, search("0/Nope", "*").rc);
    EXPECT_EQ(UPNP_NO_SUCH_OBJECT, search("0/TV/../x", "*").rc);
}

// A tree far larger than a slice walks: many turns, the same results as counted; a link back
// up is no second copy of the tree.
TEST_F(Folders, ALargeTreeIsWalkedInSlicesAndALinkUpOnce) {
    for (int d = 0; d < 20; ++d) {
        if (d == 0) make_dir(t / "tv/big");
        make_dir(t / ("tv/big/d" + std::to_string(d)));
        for (int f = 0; f < 150; ++f)
            write_file(t / ("tv/big/d" + std::to_string(d) + "/f" + std::to_string(f) + ".mp3"), "");
    }
    make_link(t / "tv/big", t / "tv/big/d0/again");
    page p = search("0/TV/big", "upnp:class derivedfrom \"object.item.audioItem\"", 0, 10);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(3000, p.total);
    EXPECT_EQ(10, p.returned);
    EXPECT_EQ("f0", p.titles[0]);
    EXPECT_EQ("f9", p.titles[9]);
    // Past the budget the search fails the action and holds nothing.
    p = search("0/TV/big", "*", 0, 10, "", 0, 4096);
    EXPECT_EQ(UPNP_ACTION_FAILED, p.rc);
}

// Each folder's names count against the budget while it is walked, not after: many folders
// whose names together pass the budget are walked within it when the results are few.
TEST_F(Folders, AFolderLeftGivesItsShareBack) {
    make_dir(t / "tv/many");
    const std::string pad(150, 'n');
    for (int d = 0; d < 60; ++d) {
        const std::string dir = "tv/many/d" + std::to_string(d);
        make_dir(t / dir);
        for (int f = 0; f < 20; ++f) write_file(t / (dir + "/" + pad + std::to_string(f) + ".txt"), "");
    }
    write_file(t / "tv/many/d7/found.mp3", "");
    page p = search("0/TV/many", "dc:title = \"found\"", 0, 0, "", 0, 96 * 1024);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(std::vector<std::string>({"found"}), p.titles);
}

// Folders nested past SEARCH_MAX_LEVELS below the container: their files are not counted, the
// search still answers, with the total of what it looked at.
TEST_F(Folders, FoldersPastTheLevelsAreNotWalked) {
    std::string rel = "tv/deep";
    make_dir(t / rel);
    write_file(t / (rel + "/f0.mp3"), "");
    for (int k = 1; k <= SEARCH_MAX_LEVELS + 5; ++k) {
        rel += "/d";
        make_dir(t / rel);
        write_file(t / (rel + "/f" + std::to_string(k) + ".mp3"), "");
    }
    page p = search("0/TV/deep", "upnp:class derivedfrom \"object.item\"", 0, 0);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(SEARCH_MAX_LEVELS + 1, p.total);  // its own and those of 64 levels below it
    // Each folder's subfolders before its files: the deepest file looked at comes first.
    EXPECT_EQ("f" + std::to_string(SEARCH_MAX_LEVELS), p.titles.front());
    EXPECT_EQ("f0", p.titles.back());
}

// Memory refused at each allocation in turn: a page, or a failed answer; nothing held.
TEST_F(Folders, MemoryRefusedAnywhereLeavesNothingHeld) {
    const page whole = search("0/TV", "dc:title contains \"e\"", 0, 0, "+dc:title");
    ASSERT_EQ(0, whole.rc);
    upnp_search_trim(-1);
    bool completed = false;
    for (int k = 0; k < 5000 && !completed; ++k) {
        fail_alloc_after(k);
        page p = search("0/TV", "dc:title contains \"e\"", 0, 0, "+dc:title");
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        if (refused == 0 && p.rc == 0) {
            EXPECT_EQ(whole.titles, p.titles);
            completed = true;
        }
        upnp_search_trim(-1);
        EXPECT_EQ(0, budget_held()) << k;
    }
    EXPECT_TRUE(completed);
}
