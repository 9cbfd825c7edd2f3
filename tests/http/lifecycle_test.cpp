// lifecycle_test: start failures and restarts, the connection cap with its 503, a prompt stop
// with connections still busy, and the send time-out that ends a stalled peer's connection.
#include "http_util.h"
#include "budget.h"
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Waits (at most 10 s) until the bytes waiting on fd stop growing: the sender is then blocked.
static void wait_until_stalled(int fd) {
    int last = -1;
    for (int i = 0; i < 100; ++i) {
        usleep(100000);
        int now = 0;
        if (ioctl(fd, FIONREAD, &now) != 0) return;
        if (now > 0 && now == last) return;
        last = now;
    }
}

// A listening socket on 127.0.0.1 that holds a port the server cannot have.
static int hold_port(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr*)&a, &n) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

TEST(Start, FailuresLeaveTheServerStoppedAndRestartable) {
    ASSERT_EQ(0, tovls_config("port", "0"));
    ASSERT_EQ(0, tovls_start());
    EXPECT_EQ(-2, tovls_start());
    EXPECT_EQ(-2, tovls_last_code());
    EXPECT_STREQ("already running", tovls_last_error());
    EXPECT_EQ(1, tovls_is_running());
    tovls_stop();

    int taken = 0;
    int holder = hold_port(&taken);
    ASSERT_GE(holder, 0);
    const std::string taken_text = std::to_string(taken);
    struct fail_case {
        const char* bind_ip;
        const char* port;
        int code;
        std::string message;
    };
    const fail_case cases[] = {
        {"127.0.0.1", taken_text.c_str(), -3,
         "bind/listen 127.0.0.1:" + std::to_string(taken) + " failed (errno " +
             std::to_string(EADDRINUSE) + ")"},
        {"192.0.2.1", "0", -3,
         "bind/listen 192.0.2.1:0 failed (errno " + std::to_string(EADDRNOTAVAIL) + ")"},
    };
    for (const fail_case& c : cases) {
        ASSERT_EQ(0, tovls_config("bind_ip", c.bind_ip));
        ASSERT_EQ(0, tovls_config("port", c.port));
        EXPECT_EQ(c.code, tovls_start()) << c.bind_ip;
        EXPECT_EQ(c.code, tovls_last_code()) << c.bind_ip;
        EXPECT_EQ(c.message, tovls_last_error()) << c.bind_ip;
        EXPECT_EQ(0, tovls_is_running()) << c.bind_ip;
        EXPECT_EQ(0, tovls_port()) << c.bind_ip;
    }
    close(holder);

    // Nothing is left behind: the next start binds, serves and stops as usual.
    ASSERT_EQ(0, tovls_config("bind_ip", "127.0.0.1"));
    ASSERT_EQ(0, tovls_config("port", "0"));
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    EXPECT_EQ("i am ok!", http_get(tovls_port(), "/api/ping").body);
    tovls_stop();
    EXPECT_EQ(0, tovls_is_running());
}

TEST(Start, StopKeepsSettingsEmptiesRootsAndStartsAgain) {
    TempDir d;
    write_file(d / "a.txt", "abc");
    ASSERT_EQ(0, tovls_config("require_key", "1"));
    ASSERT_EQ(0, tovls_config("server_key", "k1"));
    ASSERT_EQ(0, tovls_config("port", "0"));
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(0, tovls_start()) << tovls_last_error();
        ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
        int port = tovls_port();
        EXPECT_GT(port, 0);
        EXPECT_EQ(401, http_get(port, "/m/a.txt").status) << run;
        EXPECT_EQ("abc", http_get(port, "/m/a.txt", "Authorization: Bearer k1\r\n").body) << run;
        tovls_stop();
        EXPECT_EQ(0, tovls_is_running());
        EXPECT_EQ(0, tovls_port());
        EXPECT_EQ(0, tovls_root_count());
        tovls_stop();  // a second stop changes nothing
    }
    ASSERT_EQ(0, tovls_config("require_key", "0"));
}

TEST(Start, StartsAndStopsFromTwoHostThreadsAtOnce) {
    ASSERT_EQ(0, tovls_config("port", "0"));
    std::atomic<bool> done{false};
    // The stopper keeps trying, so its stops meet starts at every step.
    std::thread stopper([&done] {
        for (long i = 0; i < 100000000 && !done.load(); ++i) {
            tovls_stop();
            tovls_port();
        }
    });
    int bad_results = 0;
    for (int i = 0; i < 10; ++i) {
        int rc = tovls_start();
        if (rc != 0 && rc != -2) ++bad_results;
        usleep(20000);
    }
    done = true;
    stopper.join();
    tovls_stop();
    EXPECT_EQ(0, bad_results);
    EXPECT_EQ(0, tovls_is_running());
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    EXPECT_EQ("i am ok!", http_get(tovls_port(), "/api/ping").body);
    tovls_stop();
}

// A start copies the settings it uses in one step: a host thread changing them meanwhile
// reaches that start or the next, and a running server keeps what it started with.
TEST(Start, SettingsChangedDuringStartsReachTheNextStart) {
    ASSERT_EQ(0, tovls_config("max_connections", "64"));
    ASSERT_EQ(0, tovls_config("port", "0"));  // a start before the writer's first turn too
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        const char* threads[] = {"1", "3"};
        const char* caps[] = {"64", "128"};
        for (long i = 0; i < 100000000 && !done.load(); ++i) {
            tovls_config("bind_ip", "127.0.0.1");
            tovls_config("port", "0");
            tovls_config("threads", threads[i % 2]);
            tovls_config("max_connections", caps[i % 2]);
        }
    });
    int failed_starts = 0;
    for (int run = 0; run < 10; ++run) {
        if (tovls_start() != 0) {
            ++failed_starts;
            continue;
        }
        int cap = srv_connection_cap();
        EXPECT_TRUE(cap == 64 || cap == 128) << cap;
        EXPECT_EQ("i am ok!", http_get(tovls_port(), "/api/ping").body) << run;
        tovls_stop();
    }
    done = true;
    writer.join();
    EXPECT_EQ(0, failed_starts);

    ASSERT_EQ(0, tovls_config("max_connections", "100"));
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    ASSERT_EQ(0, tovls_config("max_connections", "200"));
    EXPECT_EQ(100, srv_connection_cap());
    tovls_stop();
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
    ASSERT_EQ(0, tovls_config("threads", nullptr));
    ASSERT_EQ(0, tovls_config("port", nullptr));
}

// Past max_connections, with every connection mid-request, the next connection gets 503
// "busy" and the close; a connection that ends makes room for a new one.
TEST(Cap, ConnectionPastTheCapGets503AndRoomComesBack) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    ASSERT_EQ(0, tovls_config("max_connections", "8"));
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    EXPECT_EQ(8, srv_connection_cap());
    std::vector<int> held = stalled_downloads(srv.port, "/m/big.bin", 8);  // counted, and busy
    ASSERT_EQ(8u, held.size());
    bool closed = false;
    int extra = tcp_connect(srv.port);
    ASSERT_GE(extra, 0);
    std::string got = read_to_close(extra, &closed);
    close(extra);
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable\r\nSERVER: quenrith-tovls/" TOVLS_EXPECTED_VERSION
              "\r\nDATE: X\r\n"
              "Content-Length: 5\r\nContent-Type: text/plain\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\nbusy\n",
              undate(got));
    EXPECT_TRUE(closed);

    close(held.back());  // one ends: the next connection is served
    held.pop_back();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        http_resp v = http_get(srv.port, "/api/version");
        served = v.status == 200 && v.body == "3.1.0.0";
        if (!served) usleep(20000);  // until the loop has seen the close
    }
    EXPECT_TRUE(served);
    for (int fd : held) close(fd);
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
}

// At the cap the connection idle longest gives way to a new one: first those waiting between
// requests, then those that never sent a byte, in the order they went idle; a connection in
// the middle of a request is never the one closed.
TEST(Cap, IdleConnectionsGiveWayLongestIdleFirst) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    ASSERT_EQ(0, tovls_config("max_connections", "10"));
    running_server srv(1);  // one loop: one idle list, in a known order
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::vector<int> busy = stalled_downloads(srv.port, "/m/big.bin", 2), victims;
    ASSERT_EQ(2u, busy.size());
    http_resp r;
    for (int i = 0; i < 4; ++i) {  // keep-alive, between requests
        victims.push_back(tcp_connect(srv.port));
        ASSERT_TRUE(send_str(victims.back(), "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(victims.back(), &r)) << i;
    }
    for (int i = 0; i < 4; ++i) {  // connected, silent
        victims.push_back(tcp_connect(srv.port));
        ASSERT_GE(victims.back(), 0);
    }
    std::vector<int> fresh;
    for (size_t i = 0; i < victims.size(); ++i) {
        fresh.push_back(tcp_connect(srv.port));
        ASSERT_TRUE(send_str(fresh.back(), "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(fresh.back(), &r)) << i;
        EXPECT_EQ("i am ok!", r.body) << i;
        EXPECT_TRUE(peer_closed(victims[i], 5000)) << i;  // this one made the room
        if (i + 1 < victims.size()) {
            EXPECT_FALSE(peer_closed(victims[i + 1], 0)) << i;
        }
    }
    for (int fd : busy) {  // still mid-answer: their bytes keep coming
        char b[4096];
        EXPECT_GT(recv(fd, b, sizeof b, 0), 0);
    }
    for (int fd : busy) close(fd);
    for (int fd : victims) close(fd);
    for (int fd : fresh) close(fd);
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
}

// At the cap, with every loop holding idle connections and one loop holding all the longest
// idle, new busy connections still go one to each loop: a new connection goes where the
// fewest are busy, and gives up an idle one there.
TEST(Cap, NewBusyConnectionsSpreadOverTheLoops) {
    const int loops = 4, per_loop = 4;
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    ASSERT_EQ(0, tovls_config("max_connections", std::to_string(loops * per_loop).c_str()));
    running_server srv(loops);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto loads = [&] {
        std::vector<int> v;
        for (int i = 0, busy = 0; i < loops; ++i) v.push_back(srv_loop_counts(i, &busy));
        return v;
    };
    // Keep-alive connections that asked once, and the loop each went to (the one whose count
    // rose: each is counted there before its answer comes).
    std::vector<int> idle, where;
    http_resp r;
    for (int k = 0; k < loops * per_loop; ++k) {
        std::vector<int> before = loads();
        idle.push_back(tcp_connect(srv.port));
        ASSERT_TRUE(send_str(idle.back(), ping));
        ASSERT_TRUE(recv_response(idle.back(), &r)) << k;
        std::vector<int> after = loads();
        int at = -1;
        for (int i = 0; i < loops; ++i)
            if (after[i] == before[i] + 1) at = i;
        ASSERT_GE(at, 0) << k;
        where.push_back(at);
    }
    for (int i = 0; i < loops; ++i)
        ASSERT_GT(std::count(where.begin(), where.end(), i), 0) << "loop " << i << " holds none";
    // Every other loop's connections ask again: the first loop's are now the longest idle (by
    // a few milliseconds, the clock idle times are counted in).
    usleep(5000);
    for (size_t k = 0; k < idle.size(); ++k) {
        if (where[k] == where[0]) continue;
        ASSERT_TRUE(send_str(idle[k], ping));
        ASSERT_TRUE(recv_response(idle[k], &r)) << k;
    }
    std::vector<int> busy = stalled_downloads(srv.port, "/m/big.bin", loops);
    ASSERT_EQ((size_t)loops, busy.size());
    for (int i = 0; i < loops; ++i) {
        int n = -1;
        int had = (int)std::count(where.begin(), where.end(), i);
        EXPECT_EQ(had, srv_loop_counts(i, &n)) << "loop " << i;  // each gave up one
        EXPECT_EQ(1, n) << "loop " << i;
    }
    for (int fd : busy) close(fd);
    for (int fd : idle) close(fd);
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
}

// A refusal at the cap reads the request it was sent and closes once its answer has left: the
// client reads the 503 and an orderly end, never a reset.
TEST(Cap, RefusalsEndWithoutAReset) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    ASSERT_EQ(0, tovls_config("max_connections", "2"));
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::vector<int> busy = stalled_downloads(srv.port, "/m/big.bin", 2);
    ASSERT_EQ(2u, busy.size());
    int refused = 0, clean = 0;
    for (int i = 0; i < 20; ++i) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        usleep(20000);  // a reset, were one sent, is here before the answer is read
        bool closed = false;
        std::string got = read_to_close(fd, &closed);
        refused += got.find("HTTP/1.1 503 ") == 0 && got.find("\r\n\r\nbusy\n") != std::string::npos;
        // The server's end only, no reset: the connection waits for this side's close.
        struct tcp_info ti;
        socklen_t tn = sizeof ti;
        clean += closed && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tn) == 0 &&
                 ti.tcpi_state == TCP_CLOSE_WAIT;
        close(fd);
    }
    EXPECT_EQ(20, refused);
    EXPECT_EQ(20, clean);
    for (int fd : busy) close(fd);
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
}

TEST(Stop, PromptWithAnIdleClientAndADownloadInProgress) {
    TempDir d;
    sparse_file(d / "big.bin", 2LL << 30);
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int idle = tcp_connect(srv.port);
    ASSERT_GE(idle, 0);
    http_resp r;
    ASSERT_TRUE(send_str(idle, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(idle, &r));
    int down = tcp_connect(srv.port);
    ASSERT_GE(down, 0);
    ASSERT_TRUE(send_str(down, "GET /m/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(recv(down, buf, sizeof buf, 0), 0);  // the transfer runs; the client stops reading
    wait_until_stalled(down);                        // and the worker blocks in a send

    auto t0 = std::chrono::steady_clock::now();
    tovls_stop();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 5.0);  // liveness only: without the wake-ups this takes 30 to 60 s
    EXPECT_EQ(0, tovls_is_running());
    EXPECT_TRUE(peer_closed(idle, 5000));
    std::string rest;
    EXPECT_TRUE(ends(down, &rest));  // the end of what was queued, or a reset of it
    close(idle);
    close(down);
}

TEST(SendTimeout, WorkerGivesUpOnAPeerThatStopsReading) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    conn_set_send_timeout_ms(300);
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    int stalled = tcp_connect(srv.port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_str(stalled, "GET /m/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));  // and never reads
    // The one loop serves the next client while the first waits for room.
    int next = tcp_connect(srv.port, 20000);
    ASSERT_GE(next, 0);
    http_resp r;
    ASSERT_TRUE(send_str(next, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(recv_response(next, &r));
    EXPECT_EQ("i am ok!", r.body);
    close(next);
    close(stalled);
    conn_set_send_timeout_ms(SEND_TIMEOUT_MS_DEFAULT);
}

// With no descriptor left, a file or folder that exists answers 503 "busy" with Retry-After,
// never 404, which would make a client drop it; with descriptors back the same requests are
// served.
TEST(Descriptors, ShortageAnswersBusyNotNotFound) {
    TempDir d;
    write_file(d / "a.txt", "abc");
    make_dir(d / "sub");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const char* const targets[] = {"/m/a.txt", "/m/sub/", "/m/sub/?format=json",
                                   "/m/sub/?format=m3u"};
    std::vector<int> conns;
    http_resp r;
    for (size_t i = 0; i < sizeof targets / sizeof *targets; ++i) {  // accepted beforehand
        conns.push_back(tcp_connect(srv.port));
        ASSERT_TRUE(send_str(conns.back(), "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(conns.back(), &r));
    }
    struct rlimit was;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    std::vector<int> filler;
    {
        int probe = dup(0);  // the lowest free number: the limit goes a little above it
        ASSERT_GE(probe, 0);
        close(probe);
        struct rlimit tight = was;
        tight.rlim_cur = (rlim_t)probe + 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
        for (int fd = dup(0); fd >= 0 && filler.size() < 100000; fd = dup(0)) filler.push_back(fd);
    }
    std::vector<http_resp> short_of(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
        bool sent = send_str(conns[i], std::string("GET ") + targets[i] +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!sent || !recv_response(conns[i], &short_of[i])) short_of[i].status = -1;
    }
    for (int fd : filler) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
    for (size_t i = 0; i < conns.size(); ++i) {
        EXPECT_EQ(503, short_of[i].status) << targets[i];
        EXPECT_EQ("busy\n", short_of[i].body) << targets[i];
        EXPECT_EQ("1", short_of[i].header("Retry-After")) << targets[i];
        EXPECT_EQ("close", short_of[i].header("Connection")) << targets[i];
        EXPECT_TRUE(peer_closed(conns[i], 5000)) << targets[i];
        close(conns[i]);
        EXPECT_EQ(200, http_get(srv.port, targets[i]).status) << targets[i];
    }
}

// Listings in flight draw on one budget: past listing_memory_mib a new listing is told to come
// back (503 with Retry-After), and once the readers holding it are gone it is served again.
TEST(ListingBudget, StalledListingsPastTheBudgetGet503) {
    TempDir d;
    make_dir(d / "big");
    // Names that escape to several times their size: a page far larger than the send queue
    // the kernel grants a loopback connection, so a reader that stops holds its page open.
    const std::string amps(200, '&');
    for (int i = 0; i < 4000; ++i) write_file(d / ("big/" + amps + std::to_string(10000 + i)), "x");
    set_mtime(d / "big", 1000000000);
    ASSERT_EQ(0, tovls_config("listing_memory_mib", "2"));  // the names, and a few pages
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    std::vector<int> held;
    int served = 0, busy = 0;
    for (int i = 0; i < 16; ++i) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(send_str(fd, "GET /m/big/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        char b[2048];
        ssize_t k = recv(fd, b, sizeof b - 1, 0);  // the head at least; the page then stalls
        ASSERT_GT(k, 12) << i;
        b[k] = 0;
        const std::string got(b, (size_t)k);
        if (got.compare(0, 13, "HTTP/1.1 200 ") == 0) ++served;
        if (got.compare(0, 13, "HTTP/1.1 503 ") == 0) {
            ++busy;
            EXPECT_NE(std::string::npos, got.find("\r\nRetry-After: 1\r\n")) << got;
            EXPECT_NE(std::string::npos, got.find("\r\n\r\nbusy\n")) << got;
        }
        held.push_back(fd);
    }
    EXPECT_GE(served, 1);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(16, served + busy);
    for (int fd : held) close(fd);
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {  // until the loops have seen the closes
        again = http_get(srv.port, "/m/big/").status == 200;
        if (!again) usleep(20000);
    }
    EXPECT_TRUE(again);
    ASSERT_EQ(0, tovls_config("listing_memory_mib", nullptr));
}

namespace {

// A request sent on a fresh connection whose reader then stops: the answer's head, and for an
// answer other than 200 its whole body (a 200 is left stalled). fd is the connection.
http_resp stalled_answer(int port, const std::string& request, int* fd) {
    http_resp r;
    *fd = tcp_connect(port);
    if (*fd < 0) return r;
    int small = 4096;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!send_str(*fd, request)) return r;
    std::string got;
    char b[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        ssize_t k = recv(*fd, b, sizeof b, 0);
        if (k <= 0) return r;
        got.append(b, (size_t)k);
        end = got.find("\r\n\r\n");
    }
    r.head = got.substr(0, end + 4);
    r.body = got.substr(end + 4);
    r.status = atoi(r.head.c_str() + 9);
    if (r.status == 200) return r;
    const size_t want = (size_t)atoll(r.header("Content-Length").c_str());
    while (r.body.size() < want) {
        ssize_t k = recv(*fd, b, sizeof b, 0);
        if (k <= 0) break;
        r.body.append(b, (size_t)k);
    }
    return r;
}

// The budget's count back to nothing once the loops have seen the readers' closes.
bool budget_drains() {
    for (int i = 0; i < 500 && budget_held() != 0; ++i) usleep(10000);
    return budget_held() == 0;
}

}  // namespace

// Every answer made from a folder draws on the one budget while a reader holds it: stalled
// readers of the HTML listing, the JSON page, the M3U and a Browse (each asking four times in a
// row on its connection) each fill it, the ones past
// it get 503 busy with Retry-After (a Browse the fault 501 Action Failed), and once the readers
// are gone nothing is left counted and the answer comes again. A HEAD of the M3U announces the
// length its GET sends.
TEST(ListingBudget, StalledReadersOfEveryFormPastTheBudgetAreTurnedAway) {
    TempDir d;
    make_dir(d / "big");
    make_dir(d / "ctl");
    // Names that escape to several times their size, so a stalled reader holds its answer: '&'
    // for the page, the playlist and the Browse; control bytes for the JSON page of 500.
    const std::string amps(200, '&');
    for (int i = 0; i < 4000; ++i) write_file(d / ("big/" + amps + std::to_string(10000 + i) + ".mp4"), "x");
    const std::string ctl(240, '\x01');
    for (int i = 0; i < 500; ++i) write_file(d / ("ctl/" + ctl + std::to_string(10000 + i)), "x");
    set_mtime(d / "big", 1000000000);
    set_mtime(d / "ctl", 1000000000);
    ASSERT_EQ(0, tovls_config("listing_memory_mib", "2"));
    ASSERT_EQ(0, tovls_config("upnp", "1"));
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string browse =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse xmlns:u=\""
        "urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0/m/big</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0"
        "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>"
        "</u:Browse></s:Body></s:Envelope>";
    const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct form { const char* name; std::string request; bool fault; };
    const form forms[] = {
        {"html", "GET /m/big/" + get, false},
        {"json", "GET /m/ctl/?format=json" + get, false},
        {"m3u", "GET /m/big/?format=m3u" + get, false},
        {"browse", "POST /upnp/control/cds" + get + "Content-Type: text/xml\r\nContent-Length: " +
                       std::to_string(browse.size()) + "\r\n", true},
    };
    for (const form& f : forms) {
        const std::string request = f.request + "\r\n" + (f.fault ? browse : "");
        std::vector<int> held;
        int served = 0, refused = 0;
        for (int i = 0; i < 24; ++i) {
            int fd = -1;
            // The same request four times over: the kernel takes a few MB of a connection's
            // answers, so the ones after the first stay with the server.
            const long long before = budget_held();
            const http_resp r = stalled_answer(srv.port, request + request + request + request, &fd);
            held.push_back(fd);
            if (r.status == 200) {
                ++served;
                // Its next answers stay with the server: the next connection comes once they
                // hold their share (a busy machine may take a moment to make them).
                for (int w = 0; w < 200 && budget_held() <= before; ++w) usleep(10000);
            } else if (!f.fault) {
                EXPECT_EQ(503, r.status) << f.name << " " << r.head;
                EXPECT_EQ("1", r.header("Retry-After")) << f.name;
                EXPECT_EQ("busy\n", r.body) << f.name;
                ++refused;
            } else {
                EXPECT_EQ(500, r.status) << r.head;
                EXPECT_NE(std::string::npos, r.body.find("<errorCode>501</errorCode>")) << r.body;
                ++refused;
            }
        }
        EXPECT_GE(served, 1) << f.name;
        EXPECT_GE(refused, 1) << f.name;
        EXPECT_EQ(24, served + refused) << f.name;
        for (int fd : held) close(fd);
        EXPECT_TRUE(budget_drains()) << f.name << " " << budget_held();
        bool closed = false;
        const std::string again =
            exchange_to_close(srv.port, request.substr(0, request.find("\r\n\r\n")) +
                                            "\r\nConnection: close\r\n\r\n" +
                                            (f.fault ? browse : ""), &closed);
        EXPECT_EQ(0u, again.find("HTTP/1.1 200 ")) << f.name << " " << again.substr(0, 200);
    }
    const http_resp whole = http_get(srv.port, "/m/big/?format=m3u");
    const http_resp head = http_raw(srv.port, "HEAD /m/big/?format=m3u" + get + "Connection: close\r\n\r\n", true);
    EXPECT_EQ(200, head.status);
    EXPECT_GT(whole.body.size(), 3000000u);
    EXPECT_EQ(std::to_string(whole.body.size()), head.header("Content-Length"));
    EXPECT_TRUE(budget_drains()) << budget_held();
    ASSERT_EQ(0, tovls_config("upnp", "0"));
    ASSERT_EQ(0, tovls_config("listing_memory_mib", nullptr));
}
