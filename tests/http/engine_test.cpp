// engine_test: the connection loops under what a blocking worker could not take: one loop beside
// idle, silent, trickling and stalled connections; a trickled head's deadline; ten thousand
// connections open at once and a stop among them; signals delivered to every thread while
// files and keep-alive requests flow; a long pipeline closed without losing an answer; and
// files sent by read and send where the kernel does not send them itself.
#include "load_util.h"
#include "bounds.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// With one loop, a fresh client is answered at once while the loop owns 100 idle keep-alive
// connections, 100 that never sent a byte, 100 whose heads trickle in and 10 downloads whose
// readers stopped; then every one of them that asks is answered too.
TEST(Engine, OneLoopAnswersAtOnceBesideIdleSilentTricklingAndStalledConnections) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> idle, silent, trickling, stalled;
    http_resp r;
    for (int i = 0; i < 100; ++i) {
        int fd = tcp_connect(srv.port, 20000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, ping));
        ASSERT_TRUE(recv_response(fd, &r));
        idle.push_back(fd);
        silent.push_back(tcp_connect(srv.port, 20000));
        ASSERT_GE(silent.back(), 0);
        trickling.push_back(tcp_connect(srv.port, 20000));
        ASSERT_GE(trickling.back(), 0);
    }
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(narrow_connect(srv.port, 10000, 16384));
        ASSERT_GE(stalled.back(), 0);
        ASSERT_TRUE(send_str(stalled.back(), "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // One byte of the head to each trickling connection every 20 ms: a head takes over half a
    // second, well inside the head limit.
    std::atomic<bool> trickle_ok{true};
    std::thread trickle([&] {
        for (char c : ping) {
            for (int fd : trickling)
                if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) trickle_ok = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int fresh = tcp_connect(srv.port, 3000);  // a blocked loop would leave this unanswered
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(send_str(fresh, ping));
    EXPECT_TRUE(recv_response(fresh, &r));
    EXPECT_EQ("i am ok!", r.body);
    close(fresh);
    trickle.join();
    EXPECT_TRUE(trickle_ok.load());
    for (int fd : idle) ASSERT_TRUE(send_str(fd, ping));
    int answered = 0;
    for (int fd : idle) answered += recv_response(fd, &r) && r.body == "i am ok!";
    for (int fd : trickling) answered += recv_response(fd, &r) && r.body == "i am ok!";
    EXPECT_EQ(200, answered);
    for (int fd : silent) ASSERT_TRUE(send_str(fd, ping));
    answered = 0;
    for (int fd : silent) answered += recv_response(fd, &r) && r.body == "i am ok!";
    EXPECT_EQ(100, answered);
    for (auto* v : {&idle, &silent, &trickling, &stalled})
        for (int fd : *v) close(fd);
}

// A head is due in full within the limit of its first byte, however slowly it comes: one byte
// every 100 ms does not keep it alive.
TEST(Engine, TrickledHeadIsDroppedAtItsDeadline) {
    hook_scope quick(conn_set_idle_ms, 600);
    running_server srv(1);
    int fd = tcp_connect(srv.port, 5000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    int sent = 0;
    bool closed = false;
    for (; sent < 50 && !closed; ++sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = peer_closed(fd, 0) || send(fd, "a", 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(sent, 3);   // not at once
    EXPECT_LE(sent, 30);  // and not kept alive by the trickle
    std::string rest;
    char buf[256];
    ssize_t k;
    while ((k = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) rest.append(buf, (size_t)k);
    EXPECT_EQ("", rest);  // no answer is due to half a head
    close(fd);
}

namespace {

// Descriptors this process may open: the soft limit raised to the hard one, and both to 65536
// where the process may raise the hard one (as root).
long raise_fd_limit(void) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 65536) {
        struct rlimit more = {65536, 65536};
        if (setrlimit(RLIMIT_NOFILE, &more) == 0) r = more;
    }
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur == RLIM_INFINITY ? 1L << 30 : (long)r.rlim_cur;
}

bool put_int(int fd, int v) { return write(fd, &v, sizeof v) == (ssize_t)sizeof v; }
bool get_int(int fd, int* v) { return read(fd, v, sizeof *v) == (ssize_t)sizeof *v; }

// The client side of many connections, in a process of its own so each side has its own
// descriptor limit. Told a port on ctl, it opens n connections and says how many it holds;
// asks one in fifty for a ping and says how many were answered; then, told to, waits for the
// server to close every one and says how many ended. Plain system calls only: it is a fork of
// a process with threads.
[[noreturn]] void hold_connections(int ctl, int n, int* fds) {
    raise_fd_limit();
    int port = 0, held = 0, answered = 0, ended = 0, go = 0;
    if (!get_int(ctl, &port)) _exit(1);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (; held < n; ++held) {
        fds[held] = socket(AF_INET, SOCK_STREAM, 0);
        if (fds[held] < 0 || connect(fds[held], (sockaddr*)&a, sizeof a) != 0) break;
    }
    put_int(ctl, held);
    static const char ping[] = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < held; i += n / 50 > 0 ? n / 50 : 1) {
        char buf[512];
        size_t got = 0;
        if (write(fds[i], ping, sizeof ping - 1) != (ssize_t)sizeof ping - 1) continue;
        for (int k = 0; k < 100 && got < sizeof buf - 1; ++k) {  // the answer ends with its body
            struct pollfd p = {fds[i], POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t r = read(fds[i], buf + got, sizeof buf - 1 - got);
            if (r <= 0) break;
            got += (size_t)r;
            if (got >= 8 && memcmp(buf + got - 8, "i am ok!", 8) == 0) {
                ++answered;
                break;
            }
        }
    }
    put_int(ctl, answered);
    if (!get_int(ctl, &go)) _exit(1);
    for (int i = 0; i < held; ++i) {  // the end, or a reset where bytes were unread
        char c;
        struct pollfd p = {fds[i], POLLIN, 0};
        ended += poll(&p, 1, 2000) == 1 && read(fds[i], &c, 1) <= 0;
        close(fds[i]);
    }
    put_int(ctl, ended);
    _exit(0);
}

}  // namespace

// Ten thousand connections at once, held by a child process: all kept, any of them answered,
// and a stop among them and ten downloads in flight returns promptly, closes every socket and
// leaves no descriptor behind.
TEST(Engine, TenThousandConnectionsHeldAndAStopAmongThem) {
    // The server budgets two descriptors a connection (its socket and a file) beside each of
    // its four loops' open files: as many as fit beside the test's own, up to ten thousand.
    const long limit = raise_fd_limit();
    const long fit = (limit - FD_MARGIN - 4 * LOOP_FILES) / FD_PER_CONNECTION - 200;
    const int n = (int)std::min<long>(env_count("TOVLS_ENGINE_CONNECTIONS", 10000), fit);
    if (n < 5000) GTEST_SKIP() << "descriptor limit " << limit << " holds too few connections";
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    int ctl[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl));
    std::vector<int> fds((size_t)n);
    pid_t child = fork();  // before the server's threads exist
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ctl[0]);
        hold_connections(ctl[1], n, fds.data());
    }
    close(ctl[1]);
    resource_mark mark;
    ASSERT_EQ(0, tovls_config("max_connections", std::to_string(n + 100).c_str()));
    {
        running_server srv(4);
        ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
        int held = 0, answered = 0, ended = 0;
        ASSERT_TRUE(put_int(ctl[0], srv.port));
        ASSERT_TRUE(get_int(ctl[0], &held));
        EXPECT_EQ(n, held);
        ASSERT_TRUE(get_int(ctl[0], &answered));
        EXPECT_EQ((held + n / 50 - 1) / (n / 50), answered);
        EXPECT_EQ("i am ok!", http_get(srv.port, "/api/ping").body);
        std::vector<int> downloads;
        for (int i = 0; i < 10; ++i) {
            downloads.push_back(narrow_connect(srv.port, 10000, 16384));
            ASSERT_GE(downloads.back(), 0);
            ASSERT_TRUE(send_str(downloads.back(), "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            char b[4096];
            ASSERT_GT(recv(downloads.back(), b, sizeof b, 0), 0);  // in flight
        }
        auto t0 = std::chrono::steady_clock::now();
        tovls_stop();
        const double secs = seconds_since(t0);
        RecordProperty("stop_ms", (int)(secs * 1000));
        printf("stop with %d connections open: %.0f ms\n", held + 10, secs * 1000);
        EXPECT_LT(secs, 5.0);  // liveness; the benchmark measures it
        EXPECT_EQ(0, tovls_is_running());
        ASSERT_TRUE(put_int(ctl[0], 1));
        ASSERT_TRUE(get_int(ctl[0], &ended));
        EXPECT_EQ(held, ended);  // every socket closed by the stop
        for (int fd : downloads) {  // the end of what was queued, or a reset of it
            std::string rest;
            EXPECT_TRUE(ends(fd, &rest));
            close(fd);
        }
    }
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    mark.expect_back("after the stop with every connection closed");
    close(ctl[0]);
    {
        running_server again(2);  // and the server starts again as before
        EXPECT_EQ("i am ok!", http_get(again.port, "/api/ping").body);
    }
    ASSERT_EQ(0, tovls_config("max_connections", nullptr));
}

namespace {

std::atomic<long> g_usr1{0};
void on_usr1(int) { g_usr1.fetch_add(1); }

// Sends SIGUSR1 to every thread of the process, ten times a second, while it lives: what a
// host's crash reporter or stack dumper does.
struct signal_storm {
    struct sigaction old;
    std::atomic<bool> stop{false};
    std::thread t;
    signal_storm() {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &old);
        t = std::thread([this] {
            block_usr1();
            for (int round = 0; round < 600 && !stop; ++round) {
                for (long tid : tasks()) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~signal_storm() {
        stop = true;
        t.join();
        sigaction(SIGUSR1, &old, nullptr);
    }
    signal_storm(const signal_storm&) = delete;
    signal_storm& operator=(const signal_storm&) = delete;
    static std::vector<long> tasks() {
        std::vector<long> out;
        DIR* dir = opendir("/proc/self/task");
        if (!dir) return out;
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') out.push_back(atol(e->d_name));
        closedir(dir);
        return out;
    }
    // The test's own clients keep the signal pending: their blocking calls with time-outs are
    // not what is tested. The server's threads, started from the test's main thread, take it.
    static void block_usr1() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
};

}  // namespace

// Signals delivered to the server's threads at 10 Hz change nothing a client sees: every
// download, whole or ranged and read slowly, arrives byte for byte, and every keep-alive
// request on its one connection is answered.
TEST(Engine, SignalsToEveryThreadChangeNothingAClientSees) {
    TempDir d;
    const std::string big = pattern_bytes(6 << 20);
    write_file(d / "big.bin", big);
    write_file(d / "small.txt", "small body\n");
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    std::atomic<int> wrong{0}, done{0};
    {
        signal_storm storm;
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&, c] {
                signal_storm::block_usr1();
                for (int k = 0; k < 4; ++k) {
                    int fd = narrow_connect(srv.port, 10000, 16384);
                    if (fd < 0) { wrong.fetch_add(1); return; }
                    const size_t first = (size_t)(c * 1000003 + k * 77777) % big.size();
                    std::string req = "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                    if (k % 2) req += "Range: bytes=" + std::to_string(first) + "-\r\n";
                    http_resp r;
                    bool ok = send_str(fd, req + "\r\n") && recv_response(fd, &r);
                    const std::string want = k % 2 ? big.substr(first) : big;
                    if (!ok || r.body != want) wrong.fetch_add(1);
                    else done.fetch_add(1);
                    close(fd);
                }
            });
        }
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&] {
                signal_storm::block_usr1();
                int fd = tcp_connect(srv.port, 10000);
                for (int k = 0; k < 300 && fd >= 0; ++k) {
                    http_resp r;
                    bool ok = send_str(fd, "GET /f/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                              recv_response(fd, &r);
                    if (!ok || r.body != "small body\n") { wrong.fetch_add(1); break; }
                    done.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (fd < 0) wrong.fetch_add(1);
                close(fd);
            });
        }
        for (std::thread& t : clients) t.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(3 * 4 + 2 * 300, done.load());
    EXPECT_GT(g_usr1.load(), 10);  // the signals did arrive
}

// 3000 requests sent in one go: the connection answers 1000, then closes without a reset, so
// every answer it sent arrives; the bytes it never read are drained first.
TEST(Engine, ThreeThousandPipelinedRequestsGetTheirThousandAnswersAndACleanClose) {
    running_server srv(2);
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int round = 0; round < 5; ++round) {
        int fd = tcp_connect(srv.port, 10000);
        ASSERT_GE(fd, 0);
        std::thread sender([&] { send_str(fd, many); });  // fails once the server stops reading
        std::string got;
        char buf[65536];
        bool clean = false;
        for (int i = 0; i < 100000; ++i) {
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k == 0) { clean = true; break; }
            if (k < 0) break;
            got.append(buf, (size_t)k);
        }
        sender.join();
        close(fd);
        size_t answers = count_of(got, "HTTP/1.1 200 OK\r\n");
        EXPECT_TRUE(clean) << round;
        EXPECT_EQ(1000u, answers) << round;
        EXPECT_EQ(0u, got.compare(got.size() - 8, 8, "i am ok!")) << round;
    }
}

// The same with answers too large for the send queue to hold at the close: 1000 answers of a
// 4 KiB file to a client that reads slowly through a small buffer. The close waits until the
// last of them has been taken, however much unread input it drops meanwhile.
TEST(Engine, ThreeThousandPipelinedFileRequestsLoseNoAnswerAtTheClose) {
    TempDir d;
    const std::string body = pattern_bytes(4096);
    write_file(d / "four.bin", body);
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    std::string many;
    const std::string pad(120, 'p');  // requests the size a browser's are
    for (int i = 0; i < 3000; ++i)
        many += "GET /f/four.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + pad + "\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        int fd = narrow_connect(srv.port, 10000, 16384);
        ASSERT_GE(fd, 0);
        std::thread sender([&] { send_str(fd, many); });  // fails once the server stops reading
        std::string got;
        bool ended = false;
        char buf[8192];
        for (int i = 0; i < 100000; ++i) {  // a slow reader: the server's queue stays full
            ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0) {
                ended = k == 0 || errno == ECONNRESET;
                break;
            }
            got.append(buf, (size_t)k);
            usleep(300);
        }
        sender.join();
        close(fd);
        size_t answers = count_of(got, "HTTP/1.1 200 OK\r\n");
        EXPECT_TRUE(ended) << round;
        EXPECT_EQ(1000u, answers) << round;
        ASSERT_GE(got.size(), body.size());
        EXPECT_EQ(0, got.compare(got.size() - body.size(), body.size(), body)) << round;
    }
}

// Files leave by the kernel, or by positioned read and send where it cannot send them: both
// give the same bytes, whole, ranged across a piece's edge, and by HEAD.
TEST(Engine, FilesAreTheSameBytesByTheKernelOrByReadAndSend) {
    TempDir d;
    const std::string body = pattern_bytes((3 << 20) + 123);
    write_file(d / "f.bin", body);
    for (int kernel : {1, 0}) {
        hook_scope mode(answer_set_sendfile, kernel, 1);
        running_server srv(1);
        ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
        int fd = narrow_connect(srv.port, 10000, 16384);  // a small buffer: many partial sends
        ASSERT_GE(fd, 0);
        struct row { std::string range; size_t first, len; int status; };
        const row rows[] = {
            { "", 0, body.size(), 200 },
            { "bytes=262100-262200", 262100, 101, 206 },
            { "bytes=-1000", body.size() - 1000, 1000, 206 },
            { "bytes=1-", 1, body.size() - 1, 206 },
        };
        for (const row& w : rows) {
            std::string req = "GET /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (!w.range.empty()) req += "Range: " + w.range + "\r\n";
            http_resp r;
            ASSERT_TRUE(send_str(fd, req + "\r\n"));
            ASSERT_TRUE(recv_response(fd, &r)) << kernel << " " << w.range;
            EXPECT_EQ(w.status, r.status) << kernel << " " << w.range;
            EXPECT_TRUE(r.body == body.substr(w.first, w.len)) << kernel << " " << w.range;
        }
        http_resp h;
        ASSERT_TRUE(send_str(fd, "HEAD /m/f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(fd, &h, true));
        EXPECT_EQ(std::to_string(body.size()), h.header("Content-Length"));
        EXPECT_EQ("i am ok!", (send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                               recv_response(fd, &h)) ? h.body : "");
        close(fd);
    }
}
