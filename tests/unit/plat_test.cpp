// plat tests: containment, file status, canonical paths, folder streams, positioned reads
// (also past 4 GiB), threads, per-thread slots, recursive mutexes and timed waits,
// all on real files and descriptors in a fresh temporary folder.
#include "plat.h"
#include "plat_fs.h"
#include "plat_open.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Runs fn on a thread of its own and gives up after 10 s, so a deadlock fails the test instead
// of hanging the binary (the stuck thread is left behind; the process ends soon after).
template <class Fn>
static bool finishes(Fn fn) {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, fn]() mutable { fn(); *done = true; });
    for (int i = 0; i < 1000 && !*done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!*done) { t.detach(); return false; }
    t.join();
    return true;
}

// ---------------------------------------------------------------------------------------
// Containment

struct under_case { const char* path; const char* root; int want; };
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
    return s.is_dir == 0 && s.is_file == 0 && s.is_link == 0 && s.size == 0 && s.mtime == 0;
}

TEST(PlatStat, KindSizeAndTimeOfEachObject) {
    TempDir t;
    write_file(t / "f", "12345");
    set_mtime(t / "f", 1600000000);
    make_dir(t / "d");
    make_link("f", t / "to_file");
    make_link("d", t / "to_dir");
    struct row { std::string path; int follow; int dir, file, link; long long size; };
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
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat((t / "missing").c_str(), &st, 1));
    EXPECT_TRUE(all_clear(st));
    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat(nullptr, &st, 1));
    EXPECT_TRUE(all_clear(st));

    memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(-1, plat_stat((t / "broken").c_str(), &st, 1));  // the target is missing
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
    char* p = plat_realpath((t.path + "//ln/./../d/f").c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(std::string(base) + "/d/f", p);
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
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    plat_dir* d = plat_dir_of(fd);
    if (fd >= 0) close(fd);  // the stream reads a duplicate of its own
    return d;
}

static const char* next_name(plat_dir* d) {
    int kind = 0;
    return plat_readdir_kind(d, &kind);
}

static std::multiset<std::string> read_names(const std::string& dir) {
    std::multiset<std::string> names;
    plat_dir* d = open_stream(dir);
    if (!d) return names;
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
    for (const char* n : { ".hidden", "...", "..x", ".x.", "plain", "with space" })
        write_file(t.path + "/full/" + n, "");
    make_dir(t / "full/sub");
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
    plat_closedir(nullptr);
}

// ---------------------------------------------------------------------------------------
// Positioned reads

// The regular file at path, opened as the server opens one: by its canonical path.
static plat_file* open_canonical(const std::string& path) {
    char* canon = plat_realpath(path.c_str());
    plat_file* f = canon ? plat_fopen_canonical(canon) : nullptr;
    free(canon);
    return f;
}

TEST(PlatFreadAt, ReadsAtOffsetsWithoutMovingAnything) {
    TempDir t;
    write_file(t / "f", "0123456789");
    plat_file* f = open_canonical(t / "f");
    ASSERT_NE(nullptr, f);
    char buf[32];
    struct row { long long off; size_t n; long long want; const char* bytes; };
    const row rows[] = {
        { 0, 4, 4, "0123" }, { 6, 4, 4, "6789" }, { 2, 3, 3, "234" },  // no shared position
        { 8, 32, 2, "89" },  { 10, 4, 0, "" },    { 11, 4, 0, "" },    { 0, 0, 0, "" },
        { -1, 4, -1, "" } };
    for (const row& r : rows) {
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
    const long long five_gib = 5LL << 30, at = (4LL << 30) + 7;  // past 32 bits
    int fd = open((t / "sparse").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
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
    EXPECT_EQ(3, plat_fread_at(f, five_gib - 3, buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "\0\0\0", 3));                    // a hole reads as zeros
    EXPECT_EQ(0, plat_fread_at(f, five_gib, buf, sizeof buf));
    plat_fclose(f);
}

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

// ---------------------------------------------------------------------------------------
// Threads, mutexes, condition variables, clocks

struct thread_probe { int arg_seen; size_t stack; };
static void* probe_main(void* p) {
    thread_probe* r = static_cast<thread_probe*>(p);
    r->arg_seen = 1;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &r->stack);
        pthread_attr_destroy(&a);
    }
    return nullptr;
}

TEST(PlatThread, StartsAJoinableThreadWithAOneMiBStack) {
    thread_probe r = { 0, 0 };
    plat_thread t = 0;
    ASSERT_EQ(0, plat_thread_start(&t, probe_main, &r));
    EXPECT_NE(0u, t);
    plat_thread_join(t);  // the thread's writes are visible once joined
    EXPECT_EQ(1, r.arg_seen);
    EXPECT_EQ(1048576u, r.stack);
}

static std::atomic<int> s_released{0};
static std::atomic<void*> s_released_value{nullptr};
static void note_release(void* v) {
    s_released_value = v;
    s_released.fetch_add(1);
}

static plat_tls s_key;
static void* set_key_to_arg(void* arg) {
    plat_tls_set(s_key, arg);
    return nullptr;
}

// Each thread sees its own value; one ending with a value set has it released on its way out,
// a host thread as much as one of the library's, and one that set none or cleared it has not.
TEST(PlatTls, OwnValuePerThreadReleasedWhenTheThreadEnds) {
    ASSERT_EQ(0, plat_tls_new(&s_key, note_release));
    int mine = 0, host = 0, own = 0;
    EXPECT_EQ(nullptr, plat_tls_get(s_key));
    ASSERT_EQ(0, plat_tls_set(s_key, &mine));
    s_released = 0;
    std::thread([&] {
        EXPECT_EQ(nullptr, plat_tls_get(s_key));
        EXPECT_EQ(0, plat_tls_set(s_key, &host));
        EXPECT_EQ(&host, plat_tls_get(s_key));
    }).join();
    EXPECT_EQ(1, s_released.load());
    EXPECT_EQ(&host, s_released_value.load());
    plat_thread t = 0;
    ASSERT_EQ(0, plat_thread_start(&t, set_key_to_arg, &own));
    plat_thread_join(t);
    EXPECT_EQ(2, s_released.load());
    EXPECT_EQ(&own, s_released_value.load());
    std::thread([] {}).join();
    std::thread([&] {
        EXPECT_EQ(0, plat_tls_set(s_key, &host));
        EXPECT_EQ(0, plat_tls_set(s_key, nullptr));
    }).join();
    EXPECT_EQ(2, s_released.load());
    EXPECT_EQ(&mine, plat_tls_get(s_key));
    ASSERT_EQ(0, plat_tls_set(s_key, nullptr));
    plat_tls_delete(s_key);
}

TEST(PlatMutex, RecursiveLockIsReleasedAfterAsManyUnlocks) {
    static plat_mutex m;
    plat_mutex_init(&m);
    EXPECT_TRUE(finishes([] { plat_lock(&m); plat_lock(&m); plat_unlock(&m); plat_unlock(&m); }))
        << "a second lock by the owner blocked";
    EXPECT_TRUE(finishes([] { plat_lock(&m); plat_unlock(&m); }))
        << "still held after as many unlocks as locks";
}

TEST(PlatClock, WallSecondsAndUtcFields) {
    long long now = plat_wall_s();
    EXPECT_LE(std::llabs(now - (long long)time(nullptr)), 5);  // seconds, on the wall clock
    struct tm tm;
    plat_gmtime(86400LL * 365 + 3600 + 61, &tm);  // 1971-01-01 01:01:01 UTC
    EXPECT_EQ(71, tm.tm_year);
    EXPECT_EQ(0, tm.tm_mon);
    EXPECT_EQ(1, tm.tm_mday);
    EXPECT_EQ(1, tm.tm_hour);
    EXPECT_EQ(1, tm.tm_min);
    EXPECT_EQ(1, tm.tm_sec);
}
