// faults_test: the server under what goes wrong around it: clients that reset or stop reading
// mid-download, slow heads and silent connections beside other clients, a stop under full load, many
// starts and stops while clients hammer, files and folders changed or removed while they are
// served, and roots removed with requests in flight. Last, the host's whole lifecycle, which
// the leak checkers watch. TOVLS_FAULT_CYCLES sets the start/stop cycles (default 100).
#include "load_util.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// Closes with a reset instead of the orderly end.
void reset_close(int fd) {
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Reads exactly n bytes (or until the connection ends or times out) into out.
bool recv_n(int fd, size_t n, std::string* out) {
    char buf[65536];
    for (int i = 0; out->size() < n && i < 1000000; ++i) {
        size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
        ssize_t k = recv(fd, buf, want, 0);
        if (k <= 0) return false;
        out->append(buf, (size_t)k);
    }
    return out->size() >= n;
}

// Starts a GET of target and reads its head and the first `first` body bytes into *body.
bool begin_download(int fd, const std::string& target, size_t first, std::string* head,
                    std::string* body) {
    if (!send_str(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    std::string got;
    char buf[4096];
    size_t end;
    for (int i = 0; (end = got.find("\r\n\r\n")) == std::string::npos; ++i) {
        ssize_t k = i < 10000 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (k <= 0) return false;
        got.append(buf, (size_t)k);
    }
    *head = got.substr(0, end + 4);
    *body = got.substr(end + 4);
    return recv_n(fd, first, body);
}

}  // namespace

TEST(ConcurrencyFaults, ClientsThatResetMidDownloadLeaveTheOthersServed) {
    TempDir d;
    write_file(d / "big.bin", seeded_bytes(8 << 20, 21));
    const std::string big = read_file(d / "big.bin");
    const int rounds = (int)env_count("TOVLS_FAULT_RESETS", 24);
    resource_mark mark;
    {
        running_server srv(2);
        ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
        for (int i = 0; i < rounds; ++i) {
            int fd = narrow_connect(srv.port);
            ASSERT_GE(fd, 0);
            std::string head, body;
            // Reset before the request, after the head, or somewhere in the body.
            size_t first = i % 3 == 0 ? 0 : (size_t)(i * 37000);
            if (i % 4 != 1) {
                ASSERT_TRUE(begin_download(fd, "/f/big.bin", first, &head, &body)) << i;
                EXPECT_EQ(0, body.compare(0, body.size(), big, 0, body.size())) << i;
            }
            reset_close(fd);
            if (i % 6 == 5) {  // a client that stays is served whole
                http_resp r = http_get(srv.port, "/f/big.bin");
                EXPECT_EQ(200, r.status) << i;
                EXPECT_TRUE(r.body == big) << i;
            }
        }
        EXPECT_EQ("i am ok!", http_get(srv.port, "/api/ping").body);
    }
    mark.expect_back("after the stop");
}

// Readers that stop are given up on once, one send time-out after their last progress, and
// hold nothing meanwhile: the one loop answers another client at once.
TEST(ConcurrencyFaults, StalledReadersAreGivenUpOnceAfterOneSendTimeoutAndOthersServed) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    hook_scope quick(conn_set_send_timeout_ms, 400);
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    int stalled[2];
    for (int& fd : stalled) {
        fd = narrow_connect(srv.port, 20000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));  // and no byte read
    }
    int next = tcp_connect(srv.port, 20000);
    ASSERT_GE(next, 0);
    http_resp r;
    ASSERT_TRUE(send_str(next, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_response(next, &r));
    EXPECT_EQ("i am ok!", r.body);
    close(next);
    // Three time-outs later both are closed: what was in flight is there, then the end.
    // A time-out counted per send, or restarted by a send that takes nothing, would still
    // hold them open.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int fd : stalled) {
        struct timeval tv = {2, 0};  // what was queued still flows; a held one would stay open
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The end, or a reset: the kernel may give up on a closed socket's queued bytes that
        // a peer never made room for.
        std::string got;
        EXPECT_TRUE(ends(fd, &got));
        EXPECT_TRUE(got.empty() || got.find("HTTP/1.1 200 OK\r\n") == 0);
        EXPECT_LT(got.size(), (size_t)1 << 30);
        close(fd);
    }
}

// Heads that trickle and connections that never send hold no worker: with two loops busy
// with both, every other client is answered at once, and the slow heads are answered too
// once they end.
TEST(ConcurrencyFaults, SlowHeadsAndSilentConnectionsHoldNoWorker) {
    running_server srv(2);
    int held[2];
    http_resp r;
    for (int& fd : held) {
        fd = tcp_connect(srv.port, 20000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(recv_response(fd, &r));
        ASSERT_TRUE(send_str(fd, "GET /api/ver"));  // the rest of a head, slowly
    }
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i) {
        int fd = tcp_connect(srv.port, 20000);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        if (i % 16 == 0) {
            for (int h : held) ASSERT_TRUE(send_str(h, "s"));  // trickles, never finishes
        }
    }
    http_resp fresh = http_get(srv.port, "/api/ping");
    EXPECT_EQ(200, fresh.status);
    EXPECT_EQ("i am ok!", fresh.body);

    for (int h : held) {
        ASSERT_TRUE(send_str(h, "ion HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(recv_response(h, &r));
        EXPECT_EQ(404, r.status);  // "/api/versssssion": the bytes as they came
        close(h);
    }
    for (int fd : silent) ASSERT_TRUE(send_str(fd, "GET /api/version HTTP/1.0\r\n\r\n"));
    for (size_t i = 0; i < silent.size(); ++i) {
        ASSERT_TRUE(recv_response(silent[i], &r)) << i;
        EXPECT_EQ("3.1.0.0", r.body) << i;
    }
    for (int fd : silent) close(fd);
}

TEST(ConcurrencyFaults, StopUnderFullLoadIsPromptAndLeavesNothingBehind) {
    TempDir d;
    sparse_file(d / "big.bin", 1LL << 30);
    write_file(d / "small.txt", seeded_bytes(20000, 31));
    const std::string small = read_file(d / "small.txt");
    resource_mark mark;
    ASSERT_EQ(0, tovls_config("bind_ip", "127.0.0.1"));
    ASSERT_EQ(0, tovls_config("port", "0"));
    ASSERT_EQ(0, tovls_config("threads", "8"));
    ASSERT_EQ(0, tovls_start()) << tovls_last_error();
    const int port = tovls_port();
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    std::atomic<long> answers{0}, wrong{0};
    std::vector<std::thread> hammers;
    for (int i = 0; i < 4; ++i) {
        hammers.emplace_back([&] {
            load_client c;
            for (int k = 0; k < 100000; ++k) {
                if (!c.ensure(port, 5000)) return;  // refused: the server is gone
                if (!send_str(c.fd, "GET /f/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return;
                http_resp r;
                if (!c.read(&r, false)) return;  // the stop ended the connection
                if (r.status != 200 || r.body != small) wrong.fetch_add(1);
                answers.fetch_add(1);
            }
        });
    }
    // The clients hold workers of their own before the stalled and idle connections come, so
    // they are being served (not queued behind those) when the stop begins.
    for (int i = 0; i < 500 && answers.load() < 50; ++i) usleep(10000);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {  // downloads whose readers stopped reading
        int fd = narrow_connect(port, 20000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /f/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        fds.push_back(fd);
    }
    for (int i = 0; i < 2; ++i) {  // heads that never end
        int fd = tcp_connect(port, 20000);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_str(fd, "GET /f/sm"));
        fds.push_back(fd);
    }
    for (int i = 0; i < 30; ++i) {  // idle connections, most of them still queued
        int fd = tcp_connect(port, 20000);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }

    auto t0 = std::chrono::steady_clock::now();
    tovls_stop();
    double secs = seconds_since(t0);
    EXPECT_LT(secs, 5.0);  // liveness: stalled sends and queued connections do not hold it
    EXPECT_EQ(0, tovls_is_running());
    for (std::thread& t : hammers) t.join();
    for (size_t i = 0; i < fds.size(); ++i) {
        std::string got;
        EXPECT_TRUE(ends(fds[i], &got)) << i;
        close(fds[i]);
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(answers.load(), 0);
    mark.expect_back("after a stop under load");
}

TEST(ConcurrencyFaults, HundredStartStopCyclesWhileClientsHammer) {
    const long cycles = env_count("TOVLS_FAULT_CYCLES", load_emulated() ? 20 : 100);
    TempDir d;
    write_file(d / "f.bin", seeded_bytes(300000, 41));
    const std::string file = read_file(d / "f.bin");
    const int port = free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(0, tovls_config("bind_ip", "127.0.0.1"));
    ASSERT_EQ(0, tovls_config("port", std::to_string(port).c_str()));
    ASSERT_EQ(0, tovls_config("threads", "3"));
    resource_mark mark;
    std::atomic<bool> done{false};
    std::atomic<long> good{0}, refused{0}, dropped{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            load_client c;
            for (long k = 0; k < 10000000 && !done.load(); ++k) {
                int seen = tovls_port();  // callable from any thread, also mid-start
                if (seen != 0 && seen != port) wrong.fetch_add(1);
                if (!c.ensure(port, 5000)) {
                    refused.fetch_add(1);
                    usleep(300);
                    continue;
                }
                bool ping = (k + i) % 3 == 0;
                std::string target = ping ? "/api/ping" : "/s/f.bin";
                if (!send_str(c.fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
                    dropped.fetch_add(1);
                    c.drop();
                    continue;
                }
                http_resp r;
                bool whole = c.read(&r, false);
                const std::string& want = ping ? std::string("i am ok!") : file;
                // Between a start and its add_root the root is not there yet.
                bool missing = !ping && r.status == 404;
                const std::string& ok = missing ? std::string("not found\n") : want;
                bool right_status = r.status == 200 || missing || r.status == 0;
                bool prefix = r.body.size() <= ok.size() && ok.compare(0, r.body.size(), r.body) == 0;
                if (!right_status || !prefix) wrong.fetch_add(1);
                if (whole && r.body.size() != ok.size()) wrong.fetch_add(1);
                if (whole) {
                    good.fetch_add(1);
                } else {
                    dropped.fetch_add(1);
                    c.drop();
                }
            }
        });
    }
    int failed_starts = 0;
    for (long i = 0; i < cycles; ++i) {
        if (tovls_start() != 0) {
            ++failed_starts;
            continue;
        }
        tovls_add_root("s", d.path.c_str());
        long before = good.load();
        for (int k = 0; k < 200 && good.load() < before + 3; ++k) usleep(1000);
        tovls_stop();
    }
    done = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(0, failed_starts);
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(good.load(), 0);
    mark.expect_back("after the cycles");
    printf("start/stop: %ld cycles, %ld good answers, %ld refused, %ld cut by a stop\n", cycles,
           good.load(), refused.load(), dropped.load());
    ASSERT_EQ(0, tovls_config("port", "0"));
}

struct change_case {
    const char* what;
    bool whole_old;  // the old file arrives whole; else a short body and a close
    const char* next_status;  // what a new request on the same connection then gets
};

TEST(ConcurrencyFaults, FilesTruncatedReplacedOrDeletedMidTransfer) {
    const size_t size = 16 << 20;
    const change_case cases[] = {
        {"truncate", false, nullptr},
        {"rename over", true, "new"},
        {"delete", true, "404"},
    };
    TempDir d;
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    const std::string old_bytes = seeded_bytes(size, 51);
    const std::string new_bytes = seeded_bytes(size, 52);
    for (const change_case& c : cases) {
        write_file(d / "v.bin", old_bytes);
        write_file(d / "new.bin", new_bytes);
        int fd = narrow_connect(srv.port);
        ASSERT_GE(fd, 0);
        std::string head, body;
        ASSERT_TRUE(begin_download(fd, "/f/v.bin", 256 * 1024, &head, &body)) << c.what;
        if (std::string(c.what) == "truncate")
            ASSERT_EQ(0, truncate((d / "v.bin").c_str(), 4 << 20));
        else if (std::string(c.what) == "rename over")
            ASSERT_EQ(0, rename((d / "new.bin").c_str(), (d / "v.bin").c_str()));
        else
            ASSERT_EQ(0, unlink((d / "v.bin").c_str()));
        bool whole = recv_n(fd, size, &body);
        EXPECT_EQ(c.whole_old, whole) << c.what;
        // Whatever arrived is the old file's, from its start: never a byte of the new one.
        EXPECT_LE(body.size(), size) << c.what;
        EXPECT_EQ(0, old_bytes.compare(0, body.size(), body)) << c.what;
        if (!whole) {
            EXPECT_TRUE(peer_closed(fd, 5000)) << c.what;
        } else {
            http_resp r;
            load_client next;
            next.fd = fd;  // the same connection, kept alive
            ASSERT_TRUE(send_str(fd, "GET /f/v.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << c.what;
            ASSERT_TRUE(next.read(&r, false)) << c.what;
            if (std::string(c.next_status) == "new") {
                EXPECT_EQ(200, r.status) << c.what;
                EXPECT_TRUE(r.body == new_bytes) << c.what;
            } else {
                EXPECT_EQ(404, r.status) << c.what;
            }
            fd = -1;  // closed by next
        }
        if (fd >= 0) close(fd);
        unlink((d / "new.bin").c_str());
    }
}

TEST(ConcurrencyFaults, FoldersRemovedWhileListed) {
    TempDir d;
    const int rounds = (int)env_count("TOVLS_FAULT_ROUNDS", 40);
    auto fill = [&] {
        make_dir(d / "list");
        for (int i = 0; i < 60; ++i) write_file(d / ("list/e" + std::to_string(i)), "e");
        make_dir(d / "list/inner");
    };
    fill();
    running_server srv(4);
    ASSERT_EQ(0, tovls_add_root("t", d.path.c_str()));
    std::atomic<bool> done{false};
    std::atomic<long> pages{0}, missing{0}, wrong{0};
    auto shaped = [](const http_resp& r, bool json) {
        if (json)
            return r.body.compare(0, 10, "{\"items\":[") == 0 && r.body.back() == '}';
        return r.body.compare(0, 15, "<!DOCTYPE html>") == 0 &&
               r.body.size() > 8 && r.body.compare(r.body.size() - 8, 8, "</html>\n") == 0;
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            load_client c;
            for (long k = 0; k < 1000000 && !done.load(); ++k) {
                if (!c.ensure(srv.port)) {
                    wrong.fetch_add(1);
                    return;
                }
                bool json = (k + i) % 2 == 0;
                const char* target = json ? "/t/list?format=json"
                                     : k % 4 ? "/t/list/" : "/t/list/inner";
                http_resp r;
                if (!send_str(c.fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
                    !c.read(&r, false)) {
                    if (wrong.fetch_add(1) < 3)
                        ADD_FAILURE() << target << " cut: " << r.head << r.body.size();
                    c.drop();
                    continue;
                }
                if (r.status == 404 && r.body == "not found\n")
                    missing.fetch_add(1);
                else if (r.status == 200 && shaped(r, json))
                    pages.fetch_add(1);
                else if (wrong.fetch_add(1) < 3)
                    ADD_FAILURE() << target << ": " << r.head << r.body.substr(0, 300);
            }
        });
    }
    std::thread lister([&] {
        for (long k = 0; k < 1000000 && !done.load(); ++k) {
            std::string p = tovls_listing_json("t", "list", 0, 500);
            if (!p.empty() && (p.compare(0, 10, "{\"items\":[") != 0 || p.back() != '}') &&
                wrong.fetch_add(1) < 3)
                ADD_FAILURE() << "host page: " << p.substr(0, 200);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        remove_tree(d / "list");
        usleep(2000);
        fill();
        usleep(2000);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    lister.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(pages.load() + missing.load(), 0);
    EXPECT_EQ(200, http_get(srv.port, "/t/list/").status);
}

TEST(ConcurrencyFaults, RootRemovedWhileItsRequestsAreInFlight) {
    TempDir a, b;
    const size_t size = 8 << 20;
    write_file(a / "v.bin", seeded_bytes(size, 61));
    write_file(b / "v.bin", seeded_bytes(size, 62));
    const std::string in_a = read_file(a / "v.bin");
    const std::string in_b = read_file(b / "v.bin");
    running_server srv(6);
    ASSERT_EQ(0, tovls_add_root("t", a.path.c_str()));

    // Downloads already resolved go on from the file they opened.
    int fds[3];
    std::string bodies[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = narrow_connect(srv.port);
        ASSERT_GE(fds[i], 0);
        std::string head;
        ASSERT_TRUE(begin_download(fds[i], "/t/v.bin", 100000, &head, &bodies[i])) << i;
    }
    ASSERT_EQ(0, tovls_remove_root("t"));
    EXPECT_EQ(404, http_get(srv.port, "/t/v.bin").status);
    ASSERT_EQ(0, tovls_add_root("t", b.path.c_str()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(recv_n(fds[i], size, &bodies[i])) << i;
        EXPECT_TRUE(bodies[i] == in_a) << i;
        close(fds[i]);
    }
    EXPECT_TRUE(http_get(srv.port, "/t/v.bin").body == in_b);

    // While the root keeps moving: 200 with one file whole, or 404.
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {
            load_client c;
            for (long k = 0; k < 1000000 && !done.load(); ++k) {
                if (!c.ensure(srv.port)) {
                    wrong.fetch_add(1);
                    return;
                }
                http_resp r;
                const char* target = k % 2 ? "/t/v.bin" : "/t/?format=json";
                if (!send_str(c.fd, std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
                    !c.read(&r, false)) {
                    wrong.fetch_add(1);
                    c.drop();
                    continue;
                }
                answers.fetch_add(1);
                bool ok = r.status == 404 ? r.body == "not found\n"
                          : r.status != 200 ? false
                          : k % 2 ? (r.body == in_a || r.body == in_b)
                                  : r.body.compare(0, 10, "{\"items\":[") == 0;
                if (!ok) wrong.fetch_add(1);
            }
        });
    }
    const int rounds = (int)env_count("TOVLS_FAULT_ROUNDS", 40);
    for (int i = 0; i < rounds; ++i) {
        tovls_remove_root("t");
        usleep(1000);
        tovls_add_root("t", i % 2 ? a.path.c_str() : b.path.c_str());
        usleep(3000);
    }
    done = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(answers.load(), 0);
}

static void count_change(const char* name, const char*, void* user) {
    if (name[0]) static_cast<std::atomic<int>*>(user)->fetch_add(1);  // "": the address list
}

// The host's whole life, three times over: what the leak checkers look at.
TEST(HostLifecycle, ThreeRoundsOfConfigureServeListPollAndStop) {
    TempDir d;
    write_file(d / "a.txt", "abc");
    make_dir(d / "sub");
    std::atomic<int> changes{0};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, tovls_config("bind_ip", "127.0.0.1"));
        ASSERT_EQ(0, tovls_config("port", "0"));
        ASSERT_EQ(0, tovls_config("threads", "2"));
        ASSERT_EQ(0, tovls_config("server_name", "leak-check"));
        ASSERT_EQ(1, tovls_on_change(count_change, &changes));
        ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
        ASSERT_EQ(0, tovls_add_root("one", (d / "a.txt").c_str()));
        ASSERT_EQ(0, tovls_start()) << tovls_last_error();
        const int port = tovls_port();
        EXPECT_EQ("abc", http_get(port, "/m/a.txt").body);
        EXPECT_EQ("bc", http_get(port, "/m/a.txt", "Range: bytes=1-\r\n").body);
        EXPECT_EQ("abc", http_get(port, "/one/a.txt").body);
        EXPECT_EQ(200, http_get(port, "/m/?format=json").status);
        EXPECT_EQ(200, http_get(port, "/m/sub/").status);
        EXPECT_EQ(404, http_get(port, "/m/../x").status);
        EXPECT_EQ(400, http_raw(port, "GET /m/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status);
        EXPECT_NE(std::string(""), tovls_listing_json("m", "", 0, 500));
        EXPECT_NE(std::string(""), tovls_listing_html("m", "sub"));
        EXPECT_EQ(std::string(""), tovls_listing_json("m", "nope", 0, 500));
        EXPECT_NE(std::string(""), tovls_roots_json());
        write_file(d / ("new" + std::to_string(round)), "n");
        tovls_poll_changes();
        {  // one connection left open and one queued when the stop comes
            int open_fd = tcp_connect(port);
            ASSERT_GE(open_fd, 0);
            ASSERT_TRUE(send_str(open_fd, "GET /m/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            http_resp r;
            ASSERT_TRUE(recv_response(open_fd, &r));
            tovls_stop();
            close(open_fd);
        }
        EXPECT_EQ(0, tovls_root_count());
    }
    tovls_on_change(nullptr, nullptr);
    EXPECT_EQ(3, changes.load());
    ASSERT_EQ(0, tovls_config("server_name", ""));
}

// A file that becomes a named pipe between its resolution and its opening: opening a pipe for
// reading waits for a writer, so a worker that tried would never come back.
TEST(ConcurrencyFaults, FileSwappedForAPipeNeverHoldsAWorker) {
    TempDir d;
    write_file(d / "x", "regular");
    ASSERT_EQ(0, mkfifo((d / "y").c_str(), 0644));
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("f", d.path.c_str()));
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (long i = 0; i < 100000000 && !done.load(); ++i)
            renameat2(AT_FDCWD, (d / "x").c_str(), AT_FDCWD, (d / "y").c_str(), RENAME_EXCHANGE);
    });
    const int requests = (int)env_count("TOVLS_FAULT_SWAPS", 2000);
    int answered = 0, unanswered = 0;
    load_client c;
    for (int i = 0; i < requests && unanswered == 0; ++i) {
        ASSERT_TRUE(c.ensure(srv.port, 3000));
        http_resp r;
        if (!send_str(c.fd, "GET /f/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !c.read(&r, false)) {
            ++unanswered;
            break;
        }
        ++answered;
        EXPECT_TRUE((r.status == 200 && r.body == "regular") ||
                    (r.status == 404 && r.body == "not found\n"))
            << r.head;
    }
    done = true;
    swapper.join();
    // A worker caught in the pipe's open is let go by a writer, so the stop can end.
    for (const char* name : {"x", "y"}) {
        int w = open((d / name).c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
    }
    EXPECT_EQ(0, unanswered) << "after " << answered << " answers";
}
