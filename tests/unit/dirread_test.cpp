// dirread tests: the one folder reader on real folders built in a fresh temporary tree: what a
// listing holds (hidden names, special files, links that stay inside the folder), its order,
// entries examined as they are now, names kept while the folder is unchanged, the
// 100000-entry cap and memory running out; and the reference listing the other tests compare
// with, held to the same folder.
#include "dirread.h"
#include "listing_ref.h"
#include "roots.h"
#include "tovls.h"
#include "folder_node.h"
#include "support.h"
#include <gtest/gtest.h>
#include <functional>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct row {
    std::string name;
    int is_dir;
    long long size;
    long long mtime;
    bool examined;
    bool operator==(const row& o) const {
        return name == o.name && is_dir == o.is_dir && size == o.size && mtime == o.mtime &&
               examined == o.examined;
    }
};

std::ostream& operator<<(std::ostream& os, const row& r) {
    return os << r.name << (r.is_dir ? "/" : "") << " " << r.size << " " << r.mtime
              << (r.examined ? "" : " (not examined)");
}

// The reader's listing of a folder, every entry examined.
struct reading {
    int rc = 0;
    int truncated = 0;
    std::vector<row> rows;
    explicit reading(const std::string& dir) {
        dir_listing l;
        rc = dir_open(folder_node(dir).get(), 0, &l);
        truncated = l.truncated;
        for (int i = 0; i < l.n; ++i) {
            row r{l.ent[i].name, l.ent[i].is_dir, 0, 0, false};
            r.examined = dir_examine(&l, i, &r.size, &r.mtime) == 0;
            rows.push_back(r);
        }
        dir_close(&l);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        for (const row& r : rows) v.push_back(r.name);
        return v;
    }
};

// The reference's listing of the same folder, in the same form.
std::vector<row> reference_rows(const std::string& dir, int* truncated) {
    tovls_dent* e = nullptr;
    int n = 0;
    EXPECT_EQ(0, list_dir(dir.c_str(), &e, &n, truncated));
    std::vector<row> v;
    for (int i = 0; i < n; ++i) v.push_back({e[i].name, e[i].is_dir, e[i].size, e[i].mtime, true});
    free_dents(e, n);
    return v;
}

bool strictly_ordered(const std::vector<row>& rows) {
    for (size_t i = 1; i < rows.size(); ++i) {
        const row& a = rows[i - 1];
        const row& b = rows[i];
        if (a.is_dir < b.is_dir || (a.is_dir == b.is_dir && a.name >= b.name)) return false;
    }
    return true;
}

}  // namespace

TEST(DirRead, OrderIsFoldersFirstThenBytes) {
    TempDir t;
    for (const char* f : {"b", "A", "a", "10.mkv", "9.mkv", "_u", "\xc3\xa9"})
        write_file(t / f, "");
    for (const char* d : {"z", "B", "y y"}) make_dir(t / d);
    reading r(t.path);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<std::string>{"B", "y y", "z", "10.mkv", "9.mkv", "A", "_u", "a", "b",
                                        "\xc3\xa9"}),
              r.names());
    EXPECT_EQ(0, r.truncated);
}

TEST(DirRead, EntriesCarryKindSizeAndTime) {
    TempDir t;
    write_file(t / "b", "abc");
    set_mtime(t / "b", 1234);
    make_dir(t / "z");
    write_file(t / "z/inside.txt", "12345");
    set_mtime(t / "z", 99);
    reading r(t.path);
    EXPECT_EQ((std::vector<row>{{"z", 1, -1, 99, true}, {"b", 0, 3, 1234, true}}), r.rows);
}

// Hidden names, objects that are neither folder nor file, and links whose target is missing or
// outside the listed folder are left out; links into the folder itself are listed, with their
// targets' kind, size and time. The reference lists the same folder the same way.
TEST(DirRead, FilterAndTheListedFolderAsLinkBoundary) {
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
    set_mtime(d + "/z/inside.txt", 77);
    set_mtime(d + "/z", 99);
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
    struct stat self;
    ASSERT_EQ(0, stat(d.c_str(), &self));
    const long long now = (long long)self.st_mtime;
    reading r(d);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<row>{{"ld", 1, -1, 99, true}, {"self", 1, -1, now, true},
                                {"z", 1, -1, 99, true}, {"b", 0, 3, 1234, true},
                                {"labs", 0, 3, 1234, true}, {"ldeep", 0, 5, 77, true},
                                {"lf", 0, 3, 1234, true}}),
              r.rows);
    EXPECT_EQ(0, r.truncated);
    int ref_truncated = -1;
    EXPECT_EQ(r.rows, reference_rows(d, &ref_truncated));
    EXPECT_EQ(0, ref_truncated);
}

// An entry is examined when a listing shows it, not when the names were read: what changed
// since shows, and what is gone or is no folder or file any more is left out.
TEST(DirRead, EntriesAreExaminedAsTheyAreNow) {
    TempDir t;
    for (const char* f : {"a", "b", "c", "d"}) write_file(t / f, "x");
    dir_listing l;
    ASSERT_EQ(0, dir_open(folder_node(t.path).get(), 0, &l));
    ASSERT_EQ(4, l.n);
    write_file(t / "a", "grown");
    ASSERT_EQ(0, unlink((t / "b").c_str()));
    ASSERT_EQ(0, unlink((t / "c").c_str()));
    ASSERT_EQ(0, mkfifo((t / "c").c_str(), 0644));
    long long size = 0, mtime = 0;
    EXPECT_EQ(0, dir_examine(&l, 0, &size, &mtime));
    EXPECT_EQ(5, size);
    EXPECT_EQ(-1, dir_examine(&l, 1, &size, &mtime));
    EXPECT_EQ(-1, dir_examine(&l, 2, nullptr, nullptr));
    EXPECT_EQ(0, dir_examine(&l, 3, nullptr, nullptr));
    // Without the folder nothing can be examined; the entries stay.
    dir_close_folder(&l);
    EXPECT_EQ(nullptr, l.d);
    EXPECT_EQ(-1, dir_examine(&l, 0, &size, &mtime));
    EXPECT_STREQ("d", l.ent[3].name);
    dir_close(&l);
    EXPECT_EQ(0, l.n);
    dir_close(&l);  // once more: nothing left to let go of
}

TEST(DirRead, EmptyAndHiddenOnlyFoldersGiveNothing) {
    TempDir t;
    make_dir(t / "empty");
    make_dir(t / "hidden");
    write_file(t / "hidden/.a", "");
    make_dir(t / "hidden/.b");
    for (const char* d : {"empty", "hidden"}) {
        reading r(t / d);
        EXPECT_EQ(0, r.rc) << d;
        EXPECT_TRUE(r.rows.empty()) << d;
        EXPECT_EQ(0, r.truncated) << d;
    }
}

// A handle that holds no folder (nothing there, a file) gives nothing.
TEST(DirRead, FolderThatCannotBeOpenedHoldsNothing) {
    TempDir t;
    write_file(t / "file", "x");
    make_dir(t / "real");
    write_file(t / "real/a", "a");
    const std::string paths[] = {t / "missing", t / "file", t / "file/x"};
    for (const std::string& p : paths) {
        dir_listing l;
        memset(&l, 0x5a, sizeof l);  // every field must be overwritten
        EXPECT_EQ(TOVLS_ENOENT, dir_open(folder_node(p).get(), 1, &l)) << p;
        EXPECT_EQ(nullptr, l.ent);
        EXPECT_EQ(0, l.n);
        EXPECT_EQ(0, l.truncated);
        EXPECT_EQ(nullptr, l.d);
        EXPECT_EQ(nullptr, l.names);
        dir_close(&l);
    }
}

TEST(DirRead, UnreadableFolderAndUnexaminableEntries) {
    TempDir t;
    make_dir(t / "closed");
    make_dir(t / "noexec");
    write_file(t / "noexec/a", "a");
    chmod((t / "closed").c_str(), 0);
    chmod((t / "noexec").c_str(), 0444);  // names readable, entries cannot be examined
    as_unprivileged(t.path, [&] {
        EXPECT_EQ(TOVLS_ENOENT, reading(t / "closed").rc);
        reading noexec(t / "noexec");
        EXPECT_EQ(0, noexec.rc);
        EXPECT_LE(noexec.rows.size(), 1u);  // its kind is known without examining it, or not
        for (const row& r : noexec.rows) EXPECT_FALSE(r.examined) << r;
    });
    chmod((t / "closed").c_str(), 0755);
    chmod((t / "noexec").c_str(), 0755);
}

// A large folder's names serve every listing while the folder is unchanged, and only then: a
// listing opened meanwhile shares them, one opened after a change reads afresh (the older one
// keeps what it holds), and a small folder's names are never kept.
TEST(DirRead, NamesAreKeptWhileTheFolderIsUnchanged) {
    TempDir t;
    const std::string d = t / "big", small = t / "small";
    make_dir(d);
    make_dir(small);
    for (int i = 0; i < 1200; ++i) write_file(d + "/f" + std::to_string(10000 + i), "x");
    for (int i = 0; i < 10; ++i) write_file(small + "/f" + std::to_string(i), "x");
    set_mtime(d, 1000000000);
    set_mtime(small, 1000000000);
    dir_trim_names(-1);
    dir_listing first, again, changed, s1, s2;
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &first));
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 0, &again));
    EXPECT_EQ(first.names, again.names);
    EXPECT_EQ(first.ent, again.ent);
    write_file(d + "/a-new", "n");
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &changed));
    EXPECT_NE(first.names, changed.names);
    EXPECT_EQ(1201, changed.n);
    EXPECT_STREQ("a-new", changed.ent[0].name);
    EXPECT_EQ(1200, first.n);
    EXPECT_STREQ("f10000", first.ent[0].name);
    ASSERT_EQ(0, dir_open(folder_node(small).get(), 1, &s1));
    ASSERT_EQ(0, dir_open(folder_node(small).get(), 1, &s2));
    EXPECT_NE(s1.names, s2.names);
    for (dir_listing* l : {&first, &again, &changed, &s1, &s2}) dir_close(l);
    dir_trim_names(-1);
}

static int g_asked = 0;
static bool odd_name(const dir_entry* e) {
    ++g_asked;
    return (e->name[strlen(e->name) - 1] - '0') % 2 == 1;
}

// A count of the names kept is made once and given again to every later listing of the same
// names; names that changed are counted anew, and a filtered view is counted as it shows.
TEST(DirRead, CountOfKeptNamesIsMadeOnce) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    for (int i = 0; i < 1200; ++i) write_file(d + "/f" + std::to_string(10000 + i), "x");
    set_mtime(d, 1000000000);
    dir_trim_names(-1);
    dir_listing a, b, c;
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &a));
    g_asked = 0;
    EXPECT_EQ(600, dir_count_of(&a, odd_name));
    EXPECT_EQ(1200, g_asked);
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &b));
    EXPECT_EQ(600, dir_count_of(&b, odd_name));
    EXPECT_EQ(1200, g_asked);  // asked of no name again
    // A second test is kept beside the first.
    const auto first_f = [](const dir_entry* e) { return strcmp(e->name, "f10000") == 0; };
    EXPECT_EQ(1, dir_count_of(&b, first_f));
    EXPECT_EQ(600, dir_count_of(&b, odd_name));
    EXPECT_EQ(1200, g_asked);
    const list_query ones = {SORT_NAME, 0, "1"};
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &ones, &c));
    int want = 0;
    for (int i = 0; i < c.n; ++i) want += odd_name(dir_ent(&c, i));
    EXPECT_EQ(want, dir_count_of(&c, odd_name));
    write_file(d + "/f99991", "n");
    dir_listing changed;
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &changed));
    EXPECT_EQ(601, dir_count_of(&changed, odd_name));
    for (dir_listing* l : {&a, &b, &c, &changed}) dir_close(l);
    dir_trim_names(-1);
}

// What a listing holds of its own, which the answers count against their budget: names read
// for it alone (a small folder's, a large one changed a moment ago) weigh at least their bytes,
// and their records with them when asked; names kept and shared weigh nothing.
TEST(DirRead, OwnBytesAreTheNamesNoOtherListingShares) {
    TempDir t;
    const std::string kept = t / "kept", fresh = t / "fresh", small = t / "small";
    for (const std::string& d : {kept, fresh, small}) make_dir(d);
    const std::string pad(100, 'n');
    for (int i = 0; i < 1200; ++i) {
        write_file(kept + "/" + pad + std::to_string(10000 + i), "x");
        write_file(fresh + "/" + pad + std::to_string(10000 + i), "x");
    }
    for (int i = 0; i < 10; ++i) write_file(small + "/" + pad + std::to_string(i), "x");
    set_mtime(kept, 1000000000);
    set_mtime(small, 1000000000);
    dir_trim_names(-1);
    dir_listing k, f, s;
    ASSERT_EQ(0, dir_open(folder_node(kept).get(), 1, &k));
    ASSERT_EQ(0, dir_open(folder_node(fresh).get(), 1, &f));
    ASSERT_EQ(0, dir_open(folder_node(small).get(), 1, &s));
    EXPECT_EQ(0, dir_own_bytes(&k, 1));
    EXPECT_GE(dir_own_bytes(&f, 0), 1200 * 105);
    EXPECT_EQ(dir_own_bytes(&f, 0) + 1200 * (long long)sizeof(dir_stat), dir_own_bytes(&f, 1));
    EXPECT_GE(dir_own_bytes(&s, 0), 10 * 101);
    for (dir_listing* l : {&k, &f, &s}) dir_close(l);
    dir_trim_names(-1);
}

// A change the modification time does not show, since it was set back after (as tar x, cp -a
// and rsync -a leave a folder), still reads the names again: an entry renamed in place, and the
// folder removed and made again (often with the same inode) with as many entries.
TEST(DirRead, NamesAreReadAgainWhenTheTimeIsSetBack) {
    TempDir t;
    const std::string d = t / "big";
    auto fill = [&](const std::string& prefix) {
        make_dir(d);
        for (int i = 0; i < 1200; ++i) write_file(d + "/" + prefix + std::to_string(10000 + i), "x");
        set_mtime(d, 1000000000);
    };
    struct change {
        const char* what;
        std::function<void()> make;
        const char* first;  // the first name listed after it
    };
    const change changes[] = {
        {"renamed in place",
         [&] {
             ASSERT_EQ(0, rename((d + "/f10000").c_str(), (d + "/a-renamed").c_str()));
             set_mtime(d, 1000000000);
         },
         "a-renamed"},
        {"made again",
         [&] {
             remove_tree(d);
             fill("g");
         },
         "g10000"},
    };
    for (const change& c : changes) {
        fill("f");
        dir_trim_names(-1);
        dir_listing kept, again;
        ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &kept)) << c.what;  // read and kept
        EXPECT_STREQ("f10000", kept.ent[0].name) << c.what;
        dir_close(&kept);
        c.make();
        ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &again)) << c.what;
        ASSERT_EQ(1200, again.n) << c.what;
        EXPECT_STREQ(c.first, again.ent[0].name) << c.what;
        for (int i = 0; i < again.n; ++i) EXPECT_EQ(0, dir_examine(&again, i, nullptr, nullptr)) << c.what;
        dir_close(&again);
        remove_tree(d);
    }
    dir_trim_names(-1);
}

// Every allocation of a reading refused in turn: the folder is closed and nothing leaks (the
// sanitizer builds check), and a listing that memory cut short says so. The names and the
// entries each live in one block, the entries' growing at 64: a refusal leaves no entries or
// the first 64 read.
TEST(DirRead, MemoryRunningOutMarksTheListingTruncated) {
    TempDir t;
    const int files = 70;
    for (int i = 0; i < files; ++i) write_file(t / ("f" + std::to_string(100 + i)), "x");
    std::set<int> left;  // entry counts the refusals left
    for (int k = 0; k < 400; ++k) {
        dir_listing l;
        folder_node opened(t.path);  // opened before the refusals begin
        fail_alloc_after(k);
        int rc = dir_open(opened.get(), 0, &l);
        int refused = alloc_failures();
        fail_alloc_after(-1);
        if (refused == 0) {  // every allocation granted: the whole folder
            EXPECT_EQ(0, rc);
            EXPECT_EQ(files, l.n);
            EXPECT_EQ(0, l.truncated);
            dir_close(&l);
            EXPECT_EQ((std::set<int>{0, 64}), left);
            return;
        }
        if (rc == TOVLS_ENOENT) {  // the folder record itself
            EXPECT_EQ(0, k);
            continue;
        }
        ASSERT_EQ(0, rc) << k;
        EXPECT_EQ(1, l.truncated) << k;
        for (int i = 1; i < l.n; ++i) EXPECT_LT(strcmp(l.ent[i - 1].name, l.ent[i].name), 0) << k;
        left.insert(l.n);
        dir_close(&l);
    }
    FAIL() << "a listing of 70 entries never completed";
}

// One folder of exactly 100000 listable entries (plus entries that are never listed), then
// one entry more: the cap counts listable entries only, and the listing exports meet it too.
TEST(DirRead, HundredThousandEntryCap) {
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
        reading r(d);
        ASSERT_EQ(0, r.rc);
        ASSERT_EQ((size_t)LIST_MAX_ENTRIES, r.rows.size());
        EXPECT_EQ(0, r.truncated);
        EXPECT_TRUE(strictly_ordered(r.rows));
        EXPECT_EQ("f000000", r.rows.front().name);
        EXPECT_EQ("f099999", r.rows.back().name);
    }
    write_file(d + "/g", "");
    {
        reading r(d);
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ((size_t)LIST_MAX_ENTRIES, r.rows.size());
        EXPECT_EQ(1, r.truncated);
        EXPECT_TRUE(strictly_ordered(r.rows));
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
// Orders and the filter

// Natural order: a run of digits compares as the number it writes, whatever its length or its
// leading zeros; other bytes with ASCII case ignored; the bytes settle what reads the same.
TEST(NaturalOrder, DigitRunsAsNumbers) {
    struct pair { const char* a; const char* b; };  // a before b
    const pair before[] = {
        {"Track 2.mp3", "Track 10.mp3"},  {"Track 9", "Track 10"},   {"a", "a1"},
        {"a1", "a2b"},                    {"a2", "a10"},             {"x1y9", "x1y10"},
        {"007", "8"},                     {"file 0010", "file 11"},  {"0", "00"},
        {"a01", "a1"},                    {"A1", "a1"},              {"ab", "AC"},
        {"apple", "Banana"},              {"Zeta 2", "zeta 10"},     {"9", "a"},
        {"18446744073709551615", "18446744073709551616"},            // past 64 bits
        {"99999999999999999999999999", "100000000000000000000000000"},
        {"v1.9.2", "v1.10.0"},            {"a 1", "a1"},             {"", "0"},
        {"\xc3\xa9 2", "\xc3\xa9 10"},
    };
    for (const pair& p : before) {
        EXPECT_LT(natural_cmp(p.a, p.b), 0) << p.a << " | " << p.b;
        EXPECT_GT(natural_cmp(p.b, p.a), 0) << p.b << " | " << p.a;
        EXPECT_EQ(0, natural_cmp(p.a, p.a)) << p.a;
    }
}

namespace {

// The natural order written another way: names cut into runs of digits and single other
// bytes; a number's run by its value (its significant digits: count, then digits), other
// bytes folded to lower case; equal readings by their bytes.
std::vector<std::string> runs(const std::string& s) {
    std::vector<std::string> v;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        if (isdigit((unsigned char)s[i])) {
            while (j < s.size() && isdigit((unsigned char)s[j])) ++j;
        } else {
            ++j;
        }
        v.push_back(s.substr(i, j - i));
        i = j;
    }
    return v;
}

bool natural_less(const std::string& a, const std::string& b) {
    const std::vector<std::string> x = runs(a), y = runs(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool dx = isdigit((unsigned char)x[i][0]), dy = isdigit((unsigned char)y[i][0]);
        if (dx && dy) {
            std::string u = x[i].substr(std::min(x[i].find_first_not_of('0'), x[i].size()));
            std::string w = y[i].substr(std::min(y[i].find_first_not_of('0'), y[i].size()));
            if (u.size() != w.size()) return u.size() < w.size();
            if (u != w) return u < w;
            continue;
        }
        unsigned char p = (unsigned char)tolower((unsigned char)x[i][0]);
        unsigned char q = (unsigned char)tolower((unsigned char)y[i][0]);
        if (p != q) return p < q;
    }
    if (x.size() != y.size()) return x.size() < y.size();
    return a < b;
}

bool holds_blind(const std::string& name, const std::string& q) {
    auto lower = [](std::string s) {
        for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    return lower(name).find(lower(q)) != std::string::npos;
}

// The rows a query asks for, from the whole reference listing: filtered, then ordered with
// folders first, then reversed within each group for desc.
std::vector<row> expected_rows(std::vector<row> v, int sort, int desc, const std::string& q) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](const row& r) { return !holds_blind(r.name, q); }),
            v.end());
    std::stable_sort(v.begin(), v.end(), [&](const row& a, const row& b) {
        if (a.is_dir != b.is_dir) return a.is_dir > b.is_dir;
        switch (sort) {
        case SORT_NATURAL: return natural_less(a.name, b.name);
        case SORT_MODIFIED:
            return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
        case SORT_SIZE:
            if (!a.is_dir && a.size != b.size) return a.size < b.size;
            return a.name < b.name;
        default: return a.name < b.name;
        }
    });
    if (desc) {
        auto files = std::find_if(v.begin(), v.end(), [](const row& r) { return !r.is_dir; });
        std::reverse(v.begin(), files);
        std::reverse(files, v.end());
    }
    return v;
}

std::vector<row> query_rows(const std::string& dir, int keep, const list_query& lq) {
    dir_listing l;
    EXPECT_EQ(0, dir_open_query(folder_node(dir).get(), keep, &lq, &l));
    std::vector<row> v;
    for (int i = 0; i < l.n; ++i) {
        row r{dir_ent(&l, i)->name, dir_ent(&l, i)->is_dir, 0, 0, false};
        r.examined = dir_examine(&l, i, &r.size, &r.mtime) == 0;
        v.push_back(r);
    }
    dir_close(&l);
    return v;
}

// Numbered tracks in both cases and with leading zeros, folders with numbers, sizes and times
// with ties, a UTF-8 name; count more plain files make the folder large when asked.
void make_tracks(const std::string& d, int count) {
    make_dir(d);
    const char* const names[] = {"Track 1.mp3", "Track 2.mp3", "Track 10.mp3", "track 02.mp3",
                                 "TRACK 3.mp3", "Track 11.flac", "cover.jpg", "\xc3\xa9t\xc3\xa9 9.mp3",
                                 "notes.TXT", "Track 100.mp3"};
    int k = 0;
    for (const char* n : names) {
        write_file(d + "/" + n, std::string((size_t)(k * 37 % 5) * 100, 'x'));  // sizes tie
        set_mtime(d + "/" + n, 1600000000 + (k % 4) * 60);                      // times tie
        ++k;
    }
    for (const char* n : {"Disc 10", "Disc 2", "disc 1", "Extras"}) {
        make_dir(d + "/" + n);
        set_mtime(d + "/" + n, 1600000000 + (k++ % 3));
    }
    for (int i = 0; i < count; ++i)
        write_file(d + "/bulk " + std::to_string(i) + ".ogg", std::string((size_t)(i % 13), 'b'));
    set_mtime(d, 1000000000);  // settled: a large folder's names and orders may be kept
}

}  // namespace

// Every order, both directions and a set of filters, on a small folder read afresh and on a
// large one whose names and orders are kept: each the whole reference listing filtered and
// sorted, every entry examinable.
TEST(DirQuery, EveryCombinationEqualsTheWholeListing) {
    TempDir t;
    make_tracks(t / "small", 0);
    make_tracks(t / "large", 1200);
    const char* const filters[] = {"", "track", "TRACK 1", "2", ".MP3", "\xc3\xa9", "zzz", " "};
    dir_trim_names(-1);
    for (const std::string& d : {t / "small", t / "large"}) {
        int truncated = 0;
        const std::vector<row> whole = reference_rows(d, &truncated);
        for (int sort = 0; sort < SORT_KINDS; ++sort)
            for (int desc = 0; desc <= 1; ++desc)
                for (const char* q : filters) {
                    const list_query lq = {sort, desc, q};
                    const std::vector<row> want = expected_rows(whole, sort, desc, q);
                    EXPECT_EQ(want, query_rows(d, 1, lq))
                        << d << " sort " << sort << " desc " << desc << " q " << q;
                }
    }
    dir_trim_names(-1);
}

// A large folder's order by time is made once: the next listing in that order, and a filtered
// one, take it from the kept names (the same block), until the folder changes.
TEST(DirQuery, OrdersAreKeptWithTheNames) {
    TempDir t;
    const std::string d = t / "large";
    make_tracks(d, 1200);
    dir_trim_names(-1);
    const list_query by_time = {SORT_MODIFIED, 1, nullptr};
    dir_listing a, b, c;
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &by_time, &a));
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &by_time, &b));
    EXPECT_EQ(a.names, b.names);
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(nullptr, a.view);
    dir_close(&a);
    dir_close(&b);
    // The last filter's view too, in the same order; another filter takes its place, and a
    // listing still showing the old one keeps it whole.
    const list_query track = {SORT_MODIFIED, 0, "track"}, other = {SORT_MODIFIED, 0, "disc"};
    dir_listing f1, f2, f3;
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &track, &f1));
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &track, &f2));
    EXPECT_EQ(f1.view, f2.view);
    EXPECT_EQ(7, f1.n);
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &other, &f3));
    EXPECT_NE(f1.view, f3.view);
    EXPECT_EQ(3, f3.n);
    for (int i = 0; i < f1.n; ++i) EXPECT_TRUE(name_holds(dir_ent(&f1, i)->name, "track"));
    for (dir_listing* l : {&f1, &f2, &f3}) dir_close(l);
    write_file(d + "/a-new.mp3", "n");
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &by_time, &c));
    EXPECT_EQ(1215, c.n);
    dir_close(&c);
    dir_trim_names(-1);
}

// An order or a filter's view that memory refuses fails the listing with nothing held.
TEST(DirQuery, RefusedOrderOrViewHoldsNothing) {
    TempDir t;
    make_tracks(t / "d", 20);
    dir_trim_names(-1);
    for (const list_query& lq : {list_query{SORT_SIZE, 0, nullptr}, list_query{SORT_NAME, 0, "t"},
                                 list_query{SORT_NATURAL, 1, "t"}}) {
        bool refused = false, completed = false;
        for (int n = 0; n < 40 && !completed; ++n) {
            dir_listing l;
            folder_node opened((t / "d"));  // opened before the refusals begin
            fail_alloc_after(n);
            int rc = dir_open_query(opened.get(), 0, &lq, &l);
            fail_alloc_after(-1);
            if (rc != 0) {  // the folder's own opening may be refused too: not found then
                EXPECT_TRUE(rc == TOVLS_ENOMEM || rc == TOVLS_ENOENT) << rc;
                refused = refused || rc == TOVLS_ENOMEM;
                EXPECT_EQ(nullptr, l.d);
                EXPECT_EQ(nullptr, l.names);
                continue;
            }
            if (!l.truncated && alloc_failures() == 0) completed = true;
            dir_close(&l);
        }
        EXPECT_TRUE(refused && completed) << lq.sort;
    }
}

// Listings of one folder's kept names open at the same time share its examined entries, made
// once; they go with the last of them, so a listing after that examines the entries afresh. A
// filter's view has entries of its own and no shared records.
TEST(DirRead, ExaminedEntriesAreSharedWhileListingsHoldThem) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    for (int i = 0; i < 1200; ++i) write_file(d + "/f" + std::to_string(10000 + i), "x");
    set_mtime(d, 1000000000);
    dir_trim_names(-1);
    dir_listing a, b, filtered;
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &a));
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &b));
    const dir_stat* sa = dir_stats(&a);
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(sa, dir_stats(&b));
    EXPECT_EQ(1, sa[0].size);
    EXPECT_EQ(1, sa[0].listed);
    list_query q = {SORT_NAME, 0, "f1000"};
    ASSERT_EQ(0, dir_open_query(folder_node(d).get(), 1, &q, &filtered));
    EXPECT_EQ(nullptr, dir_stats(&filtered));
    dir_close(&filtered);
    dir_close(&a);
    write_file(d + "/f10000", "grown");  // the folder itself unchanged: its names stay kept
    EXPECT_EQ(1, dir_stats(&b)[0].size);  // b still holds the records it shared
    dir_close(&b);
    dir_listing c;
    ASSERT_EQ(0, dir_open(folder_node(d).get(), 1, &c));
    const dir_stat* sc = dir_stats(&c);
    ASSERT_NE(nullptr, sc);
    EXPECT_EQ(5, sc[0].size);  // examined afresh
    dir_close(&c);
    dir_trim_names(-1);
}

// dir_find in every shape a listing takes: each entry shown is found at its own index, and a
// name the listing does not show (hidden, absent, outside the filter) is not.
TEST(DirFind, EveryShownNameAndNoOther) {
    TempDir t;
    for (const char* f : {"b.srt", "a.mkv", "A.mkv", "c", ".h.srt"}) write_file(t / f, "");
    for (const char* d : {"m", "B", "z.srt"}) make_dir(t / d);
    const list_query queries[] = {{SORT_NAME, 0, nullptr}, {SORT_SIZE, 1, nullptr},
                                  {SORT_NAME, 1, "srt"}, {SORT_NATURAL, 0, "m"}};
    for (const list_query& q : queries) {
        dir_listing l;
        ASSERT_EQ(0, dir_open_query(folder_node(t.path).get(), 0, &q, &l));
        std::set<std::string> shown;
        for (int i = 0; i < l.n; ++i) {
            shown.insert(dir_ent(&l, i)->name);
            EXPECT_EQ(dir_index(&l, i), dir_find(&l, dir_ent(&l, i)->name)) << i;
        }
        for (const char* name : {"b.srt", "a.mkv", "A.mkv", "c", "m", "B", "z.srt", ".h.srt",
                                 "nothing", ""})
            if (!shown.count(name)) {
                EXPECT_EQ(-1, dir_find(&l, name)) << name << " " << q.sort;
            }
        dir_close(&l);
    }
}
