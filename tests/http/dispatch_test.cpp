// dispatch_test: the key check (bearer header, parameter, cookie), the method rule, the API
// endpoints, the split of a path into root name and relative path with their limits, root
// names in any script.
#include "http_util.h"
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

static const std::string SRV = "SERVER: quenrith-tovls/" TOVLS_EXPECTED_VERSION "\r\nDATE: X\r\n";

struct auth_case {
    const char* method;
    std::string headers;
    int status;
};

TEST(Auth, BearerKeyDecidesEveryRequest) {
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    ASSERT_EQ(0, tovls_config("server_key", "Sesame-1"));
    running_server srv;
    const auth_case cases[] = {
        {"GET", "Authorization: Bearer Sesame-1\r\n", 200},
        {"GET", "authorization: bEARER Sesame-1\r\n", 200},
        {"GET", "Authorization: \t Bearer Sesame-1 \t\r\n", 200},
        {"GET", "Authorization: Bearer nope\r\nAuthorization: Bearer Sesame-1\r\n", 200},
        {"GET", "Authorization: Bearer Sesame-1\r\nAuthorization: Bearer nope\r\n", 401},
        {"GET", "Authorization: Bearer sesame-1\r\n", 401},
        {"GET", "Authorization: Bearer  Sesame-1\r\n", 401},
        {"GET", "Authorization: Bearer Sesame-12\r\n", 401},
        {"GET", "Authorization: Bearer Sesame-\r\n", 401},
        {"GET", "Authorization: Basic Sesame-1\r\n", 401},
        // Basic: any user name, the key as the password; the pair is base64.
        {"GET", "Authorization: Basic dHY6U2VzYW1lLTE=\r\n", 200},
        {"GET", "authorization: basic dHY6U2VzYW1lLTE=\r\n", 200},
        {"GET", "Authorization: Basic OlNlc2FtZS0x\r\n", 200},
        {"GET", "Authorization: Basic dHY6U2VzYW1lLTE\r\n", 200},
        {"GET", "Authorization: Basic U2VzYW1lLTE=\r\n", 401},
        {"GET", "Authorization: Basic dHY6c2VzYW1lLTE=\r\n", 401},
        {"GET", "Authorization: Basic U2VzYW1lLTE6dHY=\r\n", 401},
        {"GET", "Authorization: Basic dHY6U2VzYW1lLTF4\r\n", 401},
        {"GET", "Authorization: Basic dHY6U2VzYW1lLTE*\r\n", 401},
        {"GET", "Authorization: Basic dHY6U2VzYW1\r\n", 401},
        {"GET", "Authorization: Bearer\r\n", 401},
        {"GET", "Authorization : Bearer Sesame-1\r\n", 400},  // a blank before the colon
        {"GET", "", 401},
        {"PUT", "", 401},
        {"PUT", "Authorization: Bearer Sesame-1\r\n", 405},
    };
    for (const auth_case& c : cases) {
        http_resp r = http_raw(srv.port, std::string(c.method) + " /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                             c.headers + "\r\n");
        EXPECT_EQ(c.status, r.status) << c.method << " " << c.headers;
        if (c.status == 401) {
            EXPECT_EQ("unauthorized\n", r.body) << c.headers;
            EXPECT_EQ("Basic realm=\"tovls\", charset=\"UTF-8\"", r.header("WWW-Authenticate"));
        }
    }
    http_resp q = http_get(srv.port, "/api/ping?key=Sesame-1");
    EXPECT_EQ(200, q.status);  // as the parameter too: see KeyParameterAndCookie

    bool closed = false;
    EXPECT_EQ("HTTP/1.1 401 Unauthorized\r\n" + SRV +
                  "Content-Length: 13\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
                  "WWW-Authenticate: Basic realm=\"tovls\", charset=\"UTF-8\"\r\n"
                  "Connection: close\r\n\r\n",
              undate(exchange_to_close(srv.port, "HEAD /api/ping HTTP/1.0\r\n\r\n", &closed)));

    // Changes apply from the next request on; an empty key refuses everyone.
    ASSERT_EQ(0, tovls_config("server_key", ""));
    EXPECT_EQ(401, http_get(srv.port, "/api/ping", "Authorization: Bearer \r\n").status);
    ASSERT_EQ(0, tovls_config("require_key", "0"));
    EXPECT_EQ(200, http_get(srv.port, "/api/ping").status);
    EXPECT_EQ(200, http_get(srv.port, "/api/ping", "Authorization: Basic x\r\n").status);
}

// The key as the query parameter key and as the tovls_key cookie, each compared like the
// header: a right parameter sets the cookie that later requests carry instead; a wrong key in
// any form, alone, is refused.
TEST(Auth, KeyParameterAndCookie) {
    TempDir d;
    write_file(d / "a.txt", "A-text");
    make_dir(d / "Sub");
    const std::string key = "Ses ame;1&=%/\xc3\xa9+";
    const std::string enc = "Ses%20ame%3B1%26%3D%25%2F%C3%A9%2B";  // percent-encoded
    const std::string plus = "Ses+ame%3B1%26%3D%25%2F%C3%A9%2B";  // the space form-encoded
    const std::string cookie_line =
        "Set-Cookie: tovls_key=" + enc + "; HttpOnly; SameSite=Strict; Path=/\r\n"
        "Referrer-Policy: no-referrer\r\n";
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    ASSERT_EQ(0, tovls_config("server_key", key.c_str()));
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    struct row {
        std::string target, headers;
        int status;
        bool sets_cookie;
    };
    const row rows[] = {
        {"/m/a.txt", "Authorization: Bearer " + key + "\r\n", 200, false},
        {"/m/a.txt?key=" + enc, "", 200, true},
        {"/m/a.txt?key=" + plus, "", 200, true},
        {"/m/?format=json&key=" + enc, "", 200, true},
        {"/m/a.txt?key=" + enc, "Authorization: Bearer wrong\r\nCookie: tovls_key=wrong\r\n",
         200, true},
        {"/m/nothing?key=" + enc, "", 404, true},
        {"/m/a.txt", "Cookie: tovls_key=" + enc + "\r\n", 200, false},
        {"/m/a.txt", "Cookie: a=b; tovls_key=" + enc + "; c=d\r\n", 200, false},
        {"/m/a.txt", "Cookie: tovls_key=\"" + enc + "\"\r\n", 200, false},
        {"/m/a.txt", "Cookie: tovls_key=wrong; tovls_key=" + enc + "\r\n", 200, false},
        {"/m/a.txt", "Cookie: a=b\r\nCookie: tovls_key=" + enc + "\r\n", 200, false},
        {"/m/a.txt?key=wrong", "Cookie: tovls_key=" + enc + "\r\n", 200, false},
        // Wrong in each form, or not the form that counts.
        {"/m/a.txt?key=wrong", "", 401, false},
        {"/m/a.txt?key=", "", 401, false},
        {"/m/a.txt?key=" + enc + "%00", "", 401, false},
        {"/m/a.txt?key=" + enc + "x", "", 401, false},
        {"/m/a.txt?keys=" + enc, "", 401, false},
        {"/m/a.txt?key=" + std::string(400, 'k'), "", 401, false},
        {"/m/a.txt", "Cookie: tovls_key=wrong\r\n", 401, false},
        {"/m/a.txt", "Cookie: tovls_key=\r\n", 401, false},
        {"/m/a.txt", "Cookie: TOVLS_KEY=" + enc + "\r\n", 401, false},
        {"/m/a.txt", "Cookie: xtovls_key=" + enc + "\r\n", 401, false},
        {"/m/a.txt", "Cookie: tovls_key=" + plus + "\r\n", 401, false},  // '+' is no space here
        {"/m/a.txt", "Cookie: tovls_key=" + enc + "%00\r\n", 401, false},
        {"/m/a.txt", "Authorization: Bearer wrong\r\n", 401, false},
        {"/m/a.txt", "X-Key: " + enc + "\r\n", 401, false},
    };
    for (const row& w : rows) {
        const std::string label = w.target.substr(0, 60) + " " + w.headers;
        http_resp r = http_get(srv.port, w.target, w.headers);
        EXPECT_EQ(w.status, r.status) << label;
        EXPECT_EQ(w.sets_cookie ? "tovls_key=" + enc + "; HttpOnly; SameSite=Strict; Path=/" : "",
                  r.header("Set-Cookie")) << label;
        if (w.sets_cookie) {  // before Connection, after every other line
            EXPECT_NE(std::string::npos, r.head.find(cookie_line + "Connection: "))
                << label << r.head;
        }
        if (w.status == 401) {
            EXPECT_EQ("unauthorized\n", r.body) << label;
        }
    }

    // The key appears nowhere but in the cookie: not in pages, links, errors or other lines.
    for (const std::string& t : {"/m/?key=" + enc, "/m/?format=json&key=" + enc,
                                 "/m/Sub/?key=" + enc, "/m/nothing?key=" + enc,
                                 "/api/folders?key=" + enc, "/m/a.txt?key=" + enc}) {
        http_resp r = http_get(srv.port, t);
        std::string head = r.head;
        size_t at = head.find(cookie_line);
        ASSERT_NE(std::string::npos, at) << t;
        head.erase(at, cookie_line.size());
        for (const std::string& form : {key, enc, plus, std::string("Ses")}) {
            EXPECT_EQ(std::string::npos, r.body.find(form)) << t << ": " << form;
            EXPECT_EQ(std::string::npos, head.find(form)) << t << ": " << form;
        }
    }
    // A playlist is for players that keep no cookie: given the key as its parameter or by Basic,
    // every entry carries it; given it any other way, none does.
    write_file(d / "Sub/b c.mp3", "m");
    write_file(d / "Sub/d.mkv", "v");
    const std::string at = "http://127.0.0.1/m/Sub/";  // the host the request named
    EXPECT_EQ("#EXTM3U\n#EXTINF:-1,b c.mp3\n" + at + "b%20c.mp3?key=" + enc + "\n#EXTINF:-1,d.mkv\n" +
                  at + "d.mkv?key=" + enc + "\n",
              http_get(srv.port, "/m/Sub/?format=m3u&key=" + enc).body);
    EXPECT_EQ("#EXTM3U\n#EXTINF:-1,b c.mp3\n" + at + "b%20c.mp3\n#EXTINF:-1,d.mkv\n" + at + "d.mkv\n",
              http_get(srv.port, "/m/Sub/?format=m3u", "Cookie: tovls_key=" + enc + "\r\n").body);
    // Given by Basic, as a player given http://user:KEY@... sends it: every entry carries it too,
    // as the player carries no user and password over to them.
    const std::string pair = "dHY6U2VzIGFtZTsxJj0lL8OpKw==";  // "tv:" and the key, base64
    EXPECT_EQ("#EXTM3U\n#EXTINF:-1,b c.mp3\n" + at + "b%20c.mp3?key=" + enc + "\n#EXTINF:-1,d.mkv\n" +
                  at + "d.mkv?key=" + enc + "\n",
              http_get(srv.port, "/m/Sub/?format=m3u", "Authorization: Basic " + pair + "\r\n").body);
    ASSERT_EQ(0, tovls_config("require_key", "0"));
    ASSERT_EQ(0, tovls_config("server_key", ""));
    // With no key required a parameter is not compared, and no cookie is set.
    EXPECT_EQ("", http_get(srv.port, "/m/a.txt?key=" + enc).header("Set-Cookie"));
}

// Without the key a browser's navigation (its Accept names text/html) gets a page with a form
// that sends the key as the parameter to the same address, under a challenge of the server's
// own scheme (no browser shows a dialog for it); every other client the text under the Basic
// challenge. Both name the server as a quoted string.
TEST(Auth, KeyFormForBrowsersTextForTheRest) {
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    ASSERT_EQ(0, tovls_config("server_key", "Sesame-1"));
    ASSERT_EQ(0, tovls_config("server_name", "Den \"TV\" \\ 1\x01"));
    running_server srv;
    struct row { std::string accept; bool page; };
    const row rows[] = {
        {"", false},
        {"Accept: */*\r\n", false},
        {"Accept: application/json\r\n", false},
        {"Accept: text/htmlx\r\n", false},
        {"Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n", true},
        {"Accept: application/xml;q=0.9, TEXT/HTML\r\n", true},
        {"Accept: image/png\r\nAccept: text/html;q=0.5\r\n", true},
    };
    for (const row& w : rows) {
        http_resp r = http_get(srv.port, "/api/ping?format=json", w.accept);
        EXPECT_EQ(401, r.status) << w.accept;
        EXPECT_EQ(w.page ? "Key realm=\"Den \\\"TV\\\" \\\\ 1\""
                         : "Basic realm=\"Den \\\"TV\\\" \\\\ 1\", charset=\"UTF-8\"",
                  r.header("WWW-Authenticate")) << w.accept;
        if (w.page) {
            EXPECT_EQ("text/html; charset=utf-8", r.header("Content-Type")) << w.accept;
            EXPECT_NE(std::string::npos, r.body.find("<form method=\"get\" action=\"\">"));
            EXPECT_NE(std::string::npos, r.body.find("name=\"key\" type=\"password\""));
            EXPECT_EQ(std::string::npos, r.body.find("Sesame")) << "the page names the key";
        } else {
            EXPECT_EQ("unauthorized\n", r.body) << w.accept;
        }
    }
    ASSERT_EQ(0, tovls_config("server_name", ""));
    ASSERT_EQ(0, tovls_config("require_key", "0"));
}

// The longest key's cookie and the longest origin fit one file answer's head beside its range,
// type and tag lines.
TEST(Auth, LongestCookieAndOriginFitAFileHead) {
    TempDir d;
    write_file(d / "clip.rmvb", std::string(1000, 'c'));
    const std::string key(127, '%'), origin = "http://" + std::string(63, 'o') + "." +
                                              std::string(63, 'o') + "." + std::string(63, 'o') +
                                              "." + std::string(50, 'o') + ":65535";
    ASSERT_EQ(255u, origin.size());  // the longest cors_origin
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    ASSERT_EQ(0, tovls_config("server_key", key.c_str()));
    ASSERT_EQ(0, tovls_config("cors_origin", origin.c_str()));
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::string enc;
    for (int i = 0; i < 127; ++i) enc += "%25";
    http_resp r = http_get(srv.port, "/m/clip.rmvb?key=" + enc, "Range: bytes=900-999\r\n");
    EXPECT_EQ(206, r.status);
    EXPECT_EQ(std::string(100, 'c'), r.body);
    EXPECT_EQ("application/vnd.rn-realmedia", r.header("Content-Type"));
    EXPECT_EQ("tovls_key=" + enc + "; HttpOnly; SameSite=Strict; Path=/", r.header("Set-Cookie"));
    EXPECT_EQ(origin, r.header("Access-Control-Allow-Origin"));
    ASSERT_EQ(0, tovls_config("cors_origin", ""));
    ASSERT_EQ(0, tovls_config("require_key", "0"));
    ASSERT_EQ(0, tovls_config("server_key", ""));
}

struct dispatch_case {
    std::string line;  // request line without the version
    int status;
    std::string body;
};

TEST(Dispatch, MethodsApiAndPathsOnOneConnection) {
    TempDir d;
    write_file(d / "a.txt", "A-text");
    make_dir(d / "a");
    TempDir other;
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    ASSERT_EQ(0, tovls_add_root("z", other.path.c_str()));
    const std::string nf = "not found\n";
    const dispatch_case cases[] = {
        {"GET /api/PING", 200, "i am ok!"},
        {"GET /API/version?x=1", 200, "3.1.0.0"},
        {"GET /api/Folders", 200, "{\"m\":\"\",\"z\":\"\"}"},
        {"GET /api/ping/", 404, nf},
        {"GET /api/", 404, nf},
        {"GET /api/folders/x", 404, nf},
        {"GET /api", 404, nf},
        {"GET //", 404, nf},
        {"GET *", 404, nf},
        {"GET //m/a.txt", 404, nf},
        {"GET /M/a.txt", 404, nf},
        {"GET /m/a.txt", 200, "A-text"},
        {"GET /m/a.txt/", 200, "A-text"},
        {"GET /m/%61.txt", 200, "A-text"},
        {"GET /m/a+txt", 404, nf},
        {"GET /m/../m/a.txt", 404, nf},
        {"GET /m/a/./", 404, nf},
        {"GET /m/" + std::string(1899, 'r'), 404, nf},
        {"GET /m/" + std::string(1900, 'r'), 400, "bad request\n"},
        {"GET /m/" + std::string(1898, 'r') + "/", 404, nf},
        {"POST /m/a.txt", 405, ""},
        {"get /api/ping", 405, ""},
        {"OPTIONS *", 405, ""},
        {" /api/ping", 405, ""},
    };
    int fd = tcp_connect(srv.port);
    ASSERT_GE(fd, 0);
    for (const dispatch_case& c : cases) {
        const std::string label = c.line.substr(0, 40);
        http_resp r;
        ASSERT_TRUE(send_str(fd, c.line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << label;
        ASSERT_TRUE(recv_response(fd, &r)) << label;
        EXPECT_EQ(c.status, r.status) << label;
        EXPECT_EQ(c.body, r.body) << label;
        EXPECT_EQ("keep-alive", r.header("Connection")) << label;
        if (c.status == 405) {
            EXPECT_EQ("GET, HEAD", r.header("Allow")) << label;
            EXPECT_EQ("", r.header("Content-Type")) << label;
        }
    }
    close(fd);
    tovls_stop();
    EXPECT_EQ(0, tovls_start());
    EXPECT_EQ("{}", http_get(tovls_port(), "/api/folders").body);  // a stop empties the registry
}

// A root name past any root's length and one just under the limit both answer 404 on a
// connection that stays open; the answer is decided without a socket.
TEST(Dispatch, LongRootNamesAnswerNotFound) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    struct timeval tv = {5, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (size_t n : {159u, 160u}) {
        std::string head = "GET /" + std::string(n, 'r') + "/x HTTP/1.1\r\nHost: 127.0.0.1";
        http_req rq;
        int bad = 0;
        ASSERT_EQ(1, parse_head(&head[0], head.size(), &rq, &bad));
        answer a;
        dispatch(&rq, &a, nullptr);
        EXPECT_EQ(ANSWER_DONE, write_whole(sv[0], &a));
        EXPECT_EQ(1, a.keep);
        answer_free(&a);
        req_free(&rq);
        http_resp r;
        ASSERT_TRUE(recv_response(sv[1], &r));
        EXPECT_EQ(404, r.status) << n;
        EXPECT_EQ("not found\n", r.body) << n;
    }
    close(sv[0]);
    close(sv[1]);
}

// A page whose name an attacker points at this address reaches the server with that name as
// its Host: only addresses, localhost and the names the host allowed are served.
TEST(HostCheck, AddressesLocalhostAndAllowedNamesOnly) {
    TempDir d;
    write_file(d / "a.txt", "A-text");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    struct row { const char* host; int status; };
    const row rows[] = {
        {"127.0.0.1", 200},        {"127.0.0.1:3321", 200},    {"192.168.1.20:80", 200},
        {"localhost", 200},        {"LocalHost:8080", 200},    {"[::1]", 200},
        {"[::1]:8080", 200},       {"[fe80::1%25eth0]", 403},  {"evil.example", 403},
        {"evil.example:80", 403},  {"127.0.0.1.evil.example", 403},
        {"localhost.evil.example", 403}, {"1.2.3", 403},      {"1.2.3.256", 403},
        {"", 403},                 {"127.0.0.1:", 403},       {"127.0.0.1:80x", 403},
        {"[evil.example]", 403},   {"media.lan", 403},
        // Leading zeros: no browser sends them, and other readers take them as octal.
        {"127.000.000.001", 403},  {"010.0.0.1:80", 403},
    };
    for (const row& w : rows) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        http_resp r;
        ASSERT_TRUE(send_str(fd, std::string("GET /m/a.txt HTTP/1.1\r\nHost: ") + w.host +
                                     "\r\n\r\n"));
        ASSERT_TRUE(recv_response(fd, &r)) << w.host;
        EXPECT_EQ(w.status, r.status) << w.host;
        EXPECT_EQ(w.status == 403 ? "forbidden host\n" : "A-text", r.body) << w.host;
        EXPECT_EQ(w.status == 403 ? "close" : "keep-alive", r.header("Connection")) << w.host;
        if (w.status == 403) {
            EXPECT_TRUE(peer_closed(fd, 5000)) << w.host;  // and it ends
        }
        close(fd);
    }
    // Without a Host, as an HTTP/1.0 client sends, the request is served as before.
    EXPECT_EQ(200, http_raw(srv.port, "GET /m/a.txt HTTP/1.0\r\n\r\n").status);

    ASSERT_EQ(0, tovls_config("allowed_hosts", "media.lan, nas.home"));
    for (const char* h : {"media.lan", "MEDIA.LAN:8080", "nas.home"})
        EXPECT_EQ(200, http_raw(srv.port, std::string("GET /m/a.txt HTTP/1.1\r\nHost: ") + h +
                                              "\r\n\r\n").status) << h;
    for (const char* h : {"media.lan.evil", "lan", "nas"})
        EXPECT_EQ(403, http_raw(srv.port, std::string("GET /m/a.txt HTTP/1.1\r\nHost: ") + h +
                                              "\r\n\r\n").status) << h;
    ASSERT_EQ(0, tovls_config("allowed_hosts", ""));
    EXPECT_EQ(403, http_raw(srv.port, "GET /m/a.txt HTTP/1.1\r\nHost: media.lan\r\n\r\n").status);
}

// "/" lists the roots: a folder root by /NAME/, a file root by the one name it serves, that name
// percent-encoded and escaped as a listing's are; every link answers, and the key rule holds.
TEST(RootsPage, LinksToEveryRootUnderTheKeyRule) {
    TempDir d;
    make_dir(d / "films");
    write_file(d / "films/a.txt", "A");
    const std::string odd = "it's \"one\" & <two> #1 100%.mp3";
    write_file(d / odd, "song");
    running_server srv;
    // No roots yet: the page's head (styled as the listings are, light and dark, a row of 44 px
    // for each root) and its tail.
    const std::string tail = "  </ul>\n</body>\n</html>\n";
    const std::string empty = http_get(srv.port, "/").body;
    ASSERT_GT(empty.size(), tail.size());
    ASSERT_EQ(tail, empty.substr(empty.size() - tail.size()));
    const std::string head = empty.substr(0, empty.size() - tail.size());
    for (const char* want : {"<title>Index of /</title>", "<meta name=\"color-scheme\" content=\"light dark\">",
                             "@media (prefers-color-scheme: dark)", "min-height: 44px",
                             "<h1>Index of /</h1>\n  <ul id=\"roots\">\n"})
        EXPECT_NE(std::string::npos, head.find(want)) << want;

    ASSERT_EQ(0, tovls_add_root("Movies", (d / "films").c_str()));
    ASSERT_EQ(0, tovls_add_root("song.v-1_x", (d / odd).c_str()));
    const std::string page =
        head +
        "    <li class=\"directory\"><a href=\"/Movies/\">Movies/</a> <span class=\"kind\">folder</span>"
        "</li>\n"
        "    <li class=\"file\"><a href=\"/song.v-1_x/"
        "it%27s%20%22one%22%20%26%20%3Ctwo%3E%20%231%20100%25.mp3\">song.v-1_x</a> <span "
        "class=\"kind\">file</span></li>\n" +
        tail;
    bool closed = false;
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: " + std::to_string(page.size()) +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'\r\n"
                  "Connection: close\r\n\r\n" + page,
              undate(exchange_to_close(srv.port, "GET /?format=json HTTP/1.0\r\n\r\n", &closed)));
    http_resp h = http_raw(srv.port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(200, h.status);
    EXPECT_EQ(std::to_string(page.size()), h.header("Content-Length"));
    EXPECT_EQ("", h.body);
    http_resp folder = http_get(srv.port, "/Movies/");
    EXPECT_EQ(200, folder.status);
    EXPECT_NE(std::string::npos, folder.body.find("<title>Index of /Movies</title>"));
    EXPECT_EQ("song", http_get(srv.port, "/song.v-1_x/it%27s%20%22one%22%20%26%20%3Ctwo%3E%20"
                                         "%231%20100%25.mp3").body);

    ASSERT_EQ(0, tovls_config("server_key", "Sesame-1"));
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    http_resp refused = http_get(srv.port, "/");
    EXPECT_EQ(401, refused.status);
    EXPECT_EQ("unauthorized\n", refused.body);
    EXPECT_EQ(page, http_get(srv.port, "/", "Authorization: Bearer Sesame-1\r\n").body);
    ASSERT_EQ(0, tovls_config("require_key", "0"));
}

static std::string canon_path(const std::string& p) {
    char* c = realpath(p.c_str(), nullptr);
    std::string out = c ? c : "";
    free(c);
    return out;
}

// Roots named in any script: "/" links to each by its name percent-encoded and shows it
// escaped, /api/folders and the roots' JSON write it exactly, a request reaches it by the
// encoded name in either hex case or by its raw bytes, and only by those bytes (no folding or
// normalisation); the page at the address without the slash bases its links on the encoded
// name, and the playlist there leads its entries with it.
TEST(RootNames, AnyScriptInLinksPagesAndJson) {
    TempDir d;
    for (const char* f : {"kana", "cyr", "emoji", "odd"}) {
        make_dir(d / f);
        write_file(d / f + "/a b.mp3", std::string("song of ") + f);
    }
    running_server srv;
    struct root_row { std::string name, dir, enc, shown; };
    const root_row roots[] = {
        {"\xe3\x83\xa1\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2", "kana",  // メディア
         "%E3%83%A1%E3%83%87%E3%82%A3%E3%82%A2", "\xe3\x83\xa1\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2"},
        {"\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc\xd1\x8b \xd0\xb8 \xd1\x81\xd0\xb5\xd1\x80"
         "\xd0\xb8\xd0\xb0\xd0\xbb\xd1\x8b", "cyr",  // Фильмы и сериалы
         "%D0%A4%D0%B8%D0%BB%D1%8C%D0%BC%D1%8B%20%D0%B8%20%D1%81%D0%B5%D1%80%D0%B8%D0%B0%D0%BB%D1%8B",
         "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc\xd1\x8b \xd0\xb8 \xd1\x81\xd0\xb5\xd1\x80"
         "\xd0\xb8\xd0\xb0\xd0\xbb\xd1\x8b"},
        {"Clips \xf0\x9f\x8e\xac", "emoji", "Clips%20%F0%9F%8E%AC", "Clips \xf0\x9f\x8e\xac"},
        {"it's \"q\" & <b> 100%?#", "odd", "it%27s%20%22q%22%20%26%20%3Cb%3E%20100%25%3F%23",
         "it&#x27;s &quot;q&quot; &amp; &lt;b&gt; 100%?#"},
    };
    std::string items, folders = "{", json = "[";
    for (const root_row& r : roots) {
        ASSERT_EQ(0, tovls_add_root(r.name.c_str(), (d / r.dir).c_str())) << tovls_last_error();
        items += "    <li class=\"directory\"><a href=\"/" + r.enc + "/\">" + r.shown +
                 "/</a> <span class=\"kind\">folder</span></li>\n";
        std::string js;  // the name as a JSON string holds it
        for (char c : r.name) js += c == '"' ? std::string("\\\"") : std::string(1, c);
        folders += (folders.size() > 1 ? "," : "") + ("\"" + js + "\":\"\"");
        json += (json.size() > 1 ? "," : "") + ("{\"name\":\"" + js + "\",\"path\":\"" +
                                                canon_path(d / r.dir) + "\",\"kind\":\"folder\"}");
    }
    const std::string page = http_get(srv.port, "/").body;
    EXPECT_NE(std::string::npos, page.find("<ul id=\"roots\">\n" + items + "  </ul>")) << page;
    EXPECT_EQ(folders + "}", http_get(srv.port, "/api/folders").body);
    EXPECT_EQ(json + "]", std::string(tovls_roots_json()));

    for (const root_row& r : roots) {
        http_resp top = http_get(srv.port, "/" + r.enc + "/");
        EXPECT_EQ(200, top.status) << r.dir;
        EXPECT_NE(std::string::npos, top.body.find("<title>Index of /" + r.shown + "</title>"))
            << top.body;
        EXPECT_NE(std::string::npos, top.body.find("href=\"./a%20b.mp3\"")) << r.dir;
        EXPECT_EQ("song of " + r.dir, http_get(srv.port, "/" + r.enc + "/a%20b.mp3").body);
        http_resp bare = http_get(srv.port, "/" + r.enc);
        EXPECT_NE(std::string::npos, bare.body.find("<base href=\"/" + r.enc + "/\">")) << r.dir;
        EXPECT_EQ("#EXTM3U\n#EXTINF:-1,a b.mp3\nhttp://127.0.0.1/" + r.enc + "/a%20b.mp3\n",
                  http_get(srv.port, "/" + r.enc + "?format=m3u").body);
    }
    // The same bytes however they are written; other bytes are another name.
    const std::string kana = roots[0].name;
    EXPECT_EQ(200, http_get(srv.port, "/%e3%83%a1%e3%83%87%e3%82%a3%e3%82%a2/a%20b.mp3").status);
    EXPECT_EQ(200, http_get(srv.port, "/" + kana + "/a%20b.mp3").status);  // raw UTF-8 bytes
    EXPECT_EQ(404, http_get(srv.port, "/%E3%83%A1%E3%83%87%E3%82%A3/a%20b.mp3").status);
    EXPECT_EQ(404, http_get(srv.port, "/clips%20%F0%9F%8E%AC/a%20b.mp3").status);  // case kept
    EXPECT_EQ(404, http_get(srv.port, "/%E3%83%A1%E3%83%86%E3%82%99%E3%82%A3%E3%82%A2/").status);
}
