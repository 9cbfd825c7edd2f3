// open_files_test: the files each loop keeps open between requests. A path asked for again on
// the same connection must give what it names now: a file replaced, rewritten, removed, turned
// into a folder or a link; a root removed or added again; and the loop never holds more than
// its table's descriptors, all given back at the stop. Small files leave with their head in
// one send and large ones in sends on the answer's grid: both byte-exact to a slow reader.
#include "bounds.h"
#include "load_util.h"
#include "node.h"
#include <atomic>
#include <cstring>
#include <cstdio>
#include <functional>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One keep-alive connection to the server that asks for target and gives the answer.
struct one_conn {
    load_client c;
    int port;
    explicit one_conn(int p) : port(p) {}
    http_resp get(const std::string& target, const std::string& extra = "") {
        http_resp r;
        EXPECT_TRUE(c.ensure(port, 3000));
        EXPECT_TRUE(send_str(c.fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                       "\r\n") &&
                    c.read(&r, false))
            << target;
        return r;
    }
};

// Descriptors of this process that name something at or below the folder path.
int held_under(const std::string& path) {
    char* c = realpath(path.c_str(), nullptr);
    const std::string top = c ? c : path;
    free(c);
    int n = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    while (struct dirent* e = readdir(fds)) {
        char target[4096];
        ssize_t k = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
        if (k <= 0) continue;
        target[k] = 0;
        const std::string t = target;
        if (t == top || t.compare(0, top.size() + 1, top + "/") == 0) ++n;
    }
    closedir(fds);
    return n;
}

}  // namespace

TEST(OpenFiles, APathAskedForAgainGivesWhatItNamesNow) {
    TempDir d;
    make_dir(d / "r");
    make_dir(d / "outside");
    write_file(d / "outside/secret.txt", "CANARY\n");
    write_file(d / "r/other.txt", "other\n");
    running_server srv(1);  // one loop: every request meets the same table
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    one_conn c(srv.port);
    const std::string f = d / "r/f.txt";
    struct step {
        const char* what;
        std::function<void()> change;
        int status;
        const char* body;  // the whole body, or, for a listing, a name it shows
    };
    const std::vector<step> steps = {
        {"first", [&] { write_file(f, "one\n"); set_mtime(f, 1000000000); }, 200, "one\n"},
        {"again", [] {}, 200, "one\n"},
        // A new file of the same size and time renamed over it: another inode.
        {"replaced", [&] {
             write_file(d / "r/new.tmp", "two\n");
             set_mtime(d / "r/new.tmp", 1000000000);
             ASSERT_EQ(0, rename((d / "r/new.tmp").c_str(), f.c_str()));
         }, 200, "two\n"},
        // The same inode rewritten, its time set back as it was.
        {"rewritten", [&] { write_file(f, "six\n"); set_mtime(f, 1000000000); }, 200, "six\n"},
        {"grown", [&] { write_file(f, "longer now\n"); }, 200, "longer now\n"},
        {"removed", [&] { ASSERT_EQ(0, unlink(f.c_str())); }, 404, "not found\n"},
        {"a folder", [&] { make_dir(f); write_file(f + "/in.txt", "x"); }, 200, "in.txt"},
        {"a link inside", [&] {
             ASSERT_EQ(0, unlink((f + "/in.txt").c_str()));
             ASSERT_EQ(0, rmdir(f.c_str()));
             make_link("other.txt", f);
         }, 200, "other\n"},
        {"a link out", [&] {
             ASSERT_EQ(0, unlink(f.c_str()));
             make_link(d / "outside/secret.txt", f);
         }, 404, "not found\n"},
        {"a file again", [&] { ASSERT_EQ(0, unlink(f.c_str())); write_file(f, "back\n"); },
         200, "back\n"},
    };
    for (const step& s : steps) {
        s.change();
        http_resp r = c.get("/r/f.txt");
        EXPECT_EQ(s.status, r.status) << s.what;
        if (s.status == 200 && r.header("Content-Type").rfind("text/html", 0) == 0)
            EXPECT_NE(std::string::npos, r.body.find(s.body)) << s.what;
        else
            EXPECT_EQ(s.body, r.body) << s.what;
    }
}

TEST(OpenFiles, ARootRemovedMidDownloadFinishesItAndServesNothingAfter) {
    TempDir d;
    make_dir(d / "a");
    make_dir(d / "b");
    const size_t big = 8u << 20;
    write_file(d / "a/big.bin", pattern_bytes(big));
    write_file(d / "a/f.txt", "from a\n");
    write_file(d / "b/f.txt", "from b\n");
    resource_mark mark;
    {
        running_server srv(1);
        ASSERT_EQ(0, tovls_add_root("r", (d / "a").c_str()));
        one_conn c(srv.port);
        EXPECT_EQ("from a\n", c.get("/r/f.txt").body);  // held open by the loop now
        int dl = tcp_connect(srv.port, 3000);
        ASSERT_GE(dl, 0);
        ASSERT_TRUE(send_str(dl, "GET /r/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Connection: close\r\n\r\n"));
        char b[4096];
        ASSERT_EQ((ssize_t)sizeof b, recv(dl, b, sizeof b, MSG_WAITALL));  // in flight
        ASSERT_EQ(0, tovls_remove_root("r"));
        EXPECT_EQ(404, c.get("/r/f.txt").status);
        ASSERT_EQ(0, tovls_add_root("r", (d / "b").c_str()));  // the same name, elsewhere
        EXPECT_EQ("from b\n", c.get("/r/f.txt").body);
        EXPECT_EQ(404, c.get("/r/big.bin").status);
        bool closed = false;
        std::string all = std::string(b, sizeof b) + read_to_close(dl, &closed);
        close(dl);
        EXPECT_TRUE(closed);
        size_t end = all.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        EXPECT_EQ(big, all.size() - end - 4) << "the removed root's download was cut";
        ASSERT_EQ(0, tovls_remove_root("r"));
    }
    mark.expect_back("after the stop");
}

// A root is its path: the folder renamed away and another made in its place, or deleted and
// made again (a sync tool, a card mounted again), is served as the path names it now in every
// answer form, and nothing comes from the folder moved away, which the server soon lets go of.
TEST(OpenFiles, ARootFollowsItsPath) {
    TempDir d;
    const std::string share = d / "share", moved = d / "moved";
    const std::string old_a = "old, twenty bytes..\n";
    make_dir(share);
    write_file(share + "/a.txt", old_a);
    write_file(share + "/only-old.txt", "old\n");
    running_server srv(1);  // one loop: the table that held the old folder answers
    ASSERT_EQ(0, tovls_add_root("r", share.c_str()));
    one_conn c(srv.port);
    EXPECT_EQ(old_a, c.get("/r/a.txt").body);
    EXPECT_EQ(200, c.get("/r/only-old.txt").status);
    struct form { const char* target; int status; const char* holds; const char* lacks; };
    auto check = [&](const char* when, const std::vector<form>& forms) {
        usleep(150000);  // a loop looks at a root's path at most every 100 ms
        for (const form& f : forms)
            for (int fresh = 0; fresh < 2; ++fresh) {
                one_conn other(srv.port);
                http_resp r = fresh ? other.get(f.target) : c.get(f.target);
                const std::string where = std::string(when) + ": " + f.target +
                                          (fresh ? " (fresh connection)" : "");
                EXPECT_EQ(f.status, r.status) << where;
                if (f.holds) {
                    EXPECT_NE(std::string::npos, r.body.find(f.holds)) << where;
                }
                if (f.lacks) {
                    EXPECT_EQ(std::string::npos, r.body.find(f.lacks)) << where;
                }
            }
    };
    ASSERT_EQ(0, rename(share.c_str(), moved.c_str()));
    make_dir(share);
    write_file(share + "/a.txt", "new 11 byte");
    check("renamed away, another made", {
        {"/r/a.txt", 200, "new 11 byte", "old"},
        {"/r/only-old.txt", 404, nullptr, nullptr},
        {"/r/", 200, "a.txt", "only-old"},
        {"/r/?format=json", 200, "a.txt", "only-old"},
        {"/r/?format=zip", 200, "new 11 byte", "only-old"},
    });
    int left = -1;
    for (int i = 0; i < 200 && (left = held_under(moved)) != 0; ++i) usleep(10000);
    EXPECT_EQ(0, left) << "the moved folder is still held";
    ASSERT_EQ(0, unlink((share + "/a.txt").c_str()));
    ASSERT_EQ(0, rmdir(share.c_str()));
    check("deleted", {
        {"/r/a.txt", 404, nullptr, nullptr},
        {"/r/", 404, nullptr, nullptr},
    });
    make_dir(share);
    write_file(share + "/a.txt", "third");
    check("made again", {
        {"/r/a.txt", 200, "third", nullptr},
        {"/r/?format=zip", 200, "third", nullptr},
    });
}

// A folder as deep as the system allows is served in every form: its canonical path past 3,000
// bytes (a root given by a short link to a deep folder, and a deep path below it).
TEST(OpenFiles, AFolderAtALongPathIsServed) {
    TempDir d;
    const std::string part(250, 'd');
    std::string deep = d / "x";
    make_dir(deep);
    for (int i = 0; i < 10; ++i) make_dir(deep += "/" + part);
    make_link(deep, d / "short");
    const std::string rel = part + "1/" + part + "2";
    make_dir(deep + "/" + part + "1");
    make_dir(deep + "/" + rel);
    write_file(deep + "/" + rel + "/f.txt", "deep\n");
    ASSERT_GT((deep + "/" + rel).size(), 3000u);
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("r", (d / "short").c_str()));
    one_conn c(srv.port);
    const std::string at = "/r/" + rel + "/";
    EXPECT_EQ("deep\n", c.get(at + "f.txt").body);
    struct form { const char* query; const char* holds; };
    for (const form& f : {form{"", "f.txt"}, form{"?format=json", "f.txt"}, form{"?format=zip", "deep\n"}}) {
        http_resp r = c.get(at + f.query);
        EXPECT_EQ(200, r.status) << f.query;
        EXPECT_NE(std::string::npos, r.body.find(f.holds)) << f.query;
    }
    EXPECT_NE(std::string::npos, c.get("/r/" + part + "1/").body.find(part + "2")) << "its parent";
}

// A kind of root whose answers come from another thread: a request it cannot answer yet waits
// in a state of its own while the loop serves others, and is asked again once an answer
// arrived; requests pipelined behind it keep their order; one never answered ends with the
// send time-out, holding nothing.
static std::atomic<int> s_waits{0};  // requests for "slow.txt" the hook still holds back
static int hold_slow(const char*, const char* rel) {
    if (strcmp(rel, "slow.txt") != 0 && strcmp(rel, "never.txt") != 0) return 0;
    if (strcmp(rel, "never.txt") == 0) return 1;
    return s_waits.fetch_sub(1) > 0 ? 1 : 0;
}

TEST(OpenFiles, AnAnswerThatComesLaterHoldsOnlyItsOwnRequest) {
    TempDir d;
    make_dir(d / "r");
    write_file(d / "r/slow.txt", "slow\n");
    write_file(d / "r/quick.txt", "quick\n");
    write_file(d / "r/never.txt", "never\n");
    hook_scope timeout(conn_set_send_timeout_ms, 400);
    running_server srv(1);  // one loop: the waiting request and the others share it
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    node_set_pending_hook(hold_slow);
    s_waits = 1;
    load_client lc;  // reads pipelined answers apart
    ASSERT_TRUE(lc.ensure(srv.port, 3000));
    const int slow = lc.fd;
    ASSERT_TRUE(send_str(slow, "GET /r/slow.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               "GET /r/quick.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    one_conn other(srv.port);
    EXPECT_EQ("quick\n", other.get("/r/quick.txt").body);  // served while the other waits
    EXPECT_FALSE(peer_closed(slow, 100));                     // and it has no answer yet
    char b;
    EXPECT_EQ(-1, recv(slow, &b, 1, MSG_DONTWAIT));
    node_answer_arrived();  // on this thread, as a host's would
    http_resp first, second;
    ASSERT_TRUE(lc.read(&first, false));
    ASSERT_TRUE(lc.read(&second, false));
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("slow\n", first.body);
    EXPECT_EQ("quick\n", second.body);
    lc.drop();
    // Never answered: the connection ends at the send time-out, and the server serves on.
    int never = tcp_connect(srv.port, 3000);
    ASSERT_GE(never, 0);
    ASSERT_TRUE(send_str(never, "GET /r/never.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(peer_closed(never, 3000));
    close(never);
    node_set_pending_hook(nullptr);
    EXPECT_EQ("never\n", other.get("/r/never.txt").body);
}

// An archive's folder that cannot be opened for lack of descriptors fails the archive (503
// before its head, or a cut connection once bytes went): never a shorter archive that reads as
// whole, whatever few descriptors are left.
TEST(OpenFiles, DescriptorsShortNeverCostAnArchiveEntry) {
    TempDir d;
    make_dir(d / "r");
    for (int k = 0; k < 4; ++k) {
        make_dir(d / ("r/sub" + std::to_string(k)));
        for (int i = 0; i < 7; ++i)
            write_file(d / ("r/sub" + std::to_string(k) + "/f" + std::to_string(i)), "x");
    }
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    const http_resp whole = http_get(srv.port, "/r/?format=zip");
    ASSERT_EQ(200, whole.status);
    const std::string length = whole.header("Content-Length");
    for (int free = 0; free <= 8; ++free) {
        load_client c;
        ASSERT_TRUE(c.ensure(srv.port, 3000));
        usleep(20000);  // the loop has taken the connection before the limit falls
        http_resp r;
        bool read;
        {
            descriptors_left few(free);
            ASSERT_TRUE(send_str(c.fd, "GET /r/?format=zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            read = c.read(&r, false);
        }
        const std::string what = std::to_string(free) + " descriptors left";
        if (r.status == 503) {
            EXPECT_EQ("1", r.header("Retry-After")) << what;
            continue;
        }
        EXPECT_EQ(200, r.status) << what;
        EXPECT_EQ(length, r.header("Content-Length")) << what << ": a shorter archive";
        if (read) {  // else cut short: no archive at all
            EXPECT_EQ(whole.body, r.body) << what;
        }
    }
}

// A host removes a root before its storage goes (a card taken out): soon after, nothing of
// the server holds the folder or a file below it open, even on loops that get no request.
TEST(OpenFiles, ARemovedRootsFolderIsSoonHeldByNothing) {
    TempDir d;
    make_dir(d / "r");
    for (int i = 0; i < 8; ++i) write_file(d / ("r/f" + std::to_string(i)), "x");
    running_server srv(4);
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    // The root's own descriptor, once the watcher has read the new root's folders for its
    // notices (it opens each for a moment).
    int own = -1;
    for (int i = 0; i < 200 && (own = held_under(d / "r")) != 1; ++i) usleep(10000);
    EXPECT_EQ(1, own);
    for (int i = 0; i < 8; ++i) {  // each on a connection of its own: several loops hold some
        one_conn c(srv.port);
        EXPECT_EQ("x", c.get("/r/f" + std::to_string(i)).body);
    }
    EXPECT_GT(held_under(d / "r"), 1);
    ASSERT_EQ(0, tovls_remove_root("r"));
    int left = -1;
    for (int i = 0; i < 200 && (left = held_under(d / "r")) != 0; ++i) usleep(10000);
    EXPECT_EQ(0, left) << "descriptors under a removed root after 2 s";
}

TEST(OpenFiles, ALoopHoldsAtMostItsTableAndGivesEveryDescriptorBack) {
    TempDir d;
    make_dir(d / "r");
    const int files = LOOP_FILES * 2;
    for (int i = 0; i < files; ++i) write_file(d / ("r/f" + std::to_string(i)), std::to_string(i));
    resource_mark mark;
    {
        running_server srv(1);
        ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
        const int before = proc_entries("/proc/self/fd");
        one_conn c(srv.port);
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < files; ++i)
                ASSERT_EQ(std::to_string(i), c.get("/r/f" + std::to_string(i)).body) << i;
        const int held = proc_entries("/proc/self/fd") - before;
        EXPECT_LE(held, LOOP_FILES + 2);  // the table's files and the connection's two ends
        EXPECT_GT(held, LOOP_FILES / 2);  // and it does keep them
        ASSERT_EQ(0, tovls_remove_root("r"));
    }
    mark.expect_back("after the stop");
}

TEST(OpenFiles, SmallAndLargeFilesReachASlowReaderWhole) {
    TempDir d;
    make_dir(d / "r");
    const size_t sizes[] = {1, SMALL_FILE_BYTES - 1, SMALL_FILE_BYTES, SMALL_FILE_BYTES + 1,
                            CHUNK_BYTES * 3 + 777};
    for (size_t n : sizes) write_file(d / ("r/" + std::to_string(n)), pattern_bytes(n));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    for (size_t n : sizes) {
        const std::string body = pattern_bytes(n);
        // Whole, then from an odd offset, on a connection read only after a pause, so
        // the larger ones meet a full socket.
        const std::string requests[] = {"", "Range: bytes=1001-\r\n"};
        for (const std::string& extra : requests) {
            int fd = tcp_connect(srv.port, 3000);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_str(fd, "GET /r/" + std::to_string(n) +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                         extra + "\r\n"));
            usleep(50000);
            bool closed = false;
            std::string all = read_to_close(fd, &closed);
            close(fd);
            size_t end = all.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, end) << n;
            const std::string want = extra.empty() || n <= 1001 ? body : body.substr(1001);
            if (!extra.empty() && n <= 1001) continue;  // 416: nothing to compare
            EXPECT_EQ(want.size(), all.size() - end - 4) << n << extra;
            EXPECT_TRUE(all.compare(end + 4, std::string::npos, want) == 0) << n << extra;
        }
    }
}

// With keep_roots a stop leaves the roots registered, holding no descriptor of theirs while
// stopped, and the next start serves them again; without it a stop empties the registry.
TEST(OpenFiles, KeptRootsOutliveAStopHoldingNothing) {
    TempDir d;
    make_dir(d / "r");
    write_file(d / "r/a.txt", "abc");
    ASSERT_EQ(0, tovls_config("keep_roots", "1"));
    ASSERT_EQ(0, tovls_config("port", "0"));
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(0, tovls_start()) << tovls_last_error();
        EXPECT_EQ("abc", http_get(tovls_port(), "/r/a.txt").body) << run;
        EXPECT_EQ(200, http_get(tovls_port(), "/r/").status) << run;
        tovls_stop();
        EXPECT_EQ(1, tovls_root_count()) << run;
        EXPECT_EQ(0, held_under(d / "r")) << "descriptors of a kept root while stopped, " << run;
    }
    ASSERT_EQ(0, tovls_config("keep_roots", "0"));
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    tovls_stop();
    EXPECT_EQ(0, tovls_root_count());
}

// A small file is served from the bytes its loop read once, while it has not changed: changed
// in place to the same size, twice within a millisecond, each answer is its bytes then; with
// a range, with HEAD and with the tag the answers are those of the file.
TEST(OpenFiles, SmallFilesFromMemoryAreNeverStale) {
    TempDir d;
    make_dir(d / "r");
    write_file(d / "r/s.txt", "version one\n");
    set_mtime(d / "r/s.txt", 1500000000);
    sleep(SMALL_FILE_SETTLED_S + 1);  // its status change (the time set) settled: it may be kept
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("r", (d / "r").c_str()));
    one_conn c(srv.port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ("version one\n", c.get("/r/s.txt").body) << i;
    const std::string tag = c.get("/r/s.txt").header("ETag");
    EXPECT_EQ("sion", http_get(srv.port, "/r/s.txt", "Range: bytes=3-6\r\n").body);
    const std::string versions[] = {"version two\n", "version 333\n"};
    for (const std::string& v : versions) {  // the same size, in place, moments apart
        int fd = open((d / "r/s.txt").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)v.size(), pwrite(fd, v.data(), v.size(), 0));
        close(fd);
        const http_resp r = c.get("/r/s.txt");
        EXPECT_EQ(v, r.body);
        EXPECT_NE(tag, r.header("ETag"));
        usleep(1000);
    }
    EXPECT_EQ("333\n", http_get(srv.port, "/r/s.txt", "Range: bytes=8-\r\n").body);
}
