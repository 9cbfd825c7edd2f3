// conditional_test: file validators over real connections: the entity tag each file answer
// carries, If-None-Match answered 304 without a body, and If-Range, which gives the whole
// file instead of a range once the file changed since the client's copy.
#include "http_util.h"
#include <unistd.h>

namespace {

http_resp ask(int fd, const std::string& head, bool head_only = false) {
    http_resp r;
    if (!send_str(fd, head + "\r\n") || !recv_response(fd, &r, head_only)) r.status = -1;
    return r;
}

}  // namespace

TEST(Validators, TagFollowsTheFileAndIfNoneMatchAnswers304) {
    TempDir d;
    write_file(d / "v.bin", "version-one");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    const std::string tag = file_etag(d / "v.bin");
    http_resp whole = ask(fd, "GET /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(tag, whole.header("ETag"));
    EXPECT_EQ(tag, ask(fd, "GET /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-2\r\n").header("ETag"));
    EXPECT_EQ(tag, ask(fd, "HEAD /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n", true).header("ETag"));

    struct row { std::string inm; int status; };
    const row rows[] = {
        {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"*", 304},
        {"\"other\"", 200}, {tag.substr(0, tag.size() - 1), 200},
    };
    for (const row& w : rows) {
        http_resp r = ask(fd, "GET /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + w.inm + "\r\n",
                          w.status == 304);
        EXPECT_EQ(w.status, r.status) << w.inm;
        EXPECT_EQ(tag, r.header("ETag")) << w.inm;
        EXPECT_EQ(whole.header("Last-Modified"), r.header("Last-Modified")) << w.inm;
        EXPECT_EQ(w.status == 304 ? "" : "version-one", r.body) << w.inm;
        EXPECT_EQ("keep-alive", r.header("Connection")) << w.inm;
    }
    http_resp h = ask(fd, "HEAD /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n", true);
    EXPECT_EQ(304, h.status);
    // The connection goes on: a 304 sent no body for the next answer to trip over.
    EXPECT_EQ("i am ok!", ask(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n").body);

    // A new version of the same size under the same name has a new tag; the old one no
    // longer matches.
    write_file(d / "v.tmp", "version-two");
    ASSERT_EQ(0, rename((d / "v.tmp").c_str(), (d / "v.bin").c_str()));
    const std::string tag2 = file_etag(d / "v.bin");
    EXPECT_NE(tag, tag2);
    http_resp fresh = ask(fd, "GET /m/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n");
    EXPECT_EQ(200, fresh.status);
    EXPECT_EQ("version-two", fresh.body);
    EXPECT_EQ(tag2, fresh.header("ETag"));
    close(fd);
}

// A download resumed after the file was replaced: without If-Range the range of the new file
// is spliced onto the old bytes; with it the client gets the whole new file.
TEST(Validators, IfRangeGivesTheWholeFileOnceItChanged) {
    TempDir d;
    const std::string a = pattern_bytes(4000), b = std::string(4000, 'B');
    write_file(d / "f.bin", a);
    set_mtime(d / "f.bin", 1600000000);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    http_resp first = ask(fd, "GET /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-999\r\n");
    ASSERT_EQ(206, first.status);
    const std::string tag = first.header("ETag");
    const std::string lm = first.header("Last-Modified");
    EXPECT_EQ("Sun, 13 Sep 2020 12:26:40 GMT", lm);

    struct row { std::string if_range; int status; };
    const row same[] = {{tag, 206}, {lm, 206}, {"W/" + tag, 200}, {"\"other\"", 200},
                        {"Sun, 13 Sep 2020 12:26:41 GMT", 200}, {"1600000000", 200},
                        {"Sunday, 13-Sep-20 12:26:40 GMT", 200}};
    for (const row& w : same) {
        http_resp r = ask(fd, "GET /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\nIf-Range: " +
                                  w.if_range + "\r\n");
        EXPECT_EQ(w.status, r.status) << w.if_range;
        EXPECT_TRUE(r.body == (w.status == 206 ? a.substr(1000) : a)) << w.if_range;
    }

    write_file(d / "f.tmp", b);  // replaced: same size, same second, other bytes
    set_mtime(d / "f.tmp", 1600000000);
    ASSERT_EQ(0, rename((d / "f.tmp").c_str(), (d / "f.bin").c_str()));
    http_resp resumed = ask(fd, "GET /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\nIf-Range: " +
                                    tag + "\r\n");
    EXPECT_EQ(200, resumed.status);
    EXPECT_TRUE(resumed.body == b);
    EXPECT_EQ("", resumed.header("Content-Range"));
    EXPECT_NE(tag, resumed.header("ETag"));
    http_resp plain = ask(fd, "GET /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\n");
    EXPECT_EQ(206, plain.status);  // no condition: the range as asked
    close(fd);
}

// If-Modified-Since: 304 while the file is not newer than the date, in any of the three date
// forms; a date that cannot be read, or any If-None-Match beside it, leaves it unasked.
TEST(Validators, IfModifiedSinceAnswers304UntilTheFileIsNewer) {
    TempDir d;
    write_file(d / "f.txt", "dated");
    set_mtime(d / "f.txt", 1600000000);  // Sun, 13 Sep 2020 12:26:40 GMT
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    const std::string tag = file_etag(d / "f.txt");
    struct row { std::string headers; int status; };
    const row rows[] = {
        {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\n", 304},
        {"If-Modified-Since: Mon, 14 Sep 2020 00:00:00 GMT\r\n", 304},
        {"If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT\r\n", 304},
        {"If-Modified-Since: Sun Sep 13 12:26:40 2020\r\n", 304},
        {"If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT\r\n", 200},
        {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 UTC\r\n", 200},
        {"If-Modified-Since: 1600000000\r\n", 200},
        {"If-Modified-Since: Sun, 13 Sep 2020 24:26:40 GMT\r\n", 200},
        {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\nIf-None-Match: \"other\"\r\n", 200},
        {"If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT\r\nIf-None-Match: " + tag + "\r\n",
         304},
    };
    for (const row& w : rows) {
        http_resp r = ask(fd, "GET /m/f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.headers, w.status == 304);
        EXPECT_EQ(w.status, r.status) << w.headers;
        EXPECT_EQ("Sun, 13 Sep 2020 12:26:40 GMT", r.header("Last-Modified")) << w.headers;
        EXPECT_EQ(w.status == 304 ? "" : "dated", r.body) << w.headers;
    }
    set_mtime(d / "f.txt", 1600000001);  // newer by a second: sent again
    EXPECT_EQ(200, ask(fd, "GET /m/f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\n").status);
    close(fd);
}
