// plat_fs tests: containment, file status, canonical paths, folder streams and positioned
// reads (also past 4 GiB), all on real files and descriptors in a fresh temporary folder.
#include "plat_fs.h"
#include "plat_open.h"
#include "tovls.h"
#include "open_canonical.h"
#include "support.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Containment

struct under_case { const char* path; const char* root; int want; };
// A shared prefix is not enough: after the root's text the path must end or go on with a slash, so
// "/ab" is not under "/a". The same rule explains the roots with a trailing slash: after "/a/" the
// path "/a/b" goes on with "b" and fails, while "/a//b" goes on with a slash and passes. The root
// "/" is the exception that takes "/x". An empty root holds nothing, not even an empty path, and
// null on either side gives 0.
static const under_case UNDER_CASES[] = {
    { "/a", "/a", 1 },        { "/a/b", "/a", 1 },     { "/a/b/c", "/a", 1 },
    { "/x", "/", 1 },         { "/", "/", 1 },         { "/ab", "/a", 0 },
    { "/a/b", "/a/", 0 },     { "/a//b", "/a/", 1 },   { "/a", "/a/b", 0 },
    { "/A/b", "/a", 0 },      { "/a", "", 0 },         { "", "", 0 },
    { "/a.b", "/a", 0 },      { "/a-b", "/a", 0 },     { nullptr, "/a", 0 },
    { "/a", nullptr, 0 } };
TEST(PlatPathUnder, VerdictPerPair) {
    for (const under_case& c : UNDER_CASES)
        EXPECT_EQ(c.want, plat_path_under(c.path, c.root))
            << (c.path ? c.path : "(null)") << " under " << (c.root ? c.root : "(null)");
}

// ---------------------------------------------------------------------------------------
// File status and canonical paths

static bool all_clear(const plat_stat_t& s) {
    // Fields are compared one by one because padding bytes in the record may keep their old fill.
    return s.is_dir == 0 && s.is_file == 0 && s.is_link == 0 && s.size == 0 && s.mtime == 0;
}

TEST(PlatStat, KindSizeAndTimeOfEachObject) {
    TempDir t;
    write_file(t / "f", "12345");
    // A fixed time in the past cannot be confused with the links' own times, which are set when
    // the test creates them.
    set_mtime(t / "f", 1600000000);
    make_dir(t / "d");
    // The link text is relative, so it resolves from the folder the link is in, and its length is
    // the size the link itself reports.
    make_link("f", t / "to_file");
    make_link("d", t / "to_dir");
    struct row { std::string path; int follow; int dir, file, link; long long size; };
    // With follow 1 a link reports its target's kind and size and still sets is_link; with follow
    // 0 only is_link is set. A size of -1 means unchecked, since a folder's size depends on the
    // file system.
    const row rows[] = {
        { t / "f", 1, 0, 1, 0, 5 },      { t / "f", 0, 0, 1, 0, 5 },
        { t / "d", 1, 1, 0, 0, -1 },     { t / "to_file", 1, 0, 1, 1, 5 },
        { t / "to_dir", 1, 1, 0, 1, -1 }, { t / "to_file", 0, 0, 0, 1, 1 } };  // "f": 1 byte
    for (const row& r : rows) {
        plat_stat_t st;
        ASSERT_EQ(0, plat_stat(r.path.c_str(), &st, r.follow)) << r.path;
        EXPECT_EQ(r.dir, st.is_dir) << r.path << " follow " << r.follow;
        EXPECT_EQ(r.file, st.is_file) << r.path << " follow " << r.follow;
        EXPECT_EQ(r.link, st.is_link) << r.path << " follow " << r.follow;
        if (r.size >= 0) {
            EXPECT_EQ(r.size, st.size) << r.path << " follow " << r.follow;
        }
    }
    plat_stat_t st;
    ASSERT_EQ(0, plat_stat((t / "to_file").c_str(), &st, 1));
    EXPECT_EQ(1600000000, st.mtime);  // the target's time, in whole seconds
}

TEST(PlatStat, FailuresLeaveTheRecordCleared) {
    TempDir t;
    make_link("gone", t / "broken");
    plat_stat_t st;
    // The non-zero fill makes a field that the call leaves untouched show up as a failure. It is
    // repeated before each call because the one before has cleared the record.
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat((t / "missing").c_str(), &st, 1));
    EXPECT_TRUE(all_clear(st));
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat(nullptr, &st, 1));
    EXPECT_TRUE(all_clear(st));

    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat((t / "broken").c_str(), &st, 1));  // the target is missing
    // The call fails, yet is_link stays set, which lets a caller tell a broken link from a name
    // that does not exist.
    EXPECT_EQ(1, st.is_link);
    EXPECT_TRUE(st.is_dir == 0 && st.is_file == 0 && st.size == 0 && st.mtime == 0);

    ASSERT_EQ(0, plat_stat((t / "broken").c_str(), &st, 0));   // the link itself is there
    EXPECT_EQ(1, st.is_link);
    EXPECT_EQ(0, st.is_file);
}

TEST(PlatRealpath, ResolvesLinksDotsAndSlashes) {
    TempDir t;
    make_dir(t / "d");
    write_file(t / "d/f", "x");
    make_link("d", t / "ln");
    char* base = plat_realpath(t.path.c_str());  // $TMPDIR itself may sit behind a link
    ASSERT_NE(nullptr, base);
    // Step by step: "ln" leads to d, "." stays there, ".." goes up to the base, and "d/f" comes
    // down again, so the result is the base plus "/d/f".
    char* p = plat_realpath((t.path + "//ln/./../d/f").c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::string(base) + "/d/f", p);
    // The returned string belongs to the caller and is released with free.
    free(p);
    p = plat_realpath((t.path + "/d/").c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::string(base) + "/d", p);
    free(p);
    free(base);
    EXPECT_EQ(nullptr, plat_realpath((t / "missing").c_str()));
    EXPECT_EQ(nullptr, plat_realpath(nullptr));
}

// ---------------------------------------------------------------------------------------
// Folder streams

// A stream over the folder at path, as a handle's folder gives one: NULL when it is no folder.
static plat_dir* open_stream(const std::string& path) {
    // O_DIRECTORY makes the open fail on a regular file. The resulting -1 is passed on unchecked,
    // because plat_dir_of answers NULL for it.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    plat_dir* d = plat_dir_of(fd);
    if (fd >= 0) close(fd);  // the stream reads a duplicate of its own
    return d;
}

// The call needs somewhere to put the entry's kind; these tests look only at names.
static const char* next_name(plat_dir* d) {
    int kind = 0;
    return plat_readdir_kind(d, &kind);
}

// A multiset ignores the order in which the folder yields its entries but still shows a name
// delivered twice. A folder that cannot be opened gives an empty set, the same as an empty folder.
static std::multiset<std::string> read_names(const std::string& dir) {
    std::multiset<std::string> names;
    plat_dir* d = open_stream(dir);
    if (!d) return names;
    // The limit turns a stream that never ends into a failed comparison instead of a hang.
    for (int i = 0; i < 1000; ++i) {
        const char* n = next_name(d);
        if (!n) break;
        names.insert(n);
    }
    plat_closedir(d);
    return names;
}

TEST(PlatReaddir, SkipsOnlyTheTwoDotEntries) {
    TempDir t;
    make_dir(t / "empty");
    plat_dir* d = open_stream(t / "empty");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(nullptr, next_name(d));
    plat_closedir(d);

    make_dir(t / "full");
    // Names that merely begin with dots must survive, so the filter has to match "." and ".." as
    // whole names.
    for (const char* n : { ".hidden", "...", "..x", ".x.", "plain", "with space" })
        write_file(t.path + "/full/" + n, "");
    make_dir(t / "full/sub");
    // An entry is listed even when it is a link whose target does not exist.
    make_link("nowhere", t / "full/broken");
    const std::multiset<std::string> want = { ".hidden", "...", "..x", ".x.", "plain",
                                              "with space", "sub", "broken" };
    EXPECT_EQ(want, read_names(t / "full"));
}

TEST(PlatReaddir, RefusalsAndNullHandles) {
    TempDir t;
    write_file(t / "f", "x");
    EXPECT_EQ(nullptr, open_stream(t / "missing"));
    EXPECT_EQ(nullptr, open_stream(t / "f"));
    EXPECT_EQ(nullptr, plat_dir_of(-1));
    EXPECT_EQ(nullptr, next_name(nullptr));
    // There is no result to check: the test passes if closing a null stream returns.
    plat_closedir(nullptr);
}

// ---------------------------------------------------------------------------------------
// Positioned reads


TEST(PlatFreadAt, ReadsAtOffsetsWithoutMovingAnything) {
    TempDir t;
    write_file(t / "f", "0123456789");
    plat_file* f = open_canonical(t / "f");
    ASSERT_NE(nullptr, f);
    char buf[32];
    struct row { long long off; size_t n; long long want; const char* bytes; };
    // The rows share one handle and jump back from 6 to 2, so a read that used a moving position
    // would return the wrong bytes. Asking for 32 bytes at 8 gives the 2 that are left; at 10, the
    // end, and at 11, past it, the count is 0 and not an error. Only the negative offset gives -1.
    const row rows[] = {
        { 0, 4, 4, "0123" }, { 6, 4, 4, "6789" }, { 2, 3, 3, "234" },  // no shared position
        { 8, 32, 2, "89" },  { 10, 4, 0, "" },    { 11, 4, 0, "" },    { 0, 0, 0, "" },
        { -1, 4, -1, "" } };
    for (const row& r : rows) {
        // Clearing the buffer keeps bytes of an earlier row from passing as this row's result.
        memset(buf, 0, sizeof buf);
        EXPECT_EQ(r.want, plat_fread_at(f, r.off, buf, r.n)) << "at " << r.off;
        if (r.want > 0) {
            EXPECT_EQ(std::string(r.bytes), std::string(buf, (size_t)r.want)) << "at " << r.off;
        }
    }
    plat_fclose(f);
    EXPECT_EQ(-1, plat_fread_at(nullptr, 0, buf, 1));
    plat_fclose(nullptr);
}

TEST(PlatFreadAt, OffsetsPastFourGiB) {
    TempDir t;
    // Cut to 32 bits, the offset 4 GiB + 7 would become 7, which lies in the hole, so a truncated
    // offset would read zeros instead of the mark.
    const long long five_gib = 5LL << 30, at = (4LL << 30) + 7;  // past 32 bits
    int fd = open((t / "sparse").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way sets its length without writing 5 GiB of data. The descriptor is
    // closed first because the skip leaves the test at once.
    if (ftruncate(fd, (off_t)five_gib) != 0) {
        close(fd);
        GTEST_SKIP() << "the file system refuses a 5 GiB sparse file";
    }
    ASSERT_EQ(5, pwrite(fd, "mark!", 5, (off_t)at));
    close(fd);

    plat_file* f = open_canonical(t / "sparse");
    ASSERT_NE(nullptr, f);
    char buf[8] = {};
    EXPECT_EQ(5, plat_fread_at(f, at, buf, 5));
    EXPECT_EQ(0, memcmp(buf, "mark!", 5));
    // The buffer has room for 8 bytes but only 3 remain before the end, so the count is 3; the
    // next read starts exactly at the end and gives 0.
    EXPECT_EQ(3, plat_fread_at(f, five_gib - 3, buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "\0\0\0", 3));                    // a hole reads as zeros
    EXPECT_EQ(0, plat_fread_at(f, five_gib, buf, sizeof buf));
    plat_fclose(f);
}
