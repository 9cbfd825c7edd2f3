// response_test: the exact bytes of the answers (general head, file head, HEAD, 405, 416,
// listings, the cross-origin lines), byte ranges over HTTP (several as parts), files past one
// chunk and past 4 GiB, a body cut short by a shrinking file, and the answer when a head cannot
// be built.
#include "http_util.h"
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The two lines that stand right after the status line in each expected head of these tests. The
// version comes from the build's macro; the DATE value changes with each answer, so the answers
// pass through undate() before they are compared and X stands here in its place.
static const std::string SRV = "SERVER: quenrith-tovls/" TOVLS_EXPECTED_VERSION "\r\nDATE: X\r\n";

// True when text has the shape of "Sun, 06 Nov 1994 08:49:37 GMT": A upper, a lower, 9 digit.
static bool date_shaped(const std::string& text) {
    // The letters of GMT, the comma, the colons and the spaces are none of the three class marks,
    // so they must match as they stand. Only the form is tested: "Xyz, 99 Abc 0000 99:99:99 GMT"
    // passes as well.
    const std::string shape = "Aaa, 99 Aaa 9999 99:99:99 GMT";
    // Equal lengths are what make text[i] valid for every i of the loop below, and what refuses a
    // value with anything after GMT.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[i], k = shape[i];
        bool ok = k == 'A' ? (c >= 'A' && c <= 'Z')
                  : k == 'a' ? (c >= 'a' && c <= 'z')
                  : k == '9' ? (c >= '0' && c <= '9') : c == k;
        if (!ok) return false;
    }
    return true;
}

// One request, sent as it stands on a connection of its own, and the whole answer to it. The
// request must be one after which the server closes, as HTTP/1.0 requests here are, since the
// answer is read up to the close.
struct exact_case {
    std::string request;
    std::string response;  // every byte up to the server's close, DATE value as X
};

// Pins the order of the header lines as well as their values, so adding, moving or rewording a
// line of a head means changing the strings here too. The folder is shared under the name m, which
// is why the targets begin with /m.
TEST(ExactBytes, GeneralAndFileHeadsOverHttp10) {
    TempDir d;
    write_file(d / "a.txt", "0123456789");
    // A fixed time makes Last-Modified a constant: 1000000000 seconds is Sun, 09 Sep 2001 01:46:40
    // GMT, and 1700000000, for the empty file, is Tue, 14 Nov 2023 22:13:20 GMT.
    set_mtime(d / "a.txt", 1000000000);
    write_file(d / "empty.mp4", "");
    set_mtime(d / "empty.mp4", 1700000000);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string tag_a = "ETag: " + file_etag(d / "a.txt") + "\r\n";
    const std::string sandbox = "Content-Security-Policy: sandbox\r\n";  // a file no player opens
    // Shared by the whole-file answers for a.txt, to GET and to HEAD. The 206 heads are written
    // out instead, because their Content-Range comes between the nosniff line and Last-Modified.
    const std::string file_tail =
        "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" + tag_a + sandbox;
    const exact_case cases[] = {
        {"GET /api/ping HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV +
             "Content-Length: 8\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Connection: close\r\n\r\ni am ok!"},
        {"HEAD /api/version HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV +
             "Content-Length: 7\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Connection: close\r\n\r\n"},
        {"DELETE /m/a.txt HTTP/1.0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n" + SRV +
             "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\n"
             "Connection: close\r\n\r\n"},
        {"GET /m/nothing HTTP/1.0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + SRV +
             "Content-Length: 10\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Connection: close\r\n\r\nnot found\n"},
        {"GET /m/a.txt HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n" +
             file_tail + "Connection: close\r\n\r\n0123456789"},
        {"GET /m/a.txt HTTP/1.0\r\nRange: bytes=2-4\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + SRV +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Range: bytes 2-4/10\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" + tag_a + sandbox +
             "Connection: close\r\n\r\n234"},
        {"HEAD /m/a.txt HTTP/1.0\r\nrange: \t bytes=-3 \r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + SRV +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Range: bytes 7-9/10\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" + tag_a + sandbox +
             "Connection: close\r\n\r\n"},
        {"HEAD /m/a.txt HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n" +
             file_tail + "Connection: close\r\n\r\n"},
        {"GET /m/a.txt HTTP/1.0\r\nRange: bytes=10-\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + SRV +
             "Content-Length: 0\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Range: bytes */10\r\nConnection: close\r\n\r\n"},
        {"GET /m/empty.mp4 HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV +
             "Content-Type: video/mp4\r\nContent-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nETag: " + file_etag(d / "empty.mp4") +
             "\r\nConnection: close\r\n\r\n"},
        {"GET /m/empty.mp4 HTTP/1.0\r\nRange: bytes=0-\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + SRV +
             "Content-Length: 0\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Range: bytes */0\r\nConnection: close\r\n\r\n"},
    };
    // Each case has a fresh connection, so one wrong answer can't shift the next. EXPECT rather
    // than ASSERT lets the remaining cases run after a failure, and the request is printed to tell
    // which one it was.
    for (const exact_case& c : cases) {
        bool closed = false;
        std::string got = exchange_to_close(srv.port, c.request, &closed);
        EXPECT_EQ(c.response, undate(got)) << c.request;
        // Compared apart from the bytes: an answer that says "Connection: close" and then leaves
        // the connection open would have the right text and still fail here.
        EXPECT_TRUE(closed) << c.request;
    }
}

// With cors_origin set every answer names the origin that may read it and the headers it may
// see, after its other lines and before Connection; a preflight gets 204 with the methods and
// request headers allowed. Unset again, the heads are what they were and OPTIONS is 405.
TEST(ExactBytes, CrossOriginLinesOnEveryAnswer) {
    TempDir d;
    write_file(d / "a.txt", "0123456789");
    set_mtime(d / "a.txt", 1000000000);
    // Set before the server starts, through a call that takes no server, so the value isn't bound
    // to srv and has to be cleared again before the test ends.
    ASSERT_EQ(0, tovls_config("cors_origin", "http://192.168.1.5:8080"));
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // Stands in every expected head below, also for requests that carry no Origin line: the answer
    // depends on the setting and not on who asks.
    const std::string cors =
        "Access-Control-Allow-Origin: http://192.168.1.5:8080\r\n"
        "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges, ETag\r\n";
    const std::string tag_a = "ETag: " + file_etag(d / "a.txt") + "\r\n";
    const std::string sandbox = "Content-Security-Policy: sandbox\r\n";  // a file no player opens
    // The run of lines shared by the 416, 404 and 403 answers, each of which puts its own
    // Content-Length before it. The 405, 505 and 204 answers carry no Content-Type, so they are
    // spelled out.
    const std::string text = "Content-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n";
    // The 204 has no Content-Length at all, while the 405 and 505 state a length of 0. The request
    // with a foreign Host is HTTP/1.1 without "Connection: close", yet its 403 closes the
    // connection, and that close is what lets it be read like the others.
    const exact_case cases[] = {
        {"GET /m/a.txt HTTP/1.0\r\nOrigin: http://192.168.1.5:8080\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
             "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" + tag_a + sandbox + cors +
             "Connection: close\r\n\r\n0123456789"},
        {"GET /m/a.txt HTTP/1.0\r\nRange: bytes=2-4\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n" + SRV +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Range: bytes 2-4/10\r\nLast-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" + tag_a + sandbox + cors +
             "Connection: close\r\n\r\n234"},
        {"GET /m/a.txt HTTP/1.0\r\nRange: bytes=10-\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\n" + SRV + "Content-Length: 0\r\n" + text +
             "Content-Range: bytes */10\r\n" + cors + "Connection: close\r\n\r\n"},
        {"GET /m/nothing HTTP/1.0\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\n" + SRV + "Content-Length: 10\r\n" + text + cors +
             "Connection: close\r\n\r\nnot found\n"},
        {"DELETE /m/a.txt HTTP/1.0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n" + SRV +
             "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\n" + cors +
             "Connection: close\r\n\r\n"},
        {"OPTIONS /m/a.txt HTTP/1.0\r\nOrigin: http://192.168.1.5:8080\r\n"
         "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range\r\n\r\n",
         "HTTP/1.1 204 No Content\r\n" + SRV +
             "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nAccess-Control-Allow-Methods: GET, HEAD\r\n"
             "Access-Control-Allow-Headers: Range, Authorization, If-Range, If-None-Match, "
             "If-Modified-Since\r\n" + cors +
             "Connection: close\r\n\r\n"},
        {"GET /m/a.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n" + SRV + "Content-Length: 15\r\n" + text + cors +
             "Connection: close\r\n\r\nforbidden host\n"},
        {"GET /m/a.txt HTTP/2.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\n" + SRV +
             "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n" + cors +
             "Connection: close\r\n\r\n"},
    };
    for (const exact_case& c : cases) {
        bool closed = false;
        std::string got = exchange_to_close(srv.port, c.request, &closed);
        EXPECT_EQ(c.response, undate(got)) << c.request;
        EXPECT_TRUE(closed) << c.request;
    }

    // A preflight keeps its connection, as the request it announces may follow on it.
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    http_resp r;
    // HTTP/1.1 this time, so the connection may stay open; the HTTP/1.0 preflight in the table
    // above is answered with a close.
    ASSERT_TRUE(send_str(fd, "OPTIONS /m/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(204, r.status);
    EXPECT_EQ("keep-alive", r.header("Connection"));
    // Sent on the same descriptor. If the 204 had been followed by any body bytes, they would be
    // taken for the start of this answer and the status check would fail.
    ASSERT_TRUE(send_str(fd, "GET /m/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("0123456789", r.body);
    EXPECT_EQ("http://192.168.1.5:8080", r.header("Access-Control-Allow-Origin"));
    close(fd);

    // Changed while the server runs: "*" from the next request on, then nothing at all.
    ASSERT_EQ(0, tovls_config("cors_origin", "*"));
    EXPECT_EQ("*", http_get(srv.port, "/api/ping").header("Access-Control-Allow-Origin"));
    // An empty value turns the lines off, which the exact 405 below proves: OPTIONS is again a
    // method that isn't allowed, and neither Access-Control line is left. Later tests in the same
    // process also rely on this, as their exact heads have no such lines.
    ASSERT_EQ(0, tovls_config("cors_origin", ""));
    bool closed = false;
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\n" + SRV +
                  "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\n"
                  "Connection: close\r\n\r\n",
              undate(exchange_to_close(srv.port, "OPTIONS /m/a.txt HTTP/1.0\r\n\r\n", &closed)));
}

// The busy answer of a connection past the cap carries the lines too.
TEST(ExactBytes, CrossOriginLinesOnTheBusyAnswer) {
    TempDir d;
    // A sparse file costs no disk space, and 1 GiB is far more than socket buffers take in, so the
    // download can't finish by itself and keeps holding the only place under the cap.
    sparse_file(d / "big.bin", 1LL << 30);
    ASSERT_EQ(0, tovls_config("cors_origin", "*"));
    // With a cap of 1, the single download held below is enough to make the next connection one
    // too many.
    ASSERT_EQ(0, tovls_config("max_connections", "1"));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int held = stalled_download(srv.port, "/m/big.bin");  // counted, and mid-request
    ASSERT_GE(held, 0);
    bool closed = false;
    // The request is empty: the 503 comes without the server having read anything, so it can't
    // depend on a method, a path or an Origin line.
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable\r\n" + SRV +
                  "Content-Length: 5\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
                  "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: "
                  "Content-Length, Content-Range, Accept-Ranges, ETag\r\n"
                  "Connection: close\r\n\r\nbusy\n",
              undate(exchange_to_close(srv.port, "", &closed)));
    close(held);
    // The cap and the origin are set by calls that name no server, so a cap of 1 left in place
    // would turn away the second connection of whatever test runs next in this process.
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
    ASSERT_EQ(0, tovls_config("cors_origin", nullptr));
}

TEST(ExactBytes, ListingHeadsOnKeepAliveAndDateForm) {
    TempDir d;
    write_file(d / "x.mkv", "xx");
    make_dir(d / "Shows");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // The host export is the reference for the page sent over HTTP. The request below gives
    // neither cursor nor limit, which must equal offset 0 and limit 500 here.
    const std::string json = tovls_listing_json("m", "", 0, 500);
    const std::string html = tovls_listing_html("m", "");
    // An empty export would make the length and body checks below agree with an empty answer, so
    // the test stops here instead.
    ASSERT_FALSE(json.empty());
    ASSERT_FALSE(html.empty());
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    http_resp r;
    ASSERT_TRUE(send_str(fd, "GET /m?format=json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    // The head alone is compared, up to and including its blank line; the body has its own check
    // below. On HTTP/1.1 the last line is keep-alive, and the next request does go out on this
    // connection.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: " + std::to_string(json.size()) +
                  "\r\nContent-Type: application/json\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
                  "Connection: keep-alive\r\n\r\n",
              undate(r.head));
    EXPECT_EQ(json, r.body);
    // The DATE value was replaced before the head was compared, so its form has to be checked here
    // on the answer as it came.
    EXPECT_TRUE(date_shaped(r.header("DATE"))) << r.header("DATE");

    // HEAD on a folder renders it and states the page's length, without the page.
    ASSERT_TRUE(send_str(fd, "HEAD /m/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The last argument tells the reader that no body follows the head. Without it the reader
    // would wait for as many bytes as Content-Length states, and they never come.
    ASSERT_TRUE(recv_response(fd, &r, true));
    // The address ends in a slash, so the page has no <base> line and its length is that of the
    // export. Asked for as /m, it would be longer by that line.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: " + std::to_string(html.size()) +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'\r\n"
                  "Connection: keep-alive\r\n\r\n",
              undate(r.head));
    EXPECT_FALSE(peer_closed(fd, 200));
    close(fd);
}

// The playlist of a folder: its audio and video only, named after the folder, its entries at
// the folder's absolute address on the host the request named; for a request without a Host,
// relative to the folder at the slashed address and through the folder's name, encoded as the
// links are, at the one without the slash; HEAD gives its length.
TEST(ExactBytes, PlaylistAtBothAddresses) {
    TempDir d;
    make_dir(d / "Season 1");
    // A folder with the name of a video. It must not become an entry of the playlist, nor may the
    // picture and the subtitle file below, so the type of the entry counts as well as its ending.
    make_dir(d / "Season 1/inner.mkv");
    write_file(d / "Season 1/E01 pilot.mkv", "1");
    write_file(d / "Season 1/E02.mp4", "2");
    write_file(d / "Season 1/theme #1.mp3", "3");
    write_file(d / "Season 1/poster.jpg", "4");
    write_file(d / "Season 1/E01 pilot.srt", "5");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // The name is given twice: quoted as it is, and in the UTF-8 form with the space
    // percent-encoded, which can also carry names outside ASCII.
    const std::string season = "Content-Disposition: inline; filename=\"Season 1.m3u\"; "
                               "filename*=UTF-8''Season%201.m3u\r\n";
    // Builds a whole answer around the playlist, with lead before the address of each entry. The
    // title keeps the plain name while the address is encoded: "theme #1.mp3" becomes
    // "theme%20%231.mp3", as a bare # would begin a fragment. Content-Length is computed from the
    // body, since lead changes it three times over.
    auto answer = [&](const std::string& lead, const std::string& named = "") {
        const std::string body = "#EXTM3U\n#EXTINF:-1,E01 pilot.mkv\n" + lead + "E01%20pilot.mkv\n"
                                 "#EXTINF:-1,E02.mp4\n" + lead + "E02.mp4\n"
                                 "#EXTINF:-1,theme #1.mp3\n" + lead + "theme%20%231.mp3\n";
        return "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: audio/x-mpegurl\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n" +
               (named.empty() ? season : named) + "Connection: close\r\n\r\n" + body;
    };
    const std::string whole = answer("");
    // The limit is ignored here and the format value matches in either case. "Seas%6fn" is decoded
    // and encoded afresh, giving "Season". In "%2Fm%2FSeason%201" no literal slash occurs, so a
    // player resolves against the root and lead must be the entire target. The expected HEAD
    // answer is cut before "#EXTM3U", which leaves the head. The share itself holds only a folder,
    // so its playlist is the 8 bytes of the first line.
    const exact_case cases[] = {
        {"GET /m/Season%201/?format=m3u HTTP/1.0\r\n\r\n", whole},
        {"GET /m/Season%201/?Format=M3U&limit=1 HTTP/1.0\r\n\r\n", whole},
        {"GET /m/Season%201?format=m3u HTTP/1.0\r\n\r\n", answer("Season%201/")},
        {"GET /m/Seas%6fn%201?format=m3u HTTP/1.0\r\n\r\n", answer("Season%201/")},
        {"GET %2Fm%2FSeason%201?format=m3u HTTP/1.0\r\n\r\n", answer("%2Fm%2FSeason%201/")},
        {"GET /m/Season%201?format=m3u HTTP/1.1\r\nHost: [fd00::1]:8080\r\nConnection: close\r\n\r\n",
         answer("http://[fd00::1]:8080/m/Season%201/")},
        {"GET /m/Season%201/?format=m3u HTTP/1.0\r\nHost: 192.168.1.20:3321\r\n\r\n",
         answer("http://192.168.1.20:3321/m/Season%201/")},
        {"HEAD /m/Season%201/?format=m3u HTTP/1.0\r\n\r\n", whole.substr(0, whole.find("#EXTM3U"))},
        {"GET /m?format=m3u HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 8\r\nContent-Type: audio/x-mpegurl\r\n"
         "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nContent-Disposition: inline; "
         "filename=\"m.m3u\"; filename*=UTF-8''m.m3u\r\nConnection: close\r\n\r\n#EXTM3U\n"},
    };
    for (const exact_case& c : cases) {
        bool closed = false;
        EXPECT_EQ(c.response, undate(exchange_to_close(srv.port, c.request, &closed))) << c.request;
        // The one HTTP/1.1 request of the table asks for the close itself, with a Connection line;
        // without that the read up to the close would not end there.
        EXPECT_TRUE(closed) << c.request;
    }
}

TEST(Listing, PagesOverHttpEqualHostExports) {
    TempDir d;
    make_dir(d / "sub");
    make_dir(d / "sub/inner");
    // With the folder "inner" and the mp3 below this makes nine entries, so a cursor of 2 with a
    // limit of 3 is a real middle page. The mp3's name has a space, # and % in it, which the links
    // have to encode.
    for (int i = 0; i < 7; ++i) write_file(d / ("sub/f" + std::to_string(i) + ".txt"), "x");
    write_file(d / "sub/a b#%.mp3", "yy");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // One address and the call of the host export that must give the same page. For HTML pages
    // offset and limit have no part in it, as the HTML export takes only the share and the folder.
    struct page_case {
        std::string target;
        const char* rel;
        bool json;
        int offset, limit;  // as the host export is called
        const char* base;   // the <base> of an HTML page at an address without the slash
    };
    const std::string long_limit = "000000000000000000000003";  // 24 bytes: counts as absent
    // An absent limit counts as 500, but one that is empty or no number reaches the export as 0,
    // and a negative cursor goes through as it is. A format that isn't known, or has no value,
    // gives HTML. An encoded slash separates folders like a plain one, yet "/m/sub/inner%2F" still
    // needs the <base>: a browser resolves relative links by literal slashes only.
    const page_case cases[] = {
        {"/m/sub?format=json", "sub", true, 0, 500, nullptr},
        {"/m/sub/?a=1&&Format=JSON&cursor=2&limit=3", "sub", true, 2, 3, nullptr},
        {"/m/sub?format=json&limit=abc", "sub", true, 0, 0, nullptr},
        {"/m/sub?format=json&limit=&cursor=+4", "sub", true, 4, 0, nullptr},
        {"/m/sub?format=json&cursor=1&limit=" + long_limit, "sub", true, 1, 500, nullptr},
        {"/m/sub?format=json&cursor=-5&limit=2", "sub", true, -5, 2, nullptr},
        {"/m/?format=json", "", true, 0, 500, nullptr},
        {"/m/sub", "sub", false, 0, 0, "/m/sub/"},
        {"/m/sub/?format=html", "sub", false, 0, 0, nullptr},
        {"/m/sub?format=JSONX", "sub", false, 0, 0, "/m/sub/"},
        {"/m/sub?format", "sub", false, 0, 0, "/m/sub/"},
        {"/m/sub/inner/", "sub/inner", false, 0, 0, nullptr},
        {"/m/sub/inner", "sub/inner", false, 0, 0, "/m/sub/inner/"},
        {"/m/sub%2Finner", "sub/inner", false, 0, 0, "/m/sub/inner/"},
        {"/m/sub/inner%2F", "sub/inner", false, 0, 0, "/m/sub/inner/"},
        {"/m", "", false, 0, 0, "/m/"},
        {"/m/", "", false, 0, 0, nullptr},
    };
    for (const page_case& c : cases) {
        std::string want = c.json ? tovls_listing_json("m", c.rel, c.offset, c.limit)
                                  : tovls_listing_html("m", c.rel);
        // Shows that the export itself succeeded, so that an empty result of a failed call is
        // never taken as the page to expect.
        ASSERT_EQ(0, tovls_last_code()) << c.target;
        if (c.base) {  // the host's page with the <base> line after the meta lines
            // The end of the last meta line, used as the place to insert at. Should the page's
            // head be reworded, the search fails and the assertion after it stops the test, rather
            // than the line going in at a wrong place.
            const std::string vp = "content=\"light dark\">\n";
            size_t at = want.find(vp);
            ASSERT_NE(std::string::npos, at);
            // The export knows nothing of the address a page was asked at, so it has no such line.
            // The server adds it at addresses without the final slash, where relative links would
            // otherwise resolve against the parent folder.
            want.insert(at + vp.size(), std::string("  <base href=\"") + c.base + "\">\n");
        }
        http_resp r = http_get(srv.port, c.target);
        EXPECT_EQ(200, r.status) << c.target;
        EXPECT_EQ(c.json ? "application/json" : "text/html; charset=utf-8",
                  r.header("Content-Type")) << c.target;
        EXPECT_EQ(want, r.body) << c.target;
    }
}

// A page far past one piece, sent in pieces to a client that reads slowly: the same bytes as
// the host export, the length announced first, and a HEAD that announces it alone.
TEST(Listing, LargePageInPiecesEqualsTheExport) {
    TempDir d;
    for (int i = 0; i < 3000; ++i)
        write_file(d / ("Some Film Title " + std::to_string(100000 + i) + " & more.mkv"), "xy");
    // The & of the file names and the angle brackets here need escaping in HTML, so the announced
    // length has to be counted on the escaped text and not on the names.
    for (int i = 0; i < 40; ++i) make_dir(d / ("Season <" + std::to_string(i) + ">"));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string want = tovls_listing_html("m", "");
    // Guards the test's own premise: below 262144 bytes the page might leave in too few pieces to
    // show a mistake between them.
    ASSERT_GT(want.size(), 4u * 65536);
    int fd = tcp_connect(srv.port, 10000);
    ASSERT_GE(fd, 0);
    int small = 32768;
    // A small receive buffer fills quickly, so the server finds that it can't send on and has to
    // resume in the midst of the page.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    http_resp h, r;
    // Both requests leave in one write. The answer to GET must therefore begin right after the
    // blank line of the HEAD's answer; a single stray body byte after that head would spoil the
    // next status line.
    ASSERT_TRUE(send_str(fd, "HEAD /m/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /m/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &h, true));
    EXPECT_EQ(std::to_string(want.size()), h.header("Content-Length"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ(std::to_string(want.size()), r.header("Content-Length"));
    // A plain comparison, because EXPECT_EQ would print both pages on a mismatch, and each has
    // more than 256 KiB.
    EXPECT_TRUE(r.body == want);
    EXPECT_EQ("keep-alive", r.header("Connection"));
    http_resp p;  // the connection goes on after the last piece
    ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && recv_response(fd, &p));
    EXPECT_EQ("i am ok!", p.body);
    close(fd);
}

// One Range value and what it must give for a file of 1000 bytes. Both ends are inclusive, as in
// HTTP, so first 0 and last 0 is one byte; for a 416 they aren't looked at.
struct range_case {
    const char* range;  // NULL: no Range line
    int status;
    long long first, last;  // bytes sent, for 200 and 206
};

TEST(Ranges, OneKiloByteFileOverOneConnection) {
    TempDir d;
    const std::string bytes = pattern_bytes(1000);
    write_file(d / "clip.bin", bytes);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // The suffix -100 means 900-999, and -5000 is cut to the whole file but remains a 206. An end
    // past the file is cut to 999. The ranges 0-1 and 2-6 touch and become 0-6, so they need no
    // parts. "5--1" counts as open-ended. Another unit, a reversed range or a trailing letter
    // makes it a 416, while an empty value counts as no Range at all.
    const range_case cases[] = {
        {nullptr, 200, 0, 999},          {"", 200, 0, 999},
        {"bytes=0-", 206, 0, 999},       {"bytes=100-199", 206, 100, 199},
        {"bytes=-100", 206, 900, 999},   {"bytes=0-1,2-6", 206, 0, 6},
        {"bytes=500-99999", 206, 500, 999}, {"BYTES=0-0", 206, 0, 0},
        {"bytes=-5000", 206, 0, 999},    {"bytes=5--1", 206, 5, 999},
        {"bytes=1000-", 416, 0, 0},      {"items=0-1", 416, 0, 0},
        {"bytes=5-3", 416, 0, 0},        {"bytes=1-2x", 416, 0, 0},
    };
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    for (const range_case& c : cases) {
        std::string req = "GET /m/clip.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // The null case leaves the line out, and the empty string sends the line with nothing in
        // it; both have to give the whole file.
        if (c.range) req += std::string("Range: ") + c.range + "\r\n";
        req += "\r\n";
        http_resp r;
        ASSERT_TRUE(send_str(fd, req));
        ASSERT_TRUE(recv_response(fd, &r)) << req;
        const char* label = c.range ? c.range : "(none)";
        EXPECT_EQ(c.status, r.status) << label;
        if (c.status == 416) {
            EXPECT_EQ("bytes */1000", r.header("Content-Range")) << label;
            EXPECT_EQ("", r.body) << label;
            continue;
        }
        // Adding 1 turns the inclusive ends into a length: 100-199 is 100 bytes.
        EXPECT_EQ(bytes.substr((size_t)c.first, (size_t)(c.last - c.first + 1)), r.body) << label;
        // A whole file must come without a Content-Range, which header() reports as an empty
        // string, so the one comparison below serves both statuses.
        std::string want_cr = c.status == 206 ? "bytes " + std::to_string(c.first) + "-" +
                                                    std::to_string(c.last) + "/1000"
                                              : "";
        EXPECT_EQ(want_cr, r.header("Content-Range")) << label;
        EXPECT_EQ("application/octet-stream", r.header("Content-Type")) << label;
    }
    close(fd);
}

// A Range value, with other request lines if needed, and the ranges that must come back. The parts
// are listed as they are sent, sorted and joined, and not as they were asked for.
struct parts_case {
    std::string range;
    int status;
    std::vector<std::pair<int, int>> parts;  // 206: the ranges sent, as parts when two or more
    std::string extra;                       // more request lines, or ""
};

// Several ranges of one file: coalesced when they overlap or touch, parts of a
// multipart/byteranges body of an exact length otherwise, the whole file past 16 parts, those
// past the end dropped; a HEAD announces what the GET sends. One connection for every case,
// so a length that is off shows in the case after it.
TEST(Ranges, SeveralRangesOfOneFile) {
    TempDir d;
    const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789";
    write_file(d / "a.txt", bytes);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::string seventeen = "bytes=0-0", sixteen;
    for (int i = 1; i < 17; ++i) {
        // Copied just before the last range is added, so sixteen ends in 30-30 and seventeen in
        // 32-32. The ranges are 0-0, 2-2, 4-4 and so on, with one byte between neighbours; ranges
        // that touched would be joined, and the count would never reach the limit.
        if (i == 16) sixteen = seventeen;
        seventeen += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    std::vector<std::pair<int, int>> every_other;
    for (int i = 0; i < 16; ++i) every_other.push_back({2 * i, 2 * i});
    // In "20-, 5-6,1-2,0-0" the ranges are sorted, 0-0 and 1-2 touch and become 0-2, and 20- ends
    // at 35. "-3,-2" is 33-35 with 34-35 inside it, so one plain range is left. Of several ranges
    // only those past the end are dropped, and 416 comes when none is left, but one malformed item
    // refuses the whole line. An If-Range tag that doesn't match sends the whole file.
    const parts_case cases[] = {
        {"bytes=0-1,5-6", 206, {{0, 1}, {5, 6}}, ""},
        {"bytes=20-, 5-6,1-2,0-0", 206, {{0, 2}, {5, 6}, {20, 35}}, ""},
        {"bytes=0-1,2-3", 206, {{0, 3}}, ""},
        {"bytes=3-9,0-4,-1", 206, {{0, 9}, {35, 35}}, ""},
        {"bytes=-3,-2", 206, {{33, 35}}, ""},
        {"bytes=0-0,100-,5-", 206, {{0, 0}, {5, 35}}, ""},
        {"bytes=100-,200-", 416, {}, ""},
        {sixteen, 206, {}, ""},  // every_other, filled in below
        {seventeen, 200, {}, ""},
        {"bytes=0-1,5-6", 200, {}, "If-Range: \"another\"\r\n"},
        {"bytes=0-1,x", 416, {}, ""},
    };
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    // A copy and not a reference, since the parts of the case with sixteen ranges are filled in on
    // the next line.
    for (parts_case c : cases) {
        if (c.range == sixteen) c.parts = every_other;
        http_resp r;
        ASSERT_TRUE(send_str(fd, "GET /m/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + c.range +
                                     "\r\n" + c.extra + "\r\n"));
        ASSERT_TRUE(recv_response(fd, &r)) << c.range;
        EXPECT_EQ(c.status, r.status) << c.range;
        std::string want;
        if (c.status == 200) want = bytes;
        // One range left after joining is an ordinary 206 with its own Content-Range, not a
        // multipart body with a single part.
        if (c.parts.size() == 1) {
            want = bytes.substr(c.parts[0].first, c.parts[0].second - c.parts[0].first + 1);
            EXPECT_EQ("bytes " + std::to_string(c.parts[0].first) + "-" +
                          std::to_string(c.parts[0].second) + "/36",
                      r.header("Content-Range")) << c.range;
        }
        if (c.parts.size() > 1) {
            const std::string type = r.header("Content-Type");
            const std::string lead = "multipart/byteranges; boundary=";
            ASSERT_EQ(lead, type.substr(0, lead.size())) << c.range;
            // The boundary isn't known beforehand, so it is taken from the answer and the expected
            // body is built around it. Only its length of 21 is fixed.
            const std::string boundary = type.substr(lead.size());
            EXPECT_EQ(21u, boundary.size()) << type;
            EXPECT_EQ("", r.header("Content-Range")) << c.range;
            // The line break before a separator belongs to the separator, so the first part has
            // none and each later one begins with it. Every part repeats the file's type and
            // states its own range out of 36.
            for (const auto& p : c.parts)
                want += (want.empty() ? "--" : "\r\n--") + boundary +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes " +
                        std::to_string(p.first) + "-" + std::to_string(p.second) + "/36\r\n\r\n" +
                        bytes.substr(p.first, p.second - p.first + 1);
            // The closing line has two more dashes after the boundary. Left out of the announced
            // length, its bytes would be read as the start of the next answer on this connection.
            want += "\r\n--" + boundary + "--\r\n";
        }
        EXPECT_EQ(want, r.body) << c.range;
        EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length")) << c.range;
        if (c.status == 416) {
            EXPECT_EQ("bytes */36", r.header("Content-Range")) << c.range;
        }
    }
    // HEAD: the same head, boundary aside, and no body.
    http_resp get, head;
    const std::string ask = " /m/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1,5-6\r\n\r\n";
    ASSERT_TRUE(send_str(fd, "GET" + ask) && recv_response(fd, &get));
    ASSERT_TRUE(send_str(fd, "HEAD" + ask) && recv_response(fd, &head, true));
    EXPECT_EQ(206, head.status);
    EXPECT_EQ(get.header("Content-Length"), head.header("Content-Length"));
    // The first 31 characters are "multipart/byteranges; boundary=", so all of the type but the
    // boundary itself is compared.
    EXPECT_EQ(get.header("Content-Type").substr(0, 31), head.header("Content-Type").substr(0, 31));
    EXPECT_EQ("", head.body);
    close(fd);
}

TEST(Files, SeveralChunksWholeAndAcrossAChunkEdge) {
    TempDir d;
    // One byte more than two chunks, so the last send has a single byte to carry and a loop that
    // stops at full chunks loses it.
    const std::string bytes = pattern_bytes(2 * CHUNK_BYTES + 1);
    write_file(d / "two.bin", bytes);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    http_resp r = http_get(srv.port, "/m/two.bin");
    ASSERT_EQ(200, r.status);
    EXPECT_TRUE(r.body == bytes);
    r = http_get(srv.port, "/m/two.bin", "Range: bytes=262000-524300\r\n");
    ASSERT_EQ(206, r.status);
    // substr cuts a count that runs past the end of the string, just as the server cuts a range
    // that runs past the end of the file, so both sides stay alike wherever the file ends.
    EXPECT_TRUE(r.body == bytes.substr(262000, 524300 - 262000 + 1));
}

TEST(Files, SparseFiveGiBWithRangesPastFourGiB) {
    TempDir d;
    const std::string path = d / "big.mkv";
    const long long size = 5LL << 30;
    // This is 4294979641. Cut to 32 bits it would be 12345, where the file has only zeros, so an
    // offset that is narrowed somewhere on the way can't return "tail!".
    const long long at = (4LL << 30) + 12345;
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing any data, which leaves a hole that reads as zeros. A file
    // system that can't do it skips the test and doesn't fail it.
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        GTEST_SKIP() << "this file system refuses a sparse file of 5 GiB";
    }
    ASSERT_EQ(5, pwrite(fd, "tail!", 5, (off_t)at));
    close(fd);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // The end is inclusive, so at to at + 4 covers the five bytes written above.
    const std::string first = std::to_string(at), last = std::to_string(at + 4);
    http_resp r = http_get(srv.port, "/m/big.mkv", "Range: bytes=" + first + "-" + last + "\r\n");
    EXPECT_EQ(206, r.status);
    EXPECT_EQ("bytes " + first + "-" + last + "/5368709120", r.header("Content-Range"));
    EXPECT_EQ("video/x-matroska", r.header("Content-Type"));
    EXPECT_EQ("tail!", r.body);
    r = http_get(srv.port, "/m/big.mkv", "Range: bytes=-3\r\n");
    EXPECT_EQ("bytes 5368709117-5368709119/5368709120", r.header("Content-Range"));
    // Built with a count, since a literal would end at its first zero byte. These three bytes come
    // from the hole at the end of the file.
    EXPECT_EQ(std::string(3, '\0'), r.body);
    // A HEAD proves the full length, which doesn't fit in 32 bits, without moving 5 GiB through
    // the socket.
    r = http_raw(srv.port, "HEAD /m/big.mkv HTTP/1.0\r\n\r\n", true);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("5368709120", r.header("Content-Length"));
}

TEST(Files, FileThatShrinksEndsTheConnectionAfterTheBytesSent) {
    TempDir d;
    const std::string path = d / "shrinks.bin";
    const long long size = 64LL << 20;
    write_file(path, "");
    // Grows the empty file to 67108864 zero bytes, too many for the socket buffers to take at
    // once, so the server must still be sending when the file is cut.
    ASSERT_EQ(0, truncate(path.c_str(), (off_t)size));
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_str(fd, "GET /m/shrinks.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string got;
    char buf[4096];
    // Reads no further than the piece in which the head ends. Reading on would let the server
    // finish the body before the file shrinks. The bound of 1000 keeps a head that never ends from
    // looping for ever.
    for (int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos; ++i) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(k, 0);
        got.append(buf, (size_t)k);
    }
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head_end);
    // The length was announced while the file was whole and can't be taken back. Ending the
    // connection early is the one way left to tell the client that the body is incomplete.
    EXPECT_NE(std::string::npos, got.find("Content-Length: 67108864\r\n"));
    ASSERT_EQ(0, truncate(path.c_str(), 0));  // the server is still sending the old length
    bool closed = false;
    got += read_to_close(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);  // a short body, then the close: the client is not left waiting
    // Leaves out the head and the 4 bytes of its blank line. Some of the body had arrived before
    // the cut, so got is added to above and not replaced; only its being shorter than announced is
    // certain, not by how much.
    EXPECT_LT((long long)(got.size() - head_end - 4), size);
}

// A page that lost a piece to a refused allocation is never sent as if it were whole: the
// answer is the fixed 500, and the connection closes after it.
TEST(Respond, PageThatCannotBeBuiltGives500AndClose) {
    int sv[2];
    // No server runs here: the answer is built by hand and written into one end of a socket pair,
    // which allows an allocation to be refused at a chosen step.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    sbuf page;
    sb_init(&page);
    sb_puts(&page, "partial");
    // The number says how many allocations still succeed, so 0 refuses the very next one, and -1
    // below ends the refusing. The count of refusals is read before that.
    fail_alloc_after(0);
    sb_putn(&page, std::string(4096, 'x').data(), 4096);  // the growth is refused
    int refused = alloc_failures();
    fail_alloc_after(-1);
    answer a;
    answer_init(&a, 0, 1);
    answer_page(&a, &page, "text/html");
    EXPECT_EQ(ANSWER_DONE, write_whole(sv[0], &a));
    // The answer must give up the connection by itself once the page turns out to be broken, as
    // the head below says "close".
    EXPECT_EQ(0, a.keep);
    answer_free(&a);
    close(sv[0]);
    EXPECT_EQ(1, refused);
    struct timeval tv = {5, 0};
    // Limits each read to five seconds, so that a missing close fails the test and doesn't hang
    // it.
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool closed = false;
    std::string got = read_to_close(sv[1], &closed);
    close(sv[1]);
    // The body is the fixed "error\n" and has nothing of the "partial" that did get into the page
    // before the refusal.
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error\r\n" + SRV +
                  "Content-Length: 6\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
                  "Connection: close\r\n\r\nerror\n",
              undate(got));
}

// A body of many pieces, as a multi-part answer has (a separator, a range of a file, and so on,
// then the closing line: 2n + 1 of them), leaves whole and in order: memory borrowed and owned,
// ranges of one file each through its own holder, one of them past a send's chunk. With the
// growth of the list refused, the piece is not added and its file is let go.
TEST(Respond, ManyPiecesOfMemoryAndFileLeaveByteExact) {
    TempDir d;
    std::string data;
    // The term i / 251 shifts the letters every 251 bytes. Without it the data would repeat every
    // 26 bytes, and a range read from an offset wrong by a multiple of 26 would go unnoticed.
    for (int i = 0; i < 3 * CHUNK_BYTES; ++i) data += (char)('a' + (i * 7 + i / 251) % 26);
    write_file(d / "f.bin", data);
    // The open call used below takes a canonical path, and the temporary folder may be reached
    // through a symbolic link. realpath allocates the result when given a null buffer, so it is
    // freed once copied.
    char* c = realpath((d / "f.bin").c_str(), nullptr);
    ASSERT_NE(nullptr, c);
    const std::string path = c;
    free(c);
    struct range { long long off, n; };
    // The first byte alone; a range that starts 3 bytes before a chunk's edge and is longer than a
    // chunk; and the last 7 bytes up to the exact end of the file. The others are plain ranges in
    // between, not in the order of their offsets, as each piece must keep its place in the list.
    const range ranges[] = {{0, 1}, {5, 100}, {CHUNK_BYTES - 3, CHUNK_BYTES + 10}, {1000, 16384},
                            {3LL * CHUNK_BYTES - 7, 7}, {42, 42}};
    const int n = (int)(sizeof ranges / sizeof ranges[0]);
    // Half of these are lent to the answer and not copied by the test, so the vector has to stay
    // unchanged until the answer has been written and freed.
    std::vector<std::string> seps;
    for (int i = 0; i < n; ++i) seps.push_back("\r\n--sep " + std::to_string(i) + "\r\n\r\n");
    const std::string tail = "\r\n--sep--\r\n";
    std::string body;
    for (int i = 0; i < n; ++i) body += seps[(size_t)i] + data.substr((size_t)ranges[i].off, (size_t)ranges[i].n);
    body += tail;
    // The same body goes out once with the sendfile setting on and once with it off, and both ways
    // must give the same bytes.
    for (int sendfile_on : {1, 0}) {
        answer_set_sendfile(sendfile_on);
        answer a;
        answer_init(&a, 0, 1);
        // Called with no body but with the length of the whole body, so the head announces what
        // the pieces added below come to. It adds no piece itself, as the count of 2 * n + 1
        // further down shows.
        answer_simple(&a, 200, "multipart/byteranges; boundary=sep", nullptr, body.size(), nullptr);
        for (int i = 0; i < n; ++i) {
            if (i % 2) {
                ASSERT_EQ(0, answer_add_mem(&a, seps[(size_t)i].data(), seps[(size_t)i].size(), nullptr));
            } else {
                char* own = static_cast<char*>(malloc(seps[(size_t)i].size()));
                ASSERT_NE(nullptr, own);
                memcpy(own, seps[(size_t)i].data(), seps[(size_t)i].size());
                // The last argument names the block that the answer now owns, so the test doesn't
                // free it. The odd separators pass nullptr there, as their memory belongs to the
                // vector.
                ASSERT_EQ(0, answer_add_mem(&a, own, seps[(size_t)i].size(), own));
            }
            plat_file* f = plat_fopen_canonical(path.c_str());
            ASSERT_NE(nullptr, f);
            // Takes over f, so each range is given a holder opened for it alone and the test
            // closes none of them.
            ASSERT_EQ(0, answer_add_file(&a, f, ranges[i].off, ranges[i].n));
        }
        ASSERT_EQ(0, answer_add_mem(&a, tail.data(), tail.size(), nullptr));
        // Six ranges with a separator each and the closing line make 13 pieces.
        ASSERT_EQ(2 * n + 1, a.pieces);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        std::string got;
        // The body is longer than a chunk and may not fit in the socket's buffers, so someone has
        // to read while write_whole writes; with both on one thread the write could wait for ever.
        std::thread reader([&] {
            bool closed = false;
            got = read_to_close(sv[1], &closed);
        });
        EXPECT_EQ(ANSWER_DONE, write_whole(sv[0], &a));
        answer_free(&a);
        // Closing the writing end is what ends read_to_close in the thread, so it must come before
        // the join, and the join before got is looked at.
        close(sv[0]);
        reader.join();
        close(sv[1]);
        // The separators contain a blank line too, but the search gives the first one, which is
        // the end of the head.
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        EXPECT_NE(std::string::npos, got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"));
        EXPECT_TRUE(got.substr(end + 4) == body) << sendfile_on;
    }
    // The setting belongs to no single answer, so it is put back on for whatever runs after the
    // loop, which ended with it off.
    answer_set_sendfile(1);
    answer a;  // two pieces fit as they come; the list's growth past them is refused
    answer_init(&a, 0, 1);
    answer_simple(&a, 200, "text/plain", nullptr, 2, nullptr);
    ASSERT_EQ(0, answer_add_mem(&a, "x", 1, nullptr));
    plat_file* f = plat_fopen_canonical(path.c_str());
    ASSERT_NE(nullptr, f);
    fail_alloc_after(0);
    int rc = answer_add_file(&a, f, 0, 1);  // f let go
    int refused = alloc_failures();
    fail_alloc_after(-1);
    // A refused piece is reported and not counted: the "x" added before it is still the only
    // piece, and the answer can be freed as usual.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(1, refused);
    EXPECT_EQ(1, a.pieces);
    answer_free(&a);
}

// A file's ranges as parts, each allocation refused in turn (the parts' headers, the growth of
// the list): the answer is then the fixed 500 with none of the file's holders kept, or, once
// nothing is refused, the whole multipart answer.
TEST(Respond, PartsWithRefusedAllocationsAreWholeOrThe500) {
    TempDir d;
    write_file(d / "a.txt", "abcdefghij");
    char* c = realpath((d / "a.txt").c_str(), nullptr);
    ASSERT_NE(nullptr, c);
    const std::string path = c;
    free(c);
    bool completed = false;
    int refusals = 0;
    // k allocations succeed and the next is refused, so each round fails one step later than the
    // one before. The first round without a refusal is the last. The bound of 20 ends the loop if
    // that round never comes, and the check of completed then fails.
    for (int k = 0; k < 20 && !completed; ++k) {
        plat_file* f = plat_fopen_canonical(path.c_str());
        ASSERT_NE(nullptr, f);
        answer a;
        answer_init(&a, 0, 1);
        fail_alloc_after(k);
        answer_file(&a, "bytes=0-1,5-6", "a.txt", f, 10, 1000000000, nullptr);  // f taken over
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        // Copied while the answer still lives; answer_free below may release what it is made of.
        const std::string head(a.head, a.head_n);
        if (refused) {
            ++refusals;
            EXPECT_EQ(0u, head.find("HTTP/1.1 500 ")) << k;
            // One piece is the fixed error text alone: the separators and file ranges that were
            // added before the refusal must be gone again.
            EXPECT_EQ(1, a.pieces) << k;
        } else {
            EXPECT_EQ(0u, head.find("HTTP/1.1 206 ")) << k;
            // Two ranges with a separator each, and the closing line: 2 * 2 + 1.
            EXPECT_EQ(5, a.pieces) << k;
            completed = true;
        }
        answer_free(&a);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(refusals, 3);  // the headers' block and the list's two growths
}

// The order and the filter over HTTP, for the JSON pages, the playlist and the page alike; the
// cursor is a position in the order asked for. A value the server does not know is a 400 that
// says what it takes, for every form.
TEST(Listing, OrderAndFilterFromTheQuery) {
    TempDir d;
    make_dir(d / "Disc 2");
    make_dir(d / "Disc 10");
    set_mtime(d / "Disc 2", 1600000000);
    set_mtime(d / "Disc 10", 1600000100);
    struct file { const char* name; size_t size; long long mtime; };
    // Names, sizes and times are chosen so that each order differs from the others: by size the
    // tracks run 10, 2, 1 and by time 10, 1, 2, with the notes file in a different place each
    // time.
    const file files[] = {{"Track 1.mp3", 40, 1600000120}, {"Track 2.mp3", 30, 1600000180},
                          {"Track 10.mp3", 20, 1600000000}, {"notes.txt", 10, 1600000060}};
    for (const file& f : files) {
        write_file(d / f.name, std::string(f.size, 'x'));
        set_mtime(d / f.name, f.mtime);
    }
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    // What follows each lead in body, up to a quote, line end or '<', joined by '|'.
    auto after = [](const std::string& body, const std::string& lead) {
        std::string out;
        for (size_t at = body.find(lead); at != std::string::npos; at = body.find(lead, at + 1)) {
            size_t from = at + lead.size();
            // When no stop character follows, find_first_of gives npos; less from it is still a
            // count past the end, and substr cuts it to the rest of the body. A lead that never
            // occurs gives an empty string, which is what the filter without a match expects.
            out += (out.empty() ? "" : "|") + body.substr(from, body.find_first_of("\"\n<", from) - from);
        }
        return out;
    };
    struct row { std::string query; int status; std::string names; };
    // In every order the folders come first, and descending turns folders and files round
    // separately. By name, capitals sort before small letters and "Track 10" before "Track 2";
    // natural order compares the numbers. In q the plus sign is a space and case is ignored, so
    // "TRACK+1" finds Track 1 and Track 10. A broken escape, an encoded zero byte, an empty sort
    // or an overlong one is a 400 and isn't passed over.
    const row rows[] = {
        {"", 200, "Disc 2|Disc 10|notes.txt|Track 1.mp3|Track 2.mp3|Track 10.mp3"},
        {"sort=name", 200, "Disc 10|Disc 2|Track 1.mp3|Track 10.mp3|Track 2.mp3|notes.txt"},
        {"sort=NATURAL", 200, "Disc 2|Disc 10|notes.txt|Track 1.mp3|Track 2.mp3|Track 10.mp3"},
        {"sort=natural&order=desc", 200,
         "Disc 10|Disc 2|Track 10.mp3|Track 2.mp3|Track 1.mp3|notes.txt"},
        {"sort=size", 200, "Disc 10|Disc 2|notes.txt|Track 10.mp3|Track 2.mp3|Track 1.mp3"},
        {"sort=modified&order=DESC", 200,
         "Disc 10|Disc 2|Track 2.mp3|Track 1.mp3|notes.txt|Track 10.mp3"},
        {"sort=name&order=asc&q=TRACK+1", 200, "Track 1.mp3|Track 10.mp3"},
        {"sort=natural&q=%20", 200, "Disc 2|Disc 10|Track 1.mp3|Track 2.mp3|Track 10.mp3"},
        {"q=nothing", 200, ""},
        {"sort=date", 400, ""},
        {"sort=", 400, ""},
        {"order=up", 400, ""},
        {"q=%zz", 400, ""},
        {"q=a%00b", 400, ""},
        {"q=%", 400, ""},
        {"q=a%4", 400, ""},
        {"sort=name%00x", 400, ""},
        {"order=desc%00", 400, ""},
        {"sort=name%", 400, ""},
        {"sort=" + std::string(40, 'n'), 400, ""},
    };
    for (const row& w : rows) {
        http_resp j = http_get(srv.port, "/m/?format=json&" + w.query);
        http_resp m = http_get(srv.port, "/m/?format=m3u&" + w.query);
        http_resp h = http_get(srv.port, "/m/?" + w.query);
        EXPECT_EQ(w.status, j.status) << w.query;
        EXPECT_EQ(w.status, m.status) << w.query;
        EXPECT_EQ(w.status, h.status) << w.query;
        if (w.status == 400) {
            // The text is checked even where the fault is in q or order, as the same message names
            // what each of them takes.
            EXPECT_NE(std::string::npos, j.body.find("sort is name, natural, modified or size"));
            continue;
        }
        EXPECT_EQ(w.names, after(j.body, "{\"name\":\"")) << w.query;
        std::string played, rows_shown;
        // Splits the expected names at the bars and derives from them what the other two forms
        // must show. With no names the loop doesn't run, and both stay empty.
        for (size_t at = 0; at < w.names.size();) {
            size_t bar = w.names.find('|', at);
            if (bar == std::string::npos) bar = w.names.size();
            std::string n = w.names.substr(at, bar - at), href;
            // A space is the only character in these names that a link has to encode, so no fuller
            // encoding is needed here.
            for (char c : n) href += c == ' ' ? std::string("%20") : std::string(1, c);
            // The playlist keeps the same order but only what can be played, which drops the
            // folders and notes.txt. The page keeps all entries, and its links to folders end in a
            // slash.
            if (n.find(".mp3") != std::string::npos) played += (played.empty() ? "" : "|") + n;
            rows_shown += (rows_shown.empty() ? "" : "|") + href + (n.find("Disc") == 0 ? "/" : "");
            at = bar + 1;
        }
        EXPECT_EQ(played, after(m.body, "#EXTINF:-1,")) << w.query;
        EXPECT_EQ(rows_shown, after(h.body, "<td class=\"name\"><a href=\"./")) << w.query;
    }
    // Cursors count in the order asked for, the filter applied.
    EXPECT_EQ("Track 2.mp3|Track 10.mp3",
              after(http_get(srv.port, "/m/?format=json&sort=natural&cursor=4&limit=2").body,
                    "{\"name\":\""));
    // The filter is applied first: it leaves Track 1, Track 2 and Track 10, and position 1 of
    // those is Track 2.
    EXPECT_EQ("Track 2.mp3",
              after(http_get(srv.port, "/m/?format=json&q=track&cursor=1&limit=1").body,
                    "{\"name\":\""));
}

// A file from a shared folder runs sandboxed, in an origin of its own, whatever its type, but
// for what a browser's media player opens; every answer says its type is final; the server's own
// pages may load nothing but their inline style.
TEST(Origin, ServedPagesAreSandboxedAndEveryAnswerIsNosniff) {
    TempDir d;
    write_file(d / "page.html", "<script>fetch('/')</script>");
    // The ending in capitals must be treated like the one in small letters, as it is just as much
    // a page to a browser.
    write_file(d / "page.HTM", "<p>");
    write_file(d / "notes.txt", "x");
    write_file(d / "feed.xml", "<x/>");
    write_file(d / "clip.mp4", "x");
    write_file(d / "song.mp3", "x");
    write_file(d / "live.m3u8", "x");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string page_csp = "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'";
    // What one address must answer, asked with and without a Range line. The file flag marks those
    // where a range is honoured; listings, the ping and the 404 have to ignore it and keep their
    // status.
    struct row {
        const char* target;
        int status;       // without a Range; a file's range is 206
        std::string csp;  // "" for none
        bool file;
    };
    const row rows[] = {
        {"/m/page.html", 200, "sandbox", true}, {"/m/page.HTM", 200, "sandbox", true},
        {"/m/notes.txt", 200, "sandbox", true}, {"/m/feed.xml", 200, "sandbox", true},
        {"/m/clip.mp4", 200, "", true},         {"/m/song.mp3", 200, "", true},
        {"/m/live.m3u8", 200, "", true},
        {"/m/", 200, page_csp, false},          {"/m", 200, page_csp, false},
        {"/", 200, page_csp, false},            {"/m/?format=json", 200, "", false},
        {"/m/?format=m3u", 200, "", false},     {"/m/none.html", 404, "", false},
        {"/api/ping", 200, "", false},
    };
    for (const row& w : rows) {
        // Each address is asked twice because whole and partial answers may build their heads
        // differently: a file sent as a 206 must not lose its sandbox line.
        for (const char* extra : {"", "Range: bytes=0-0\r\n"}) {
            http_resp r = http_get(srv.port, w.target, extra);
            // extra[0] is the zero byte for the empty string, so only a file asked for with a
            // Range is expected to give 206.
            const int want = extra[0] && w.file ? 206 : w.status;
            EXPECT_EQ(want, r.status) << w.target << " " << extra;
            EXPECT_EQ("nosniff", r.header("X-Content-Type-Options")) << w.target;
            EXPECT_EQ(w.csp, r.header("Content-Security-Policy")) << w.target << " " << extra;
        }
    }
    // Bad input gets the line too.
    EXPECT_EQ("nosniff", http_raw(srv.port, "GET / HTTP/1.1\r\n\r\n").header("X-Content-Type-Options"));
}
