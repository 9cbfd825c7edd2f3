// plat_open tests: the open of a file by canonical path, and the open below a folder's
// descriptor on every way it can go (the one call, the walk, the proof), stopping at every link,
// all on real files, links and pipes in a fresh temporary folder.
#include "plat_fs.h"
#include "plat_open.h"
#include "tovls.h"
#include "open_canonical.h"
#include "support.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>


TEST(PlatFopenCanonical, OpensOnlyARegularFileReachedThroughNoLink) {
    TempDir t;
    EXPECT_EQ(nullptr, open_canonical(t / "missing"));
    EXPECT_EQ(nullptr, plat_fopen_canonical(nullptr));
    EXPECT_EQ(nullptr, plat_fopen_canonical("relative/f"));
    write_file(t / "f", "abc");
    make_dir(t / "d");
    make_link("f", t / "ln");
    char* base = plat_realpath(t.path.c_str());  // $TMPDIR itself may sit behind a link
    ASSERT_NE(nullptr, base);
    const std::string b = base;
    free(base);
    EXPECT_EQ(nullptr, plat_fopen_canonical((b + "/ln").c_str()));  // a link is not followed
    EXPECT_EQ(nullptr, plat_fopen_canonical((b + "/d").c_str()));   // a folder is no file
    ASSERT_EQ(0, mkfifo((b + "/pipe").c_str(), 0644));
    EXPECT_EQ(nullptr, plat_fopen_canonical((b + "/pipe").c_str()));  // never opened: no wait
    plat_file* f = plat_fopen_canonical((b + "/f").c_str());
    ASSERT_NE(nullptr, f);
    char c = 0;
    EXPECT_EQ(1, plat_fread_at(f, 2, &c, 1));
    EXPECT_EQ('c', c);
    plat_fclose(f);
    chmod((t / "f").c_str(), 0);
    as_unprivileged(t.path, [&] { EXPECT_EQ(nullptr, plat_fopen_canonical((b + "/f").c_str())); });
}

static std::string canon_of(const std::string& path) {
    char* c = plat_realpath(path.c_str());
    std::string r = c ? c : "";
    free(c);
    return r;
}

// Each way an open below a folder can go, and the name a failure message gives it.
static const struct { int mode; const char* name; } OPEN_MODES[] = {
    {PLAT_OPEN_AUTO, "auto"},
    {PLAT_OPEN_OPENAT2, "one call"},
    {PLAT_OPEN_WALK, "walk"},
};

struct open_mode_scope {  // restores the default way when the block ends
    explicit open_mode_scope(int mode) { plat_set_open_mode(mode); }
    ~open_mode_scope() { plat_set_open_mode(PLAT_OPEN_AUTO); }
};

TEST(PlatOpenBeneath, OpensFilesBelowTheFolderAndStopsAtEveryLinkOnEveryWay) {
    TempDir t;
    make_dir(t / "root");
    make_dir(t / "root/a");
    make_dir(t / "root/a/b");
    write_file(t / "root/f", "top");
    write_file(t / "root/a/b/deep", "deep");
    make_dir(t / "outside");
    write_file(t / "outside/secret", "secret");
    make_link("f", t / "root/leaf_link");                 // stays inside, but a link
    make_link(t / "outside", t / "root/mid_link");        // a folder on the way that leads out
    make_link("../outside/secret", t / "root/a/out");     // a leaf that leads out
    ASSERT_EQ(0, mkfifo((t / "root/pipe").c_str(), 0644));
    int dirfd = plat_open_dirfd(canon_of(t / "root").c_str());
    ASSERT_GE(dirfd, 0);
    const struct { const char* rel; int want; const char* bytes; } cases[] = {
        {"f", PLAT_BENEATH_FILE, "top"},
        {"a/b/deep", PLAT_BENEATH_FILE, "deep"},
        {"a//b/deep", PLAT_BENEATH_FILE, "deep"},   // an empty component: the folder it is in
        {"a/b", PLAT_BENEATH_DIR, nullptr},
        {"leaf_link", PLAT_BENEATH_LINK, nullptr},
        {"mid_link/secret", PLAT_BENEATH_LINK, nullptr},
        {"a/out", PLAT_BENEATH_LINK, nullptr},
        {"f/x", PLAT_BENEATH_LINK, nullptr},         // a file where a folder should be
        {"missing", -1, nullptr},
        {"a/missing/deep", -1, nullptr},
        {"pipe", -1, nullptr},                       // examined, refused, never waited on
    };
    for (const auto& m : OPEN_MODES) {
        if (m.mode == PLAT_OPEN_OPENAT2 && !plat_has_openat2()) continue;  // qemu-user has none
        open_mode_scope way(m.mode);
        for (const auto& c : cases) {
            plat_found found;
            errno = 0;
            EXPECT_EQ(c.want, plat_open_beneath(dirfd, c.rel, &found)) << m.name << ": " << c.rel;
            plat_file* f = found.file;
            if (c.want == PLAT_BENEATH_DIR) {
                EXPECT_GE(found.dir, 0) << m.name << ": " << c.rel;  // open for its entries
                plat_dir* d = plat_dir_of(found.dir);
                int kind = 0;
                EXPECT_NE(nullptr, plat_readdir_kind(d, &kind)) << m.name << ": " << c.rel;
                plat_closedir(d);
                plat_close_fd(found.dir);
            } else {
                EXPECT_EQ(-1, found.dir) << m.name << ": " << c.rel;
            }
            if (c.want == -1) {
                EXPECT_EQ(ENOENT, errno) << m.name << ": " << c.rel;
            }
            if (!c.bytes) {
                EXPECT_EQ(nullptr, f) << m.name << ": " << c.rel;
                continue;
            }
            ASSERT_NE(nullptr, f) << m.name << ": " << c.rel;
            char buf[16] = {0};
            EXPECT_EQ((long long)strlen(c.bytes), plat_fread_at(f, 0, buf, sizeof buf - 1));
            EXPECT_STREQ(c.bytes, buf) << m.name << ": " << c.rel;
            plat_ident at, opened;
            EXPECT_EQ(0, plat_ident_at(dirfd, c.rel, &at));
            EXPECT_EQ(0, plat_fident(f, &opened));
            EXPECT_TRUE(plat_ident_same(&at, &opened)) << m.name << ": " << c.rel;
            plat_fclose(f);
        }
    }
    {
        open_mode_scope way(PLAT_OPEN_PROOF);  // every path left to the caller's proof
        plat_found found;
        EXPECT_EQ(PLAT_BENEATH_LINK, plat_open_beneath(dirfd, "f", &found));
        EXPECT_EQ(nullptr, found.file);
    }
    plat_ident id;
    EXPECT_EQ(1, plat_ident_at(dirfd, "leaf_link", &id));  // a link is never looked through
    EXPECT_EQ(1, plat_ident_at(dirfd, "a", &id));
    EXPECT_EQ(-1, plat_ident_at(dirfd, "missing", &id));
    plat_close_fd(dirfd);
    EXPECT_EQ(-1, plat_open_dirfd(canon_of(t / "root/leaf_link").c_str()));  // a file
    EXPECT_EQ(-1, plat_open_dirfd((canon_of(t.path) + "/missing").c_str()));
}

TEST(PlatOpenBeneath, ASharedFileClosesWithItsLastHolder) {
    TempDir t;
    write_file(t / "f", "x");
    plat_file* f = plat_fopen_canonical(canon_of(t / "f").c_str());
    ASSERT_NE(nullptr, f);
    const int fd = plat_file_fd(f);
    EXPECT_EQ(f, plat_file_share(f));
    plat_fclose(f);
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still open for the other holder
    plat_fclose(f);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}
