// reader_test: request heads over real connections: the limits at their boundaries, the
// refusals and their exact answers, keep-alive and close, pipelining, the 1000-request cap and
// the quiet end of a silent client.
#include "http_util.h"
#include <unistd.h>

// The DATE value is the fixed X because the tests compare against text that undate() has been run
// over; a live date would make exact comparison impossible. TOVLS_EXPECTED_VERSION is joined to
// its neighbours at compile time, so it has to be a string literal.
static const std::string SRV = "SERVER: quenrith-tovls/" TOVLS_EXPECTED_VERSION "\r\nDATE: X\r\n";

// Gives the complete answer, from status line to final blank line, and callers compare it with
// everything read up to the close. A body, an extra header line or a second answer therefore fails
// the test. There is no Content-Type line because there is no body.
static std::string refusal(const std::string& status) {
    return "HTTP/1.1 " + status + "\r\n" + SRV +
           "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}

// A head of exactly `total` bytes; with `blank` it ends in the blank line, else it has none.
static std::string padded_head(size_t total, bool blank) {
    std::string h = "GET /api/ping HTTP/1.0\r\nX-Pad: ";
    const std::string end = blank ? "\r\n\r\n" : "";
    // total must be at least the prefix plus the ending, since the subtraction is unsigned and
    // would wrap to a huge count.
    h += std::string(total - h.size() - end.size(), 'p');
    return h + end;
}

// Kept as an array so that its size is known past the NUL; a std::string made from a plain pointer
// would stop at "X: a". The escape ends before the b, which is no octal digit; a digit in that
// place would become part of it.
static const char NUL_HEAD[] = "GET /api/ping HTTP/1.0\r\nX: a\0b\r\n\r\n";

struct limit_case {
    const char* label;
    std::string request;
    std::string status;  // status line after "HTTP/1.1 "
    std::string body;    // for accepted requests; refusals have none and a fixed head
    // True compares the whole answer with refusal(), false just the status line and the body. The
    // 405 of "method 15" is marked false because that answer has an Allow line, which refusal()
    // lacks.
    bool refused;
};

TEST(Reader, LimitsAndRefusalsAtTheirBoundaries) {
    running_server srv;
    const std::string B400 = "400 Bad Request", B505 = "505 HTTP Version Not Supported";
    const std::string v10 = " HTTP/1.0\r\n\r\n";
    const limit_case cases[] = {
        {"method 15", "ABCDEFGHIJKLMNO /api/ping" + v10, "405 Method Not Allowed", "", false},
        {"method 16", "ABCDEFGHIJKLMNOP /api/ping" + v10, B400, "", true},
        {"target 2047", "GET /api/" + std::string(2042, 'x') + v10, "404 Not Found", "not found\n",
         false},
        {"target 2048", "GET /api/" + std::string(2043, 'x') + v10, B400, "", true},
        {"query 511", "GET /api/ping?" + std::string(511, 'q') + v10, "200 OK", "i am ok!", false},
        {"query 512", "GET /api/ping?" + std::string(512, 'q') + v10, B400, "", true},
        {"head 32768", padded_head(32768, true), "200 OK", "i am ok!", false},
        {"no blank line in 32768", padded_head(32768, false),
         "431 Request Header Fields Too Large", "", true},
        {"NUL byte", std::string(NUL_HEAD, sizeof NUL_HEAD - 1), B400, "", true},
        {"%00", "GET /api/pi%00ng" + v10, B400, "", true},
        {"%zz", "GET /api/%zzping" + v10, B400, "", true},
        {"lone %", "GET /api/ping%" + v10, "404 Not Found", "not found\n", false},
        {"HTTP/1.2", "GET /api/ping HTTP/1.2\r\n\r\n", B505, "", true},
        {"lower-case version", "GET /api/ping http/1.1\r\n\r\n", B505, "", true},
        {"three words", "GET /api/ping x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", B505, "", true},
        {"one space", "GET /api/ping\r\n\r\n", B400, "", true},
        {"empty line first", "\r\nGET /api/ping" + v10, B400, "", true},
        // What another reader of the same bytes could take for a different request.
        {"blank before a colon", "GET /api/ping HTTP/1.0\r\nContent-Length : 5\r\n\r\n", B400,
         "", true},
        {"tab before a colon", "GET /api/ping HTTP/1.0\r\nTransfer-Encoding\t: chunked\r\n\r\n",
         B400, "", true},
        {"folded line", "GET /api/ping HTTP/1.0\r\nX: a\r\n Content-Length: 5\r\n\r\n", B400, "",
         true},
        {"host with a blank", "GET /api/ping HTTP/1.1\r\nHost : evil.example\r\n\r\n", B400, "",
         true},
        {"HTTP/1.1 without Host", "GET /api/ping HTTP/1.1\r\n\r\n", B400, "", true},
        {"two Host lines", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
         B400, "", true},
        {"two lengths", "GET /api/ping HTTP/1.0\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
         B400, "", true},
        {"two codings", "GET /api/ping HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n", B400, "", true},
        {"HTTP/1.0 without Host", "GET /api/ping" + v10, "200 OK", "i am ok!", false},
        // Lines that end otherwise than in CR LF, and a line without a colon: one answer, a
        // refusal, never a second answer to the bytes another reader took for a body.
        {"lines ending in LF alone", "GET /api/ping HTTP/1.1\nHost: 127.0.0.1\n\n", B400, "",
         true},
        {"a bare LF before a length", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\n"
         "Content-Length: 41\r\n\r\nGET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         B400, "", true},
        {"a bare CR in a value", "GET /api/ping HTTP/1.0\r\nX-A: a\rb\r\n\r\n", B400, "", true},
        {"a line without a colon", "GET /api/ping HTTP/1.0\r\nTransfer-Encoding chunked\r\n\r\n",
         B400, "", true},
    };
    for (const limit_case& c : cases) {
        bool closed = false;
        std::string got = undate(exchange_to_close(srv.port, c.request, &closed));
        EXPECT_TRUE(closed) << c.label;
        if (c.refused) {
            EXPECT_EQ(refusal(c.status), got) << c.label;
        } else {
            EXPECT_EQ(0u, got.rfind("HTTP/1.1 " + c.status + "\r\n", 0)) << c.label << ": " << got;
            EXPECT_EQ(c.body, got.substr(got.find("\r\n\r\n") + 4)) << c.label;
        }
    }
}

TEST(Connection, KeepAliveForHttp11CloseAfterHttp10) {
    running_server srv;
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    http_resp r;
    ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ("keep-alive", r.header("Connection"));
    ASSERT_TRUE(send_str(fd, "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ("3.1.0.0", r.body);
    // The request before this one had no Connection line, so staying open is what HTTP/1.1 gets by
    // default, not something the client asked for.
    EXPECT_FALSE(peer_closed(fd, 300));
    // The keep-alive asked for here is not granted: the version alone decides, and the answer both
    // says close and is followed by one.
    ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(recv_response(fd, &r));
    EXPECT_EQ("close", r.header("Connection"));
    EXPECT_TRUE(peer_closed(fd, 5000));
    close(fd);
}

// A client that says close is answered so and its connection closed right after, whatever the
// letter case and whatever other tokens stand beside it; a token that merely contains the word
// keeps the connection.
TEST(Connection, ClientsCloseIsHonoured) {
    running_server srv;
    struct row {
        // Whole header lines with their line ends, not just a value, so that one row can send two
        // Connection lines.
        const char* lines;
        bool closes;
    };
    // The closing rows vary the letter case, the place in the list, a missing blank after the
    // comma, a trailing blank and a second line. The last two rows would fail a plain substring
    // search for "close".
    const row rows[] = {
        {"Connection: close\r\n", true},
        {"Connection: CLOSE\r\n", true},
        {"Connection: keep-alive, Close\r\n", true},
        {"Connection: Upgrade,close \r\n", true},
        {"Connection: keep-alive\r\nConnection: close\r\n", true},
        {"Connection: closed\r\n", false},
        {"Connection: x-close, keep-alive\r\n", false},
    };
    for (const row& w : rows) {
        // Each row needs a connection of its own, since most rows end theirs.
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        http_resp r;
        ASSERT_TRUE(send_str(fd, std::string("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                     w.lines + "\r\n"));
        ASSERT_TRUE(recv_response(fd, &r)) << w.lines;
        EXPECT_EQ("i am ok!", r.body) << w.lines;
        EXPECT_EQ(w.closes ? "close" : "keep-alive", r.header("Connection")) << w.lines;
        // A close that is due gets a long time to arrive, so a slow machine does not fail the row;
        // a connection that should stay open is watched only briefly, to keep the test short.
        EXPECT_EQ(w.closes, peer_closed(fd, w.closes ? 5000 : 200)) << w.lines;
        close(fd);
    }
}

// A NUL is refused only inside the head it belongs to: one in a body or in a later request
// leaves the request before it answered.
TEST(Connection, NulAfterTheHeadIsNotTheHeadsFault) {
    running_server srv;
    const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // The NUL is added as a one-character std::string, because a literal with a NUL inside would
    // be cut there when converted. The body is a, NUL, b: the 3 bytes announced.
    const std::string body_nul = ping + "Content-Length: 3\r\n\r\na" + std::string(1, '\0') + "b";
    bool closed = false;
    std::string got = exchange_to_close(srv.port, body_nul, &closed);
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(closed);
    // The first request is complete after its blank line; the NUL stands in the target of the
    // second one, in the same send.
    const std::string next_nul =
        ping + "\r\n" + "GET /api/ver" + std::string(1, '\0') + "sion HTTP/1.1\r\n\r\n";
    got = exchange_to_close(srv.port, next_nul, &closed);
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
    // Searching from 1 steps over the status line at position 0, so the hit is the second answer.
    size_t second = got.find("HTTP/1.1 ", 1);
    ASSERT_NE(std::string::npos, second) << got;
    // 25 is the length of the text up to and including the carriage return, which shows that the
    // reason phrase ends there.
    EXPECT_EQ(0u, got.compare(second, 25, "HTTP/1.1 400 Bad Request\r")) << got;
    EXPECT_TRUE(closed);
}

TEST(Connection, PipelinedRequestsInOneSendAnsweredInOrder) {
    running_server srv;
    bool closed = false;
    // The last request is HTTP/1.0, so the server closes after it and the exchange ends without
    // waiting for the idle limit.
    std::string got = exchange_to_close(srv.port,
                                        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                        "HEAD /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                        "GET /api/version HTTP/1.0\r\n\r\n",
                                        &closed);
    const std::string text = "Content-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n";
    // One comparison over the joined answers proves order and framing together. The HEAD answer
    // announces 7 bytes and sends none, so the third status line must follow its blank line
    // directly.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 8\r\n" + text +
                  "Connection: keep-alive\r\n\r\ni am ok!"
                  "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 7\r\n" + text +
                  "Connection: keep-alive\r\n\r\n"
                  "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 7\r\n" + text +
                  "Connection: close\r\n\r\n3.1.0.0",
              undate(got));
    EXPECT_TRUE(closed);
}

TEST(Connection, ClosesAfterTheThousandthRequest) {
    running_server srv;
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    // Counting starts at 1 so that i is the number of the request on this connection, and i ==
    // CONN_MAX_REQUESTS is the one whose answer must say close.
    for (int i = 1; i <= CONN_MAX_REQUESTS; ++i) {
        http_resp r;
        ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
        ASSERT_TRUE(recv_response(fd, &r)) << i;
        // The last answer says the connection ends, as it does.
        ASSERT_EQ(i < CONN_MAX_REQUESTS ? "keep-alive" : "close", r.header("Connection")) << i;
    }
    EXPECT_TRUE(peer_closed(fd, 5000));
    close(fd);
}

// The one test that waits for the idle limit: a head begun and never finished.
TEST(Connection, SilentClientEndsQuietlyAfterTheIdleLimit) {
    running_server srv;
    // The client's own time limit is set 15 seconds past the server's idle limit, so that the
    // server is the one to give up first.
    int fd = tcp_connect(srv.port, IDLE_MAX_MS + 15000);
    ASSERT_GE(fd, 0);
    // The blank line is left out on purpose: the server holds a head that could still be
    // completed, so neither an answer nor a refusal is due.
    ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    bool closed = false;
    std::string got = read_to_close(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ("", got);  // no response is due
}

// Bytes a request announces after its head are never taken for the next request: the answer
// closes the connection, whatever the announced body holds.
TEST(Connection, RequestThatAnnouncesABodyEndsItsConnection) {
    TempDir d;
    write_file(d / "a.txt", "file-a");
    write_file(d / "b.txt", "file-b");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    // A complete, valid request for the second file. If the server read on into the announced
    // bytes, it would answer with "file-b".
    const std::string smuggled = "GET /f/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct row { std::string request; int answers; };
    // The first row puts the extra request after a 5-byte body, the second makes it the body
    // itself by announcing its exact length, and the third hides it behind a finished chunked
    // body. The last announces 0 bytes, so a.txt, b.txt and the ping are answered, and the
    // HTTP/1.0 ping ends the connection.
    const row rows[] = {
        {"GET /f/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + smuggled, 1},
        {"GET /f/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled, 1},
        {"GET /f/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
             smuggled, 1},
        {"GET /f/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + smuggled +
             "GET /api/ping HTTP/1.0\r\n\r\n", 3},  // no body: the connection goes on
    };
    for (const row& w : rows) {
        bool closed = false;
        std::string got = exchange_to_close(srv.port, w.request, &closed);
        EXPECT_TRUE(closed) << w.request;
        int answers = 0;
        // Counts status lines. None of the bodies served here contains "HTTP/1.1 ", so each hit is
        // one answer.
        for (size_t p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1))
            ++answers;
        EXPECT_EQ(w.answers, answers) << w.request;
        EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << w.request;
        EXPECT_NE(std::string::npos, got.find("file-a")) << w.request;
        if (w.answers == 1) {
            EXPECT_EQ(std::string::npos, got.find("file-b")) << w.request;
            // Finding the close line directly before the blank line and the body shows that the
            // client is told of the close in the same answer that carries the file.
            EXPECT_NE(std::string::npos, got.find("Connection: close\r\n\r\nfile-a")) << w.request;
        }
    }
}
