// zip_test: folders as archives over real sockets: a file truncated while its bytes are sent
// ends that connection and nothing else, the nesting limit answers 413 before any byte, HEAD
// announces the length without reading a file, If-Range decides between a part and the whole,
// the download is named after the folder, a range whose CRC must be read from a file first
// and a long walk of a folder's tree both leave the loop to its other clients meanwhile, a
// HEAD and the GET after it agree however the folder changed, lists past the budget are told
// to come back, and each entry carries its file's time as far as the archive's fields reach.
#include "http_util.h"
#include "load_util.h"
#include "zip_crc.h"
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Reads until the peer closes or n bytes arrived; what came.
std::string recv_upto(int fd, size_t n) {
    std::string out;
    char buf[65536];
    for (int i = 0; out.size() < n && i < 100000; ++i) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        out.append(buf, (size_t)k);
    }
    return out;
}

// count empty files named prefix + a number in the folder dir.
void empty_files(const std::string& dir, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        int fd = open((dir + "/" + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
}

// The HEAD of the archive at target, with more lines than Host alone.
const char* const ARCHIVE_HEAD_LINES = "\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: t\r\n\r\n";

}  // namespace

TEST(ZipHttp, FileTruncatedWhileSentEndsThatConnectionOnly) {
    // Read and sent with its CRC computed as it passes, or sent by the kernel once its CRC is
    // kept from an earlier download.
    for (const char* path : {"read", "kernel"}) {
        TempDir d;
        make_dir(d / "album");
        const std::string bytes = seeded_bytes(16 << 20, 26);
        write_file(d / "album/a.bin", bytes);
        write_file(d / "album/b.txt", "after");
        running_server srv(2);
        ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
        zip_forget_crcs();
        if (std::string(path) == "kernel") {
            ASSERT_EQ(200, http_get(srv.port, "/z/album/?format=zip").status);
            ASSERT_EQ(2, zip_kept_crcs());
        }
        int fd = narrow_connect(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /z/album/?format=zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        std::string got = recv_upto(fd, 256 * 1024);
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << path;
        http_resp head;
        head.head = got.substr(0, end + 4);
        long long length = std::stoll(head.header("Content-Length"));
        ASSERT_EQ(0, truncate((d / "album/a.bin").c_str(), 4 << 20));
        got += recv_upto(fd, (size_t)length + end + 4);
        EXPECT_LT(got.size() - end - 4, (size_t)length) << path;
        EXPECT_TRUE(peer_closed(fd, 5000)) << path;
        close(fd);
        // What arrived of the file is its old bytes from the start, after its local header.
        const size_t header = 30 + strlen("a.bin");
        std::string body = got.substr(end + 4);
        ASSERT_GT(body.size(), header) << path;
        size_t n = body.size() - header < bytes.size() ? body.size() - header : bytes.size();
        EXPECT_EQ(0, bytes.compare(0, n, body, header, n)) << path;
        // Nothing else: the server answers, and the shorter file's archive is whole again.
        EXPECT_EQ(200, http_get(srv.port, "/api/ping").status);
        http_resp again = http_get(srv.port, "/z/album/?format=zip");
        EXPECT_EQ(200, again.status) << path;
        EXPECT_EQ(std::to_string(again.body.size()), again.header("Content-Length")) << path;
        tovls_remove_root("z");
    }
}

TEST(ZipHttp, NestingPastTheLimitIs413BeforeAnyByte) {
    TempDir d;
    std::string p = d / "top";
    make_dir(p);
    for (int i = 0; i < ZIP_MAX_LEVELS + 1; ++i) make_dir(p += "/n");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    struct limit_case { const char* target; int status; const char* says; };
    const limit_case cases[] = {
        {"/z/top/?format=zip", 413, "at most 64 levels"},
        {"/z/top/n/?format=zip", 200, nullptr},  // 64 levels below this one: within the limit
        {"/z/nothing/?format=zip", 404, nullptr},
    };
    for (const limit_case& c : cases) {
        http_resp r = http_get(srv.port, c.target);
        EXPECT_EQ(c.status, r.status) << c.target;
        if (c.says) {
            EXPECT_NE(std::string::npos, r.body.find(c.says)) << r.body;
            EXPECT_EQ("text/plain", r.header("Content-Type"));
        }
    }
    tovls_remove_root("z");
}

TEST(ZipHttp, HeadTellsTheLengthAndReadsNoFile) {
    TempDir d;
    write_file(d / "one.bin", seeded_bytes(300000, 1));
    make_dir(d / "sub");
    write_file(d / "sub/two.txt", "two");
    write_file(d / "sub/empty", "");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    zip_forget_crcs();
    http_resp h = http_raw(srv.port, "HEAD /z/?format=zip HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true);
    EXPECT_EQ(200, h.status);
    EXPECT_EQ(0, zip_kept_crcs());  // no file was read for its CRC
    http_resp g = http_get(srv.port, "/z/?format=zip");
    EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size()));
    EXPECT_EQ(h.header("ETag"), g.header("ETag"));
    EXPECT_EQ(2, zip_kept_crcs());  // both files with bytes, as they passed
    tovls_remove_root("z");
}

TEST(ZipHttp, IfRangeGivesThePartOnlyForTheArchivesOwnTag) {
    TempDir d;
    write_file(d / "a.bin", seeded_bytes(100000, 2));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    http_resp whole = http_get(srv.port, "/z/?format=zip");
    ASSERT_EQ(200, whole.status);
    const std::string tag = whole.header("ETag");
    ASSERT_FALSE(tag.empty());
    struct if_range_case { std::string if_range; int status; };
    const if_range_case cases[] = {
        {"", 206}, {tag, 206}, {"W/" + tag, 200}, {"\"other\"", 200},
        {"Fri, 25 Dec 2026 10:00:00 GMT", 200},
    };
    for (const if_range_case& c : cases) {
        std::string extra = "Range: bytes=1000-1999\r\n";
        if (!c.if_range.empty()) extra += "If-Range: " + c.if_range + "\r\n";
        http_resp r = http_get(srv.port, "/z/?format=zip", extra);
        EXPECT_EQ(c.status, r.status) << c.if_range;
        if (c.status == 206) {
            EXPECT_TRUE(r.body == whole.body.substr(1000, 1000)) << c.if_range;
            EXPECT_EQ("bytes 1000-1999/" + std::to_string(whole.body.size()),
                      r.header("Content-Range"));
        } else {
            EXPECT_TRUE(r.body == whole.body) << c.if_range;
        }
    }
    EXPECT_EQ(416, http_get(srv.port, "/z/?format=zip", "Range: bytes=99999999-\r\n").status);
    tovls_remove_root("z");
}

TEST(ZipHttp, TheDownloadIsNamedAfterTheFolder) {
    TempDir d;
    struct name_case { const char* folder; const char* target; const char* line; };
    const name_case cases[] = {
        {"", "/box/?format=zip", "attachment; filename=\"box.zip\"; filename*=UTF-8''box.zip"},
        {"My Album", "/box/My%20Album?format=zip",
         "attachment; filename=\"My Album.zip\"; filename*=UTF-8''My%20Album.zip"},
        {"say \"hi\"", "/box/say%20%22hi%22/?format=ZIP",
         "attachment; filename=\"say _hi_.zip\"; filename*=UTF-8''say%20%22hi%22.zip"},
        {"日本", "/box/%E6%97%A5%E6%9C%AC/?format=zip",
         "attachment; filename=\"______.zip\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.zip"},
    };
    for (const name_case& c : cases)
        if (c.folder[0]) make_dir(d / c.folder);
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("box", d.path.c_str()));
    for (const name_case& c : cases) {
        http_resp r = http_get(srv.port, c.target);
        EXPECT_EQ(200, r.status) << c.target;
        EXPECT_EQ("application/zip", r.header("Content-Type")) << c.target;
        EXPECT_EQ(c.line, r.header("Content-Disposition")) << c.target;
    }
    tovls_remove_root("box");
}

// An entry's MS-DOS time and date are its file's time in UTC to two seconds, between the first
// second of 1980 and the last even second of 2107, the years the date's seven bits hold: a time
// before is the first, a time after the last, never a year wrapped around.
TEST(ZipHttp, EachEntryCarriesItsTimeWithinTheFieldsYears) {
    struct time_case { const char* name; long long t; unsigned time, date; };
    const time_case cases[] = {
        {"1969", -1, 0, 1 << 5 | 1},
        {"1979", 315532799, 0, 1 << 5 | 1},
        {"1980", 315532800, 0, 1 << 5 | 1},
        {"2000", 951827697, 12 << 11 | 34 << 5 | 28, 20 << 9 | 2 << 5 | 29},  // 12:34:57
        {"2038", 2147483647, 3 << 11 | 14 << 5 | 3, 58 << 9 | 1 << 5 | 19},
        {"2107", 4354819199, 23 << 11 | 59 << 5 | 29, 127u << 9 | 12 << 5 | 31},
        {"2108", 4354819200, 23 << 11 | 59 << 5 | 29, 127u << 9 | 12 << 5 | 31},
        {"2446", 15032385535, 23 << 11 | 59 << 5 | 29, 127u << 9 | 12 << 5 | 31},
    };
    TempDir d;
    make_dir(d / "t");
    for (const time_case& c : cases) {
        write_file(d / (std::string("t/") + c.name), "x");
        set_mtime(d / (std::string("t/") + c.name), c.t);
    }
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    http_resp r = http_get(srv.port, "/z/t/?format=zip");
    ASSERT_EQ(200, r.status);
    auto u16 = [&](size_t at) {
        return (unsigned)(unsigned char)r.body[at] | (unsigned)(unsigned char)r.body[at + 1] << 8;
    };
    int seen = 0;
    for (size_t at = r.body.find("PK\x03\x04"); at != std::string::npos && at + 30 <= r.body.size();
         at = r.body.find("PK\x03\x04", at + 4)) {
        std::string name = r.body.substr(at + 30, u16(at + 26));
        for (const time_case& c : cases) {
            if (name != c.name) continue;
            ++seen;
            EXPECT_EQ(c.time, u16(at + 10)) << name;
            EXPECT_EQ(c.date, u16(at + 12)) << name;
        }
    }
    EXPECT_EQ((int)(sizeof cases / sizeof cases[0]), seen);
    tovls_remove_root("z");
}

TEST(ZipHttp, ARangeThatNeedsACrcReadHoldsNoOtherClient) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    running_server srv(1);  // one loop for both clients
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    zip_forget_crcs();
    // The last bytes, the directory, need the big file's CRC: the file is read for it first.
    int a = tcp_connect(srv.port, 60000);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(send_str(a, "GET /z/?format=zip HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=-100\r\n\r\n"));
    std::string head;
    char buf[4096];
    for (int i = 0; i < 1000 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        ssize_t k = recv(a, buf, sizeof buf, 0);
        if (k <= 0) break;
        head.append(buf, (size_t)k);
    }
    ASSERT_NE(std::string::npos, head.find("206 Partial Content")) << head;
    // Meanwhile another client on the same loop is answered before those 100 bytes are made.
    EXPECT_EQ(200, http_get(srv.port, "/api/ping").status);
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    EXPECT_EQ(0, zip_kept_crcs());
    ssize_t now = recv(a, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_TRUE(now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the range was made first";
    body += recv_upto(a, 100 - body.size());
    EXPECT_EQ(100u, body.size());
    EXPECT_EQ(1, zip_kept_crcs());
    close(a);
    tovls_remove_root("z");
}

// A folder whose tree takes the walk many slices: with one loop, a ping sent right after the
// archive's HEAD is answered before that HEAD is.
TEST(ZipHttp, AWalkOfManyFoldersLetsAPingThroughFirst) {
    TempDir d;
    for (int k = 0; k < 40; ++k) {
        make_dir(d / ("part" + std::to_string(k)));
        empty_files(d / ("part" + std::to_string(k)), "a-file-with-a-name-", 1000);
    }
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    int a = tcp_connect(srv.port, 60000);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(send_str(a, std::string("HEAD /z/?format=zip HTTP/1.1") + ARCHIVE_HEAD_LINES));
    http_resp ping = http_get(srv.port, "/api/ping");
    EXPECT_EQ("i am ok!", ping.body);
    char b;
    ssize_t early = recv(a, &b, 1, MSG_DONTWAIT);
    EXPECT_TRUE(early < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the head came first";
    http_resp h;
    ASSERT_TRUE(recv_response(a, &h, true));
    EXPECT_EQ(200, h.status);
    close(a);
    tovls_remove_root("z");
}

// A HEAD and the GET after it give the same length and tag; a file that grew, and a file
// added in a folder below, change both, and the two agree again.
TEST(ZipHttp, HeadAndGetAgreeAsTheFolderChanges) {
    TempDir d;
    make_dir(d / "sub");
    write_file(d / "grows.txt", "short");
    write_file(d / "sub/kept.txt", "kept");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    const std::string head = std::string("HEAD /z/?format=zip HTTP/1.1") + ARCHIVE_HEAD_LINES;
    std::string tags[3];
    for (int step = 0; step < 3; ++step) {
        if (step == 1) write_file(d / "grows.txt", "short, and now a good deal longer");
        if (step == 2) write_file(d / "sub/added.txt", "new");
        http_resp h = http_raw(srv.port, head, true);
        http_resp g = http_get(srv.port, "/z/?format=zip");
        EXPECT_EQ(200, h.status) << step;
        EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size())) << step;
        EXPECT_EQ(h.header("ETag"), g.header("ETag")) << step;
        tags[step] = g.header("ETag");
        EXPECT_EQ(step == 2, g.body.find("sub/added.txt") != std::string::npos) << step;
        EXPECT_EQ(step > 0, g.body.find("a good deal longer") != std::string::npos) << step;
    }
    EXPECT_NE(tags[0], tags[1]);
    EXPECT_NE(tags[1], tags[2]);
    tovls_remove_root("z");
}

// An archive's list counts against listing_memory_mib. One that fits alone but not beside a
// list an answer is sending is told to come back (503 with Retry-After); one that would hold
// more than the whole bound by itself never fits, so it is 413 rather than a 503 that never
// clears; a small one is served beside both; with the bound raised the large ones are too.
TEST(ZipHttp, ListsPastTheBudgetGet503OrPastTheWholeBound413) {
    TempDir d;
    for (const char* f : {"large", "second", "small"}) make_dir(d / f);
    empty_files(d / "large", std::string(200, 'n'), 8000);   // over 1.6 MB of names alone
    empty_files(d / "second", std::string(200, 's'), 8000);
    write_file(d / "small/one.txt", "one");
    ASSERT_EQ(0, tovls_config("listing_memory_mib", "1"));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    http_resp big = http_get(srv.port, "/z/large/?format=zip");
    EXPECT_EQ(413, big.status);
    EXPECT_NE(std::string::npos, big.body.find("listing memory")) << big.body.substr(0, 200);
    EXPECT_EQ(200, http_get(srv.port, "/z/small/?format=zip").status);
    // Room for one list of this size, not two: the first stays held by its stalled reader.
    ASSERT_EQ(0, tovls_config("listing_memory_mib", "5"));
    int held = stalled_download(srv.port, "/z/large/?format=zip");
    ASSERT_GE(held, 0);
    http_resp second = http_get(srv.port, "/z/second/?format=zip");
    EXPECT_EQ(503, second.status);
    EXPECT_EQ("1", second.header("Retry-After"));
    EXPECT_EQ("busy\n", second.body.substr(0, 16));  // not a megabyte of archive on failure
    EXPECT_EQ(200, http_get(srv.port, "/z/small/?format=zip").status);
    close(held);
    ASSERT_EQ(0, tovls_config("listing_memory_mib", nullptr));
    EXPECT_EQ(200, http_get(srv.port, "/z/large/?format=zip").status);
    EXPECT_EQ(200, http_get(srv.port, "/z/second/?format=zip").status);
    tovls_remove_root("z");
}

// More folders' archives asked for at once on one loop than it keeps lists for: each is
// answered whole, none of the walks under way given up for another.
TEST(ZipHttp, MoreArchivesAtOnceThanKeptListsAreAllAnswered) {
    TempDir d;
    const int folders = 6;
    for (int k = 0; k < folders; ++k) {
        make_dir(d / ("f" + std::to_string(k)));
        empty_files(d / ("f" + std::to_string(k)), "entry-", 3000);
    }
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("z", d.path.c_str()));
    std::vector<int> fds;
    for (int k = 0; k < folders; ++k) {
        int fd = tcp_connect(srv.port, 30000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "HEAD /z/f" + std::to_string(k) + "/?format=zip HTTP/1.1" +
                                     ARCHIVE_HEAD_LINES));
        fds.push_back(fd);
    }
    for (int k = 0; k < folders; ++k) {
        http_resp h;
        EXPECT_TRUE(recv_response(fds[k], &h, true)) << k;
        EXPECT_EQ(200, h.status) << k;
        close(fds[k]);
    }
    tovls_remove_root("z");
}
