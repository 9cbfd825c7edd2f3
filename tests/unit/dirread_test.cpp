// dirread tests: the one folder reader on real folders built in a fresh temporary tree: what a
// listing holds (hidden names, special files, links that stay inside the folder), its order,
// entries examined as they are now, names kept while the folder is unchanged, the
// 100000-entry cap and memory running out; and the reference listing the other tests compare
// with, held to the same folder.
#include "dirread.h"
#include "listing_ref.h"
#include "roots.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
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
        rc = dir_open(dir.c_str(), 0, &l);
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
    ASSERT_EQ(0, dir_open(t.path.c_str(), 0, &l));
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

// A folder that cannot be opened, or a canonical path with a link on the way, gives nothing.
TEST(DirRead, FolderThatCannotBeOpenedHoldsNothing) {
    TempDir t;
    write_file(t / "file", "x");
    make_dir(t / "real");
    write_file(t / "real/a", "a");
    make_link("real", t / "link");
    const std::string paths[] = {t / "missing", t / "file", t / "file/x", t / "link"};
    for (const std::string& p : paths) {
        dir_listing l;
        memset(&l, 0x5a, sizeof l);  // every field must be overwritten
        EXPECT_EQ(TOVLS_ENOENT, dir_open(p.c_str(), 1, &l)) << p;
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
    ASSERT_EQ(0, dir_open(d.c_str(), 1, &first));
    ASSERT_EQ(0, dir_open(d.c_str(), 0, &again));
    EXPECT_EQ(first.names, again.names);
    EXPECT_EQ(first.ent, again.ent);
    write_file(d + "/a-new", "n");
    ASSERT_EQ(0, dir_open(d.c_str(), 1, &changed));
    EXPECT_NE(first.names, changed.names);
    EXPECT_EQ(1201, changed.n);
    EXPECT_STREQ("a-new", changed.ent[0].name);
    EXPECT_EQ(1200, first.n);
    EXPECT_STREQ("f10000", first.ent[0].name);
    ASSERT_EQ(0, dir_open(small.c_str(), 1, &s1));
    ASSERT_EQ(0, dir_open(small.c_str(), 1, &s2));
    EXPECT_NE(s1.names, s2.names);
    for (dir_listing* l : {&first, &again, &changed, &s1, &s2}) dir_close(l);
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
        fail_alloc_after(k);
        int rc = dir_open(t.path.c_str(), 0, &l);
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
