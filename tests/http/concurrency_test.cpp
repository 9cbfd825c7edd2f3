// concurrency_test: clients read while the host, on threads of its own, adds and removes
// roots, lists through the exports, polls the watcher with a callback and changes the key.
// Every answer must be one of the few a client can rightly get at that moment. And requests
// keep being answered while the watcher scans a root of a hundred thousand entries; and clients
// on several threads page through one large folder in every order and filter at once.
// TOVLS_CONCURRENCY_MS sets how long the host keeps changing things (default 1500).
#include "load_util.h"
#include "dirread.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <vector>

namespace {

struct shared_state {
    std::atomic<bool> done{false};
    std::atomic<long> answers{0};
    std::atomic<long> refused_by_key{0};
    std::atomic<long> wrong{0};
    std::atomic<int> reported{0};
    std::atomic<long> callbacks{0};
    std::atomic<long> foreign_callbacks{0};
    // Filled before any thread starts, read only afterwards.
    std::string base_file, base_json, sub_html, churn_file, churn_json;
};

void report(shared_state* st, const std::string& what) {
    st->wrong.fetch_add(1);
    if (st->reported.fetch_add(1) < 5) ADD_FAILURE() << what;
}

void on_change(const char* name, const char* relpath, void* user) {
    shared_state* st = static_cast<shared_state*>(user);
    st->callbacks.fetch_add(1);
    std::string n = name ? name : "";
    bool known = n == "base" || n == "churn" || n == "w" || n.compare(0, 1, "x") == 0;
    if (!known || !relpath || *relpath) st->foreign_callbacks.fetch_add(1);
}

struct target_rule {
    std::string target;
    const std::string* ok_body;  // the body of a 200
    bool may_be_missing;         // 404 "not found\n" is right too (the root comes and goes)
};

void run_reader(int port, shared_state* st, unsigned seed) {
    const target_rule rules[] = {
        {"/base/f.bin", &st->base_file, false},
        {"/base?format=json", &st->base_json, false},
        {"/base/sub/", &st->sub_html, false},
        {"/churn/c.txt", &st->churn_file, true},
        {"/churn/?format=json", &st->churn_json, true},
    };
    const size_t nrules = sizeof rules / sizeof rules[0];
    std::mt19937 g(seed);
    load_client c;
    for (long i = 0; i < 1000000 && !st->done.load(); ++i) {
        if (!c.ensure(port)) {
            report(st, "connect failed");
            return;
        }
        size_t pick = g() % (nrules + 1);
        std::string target = pick < nrules ? rules[pick].target : "/api/folders";
        if (!send_str(c.fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n\r\n")) {
            report(st, "send failed");
            c.drop();
            continue;
        }
        http_resp r;
        if (!c.read(&r, false)) {
            report(st, "no whole answer to " + target);
            c.drop();
            continue;
        }
        st->answers.fetch_add(1);
        if (r.status == 401) {
            st->refused_by_key.fetch_add(1);
            if (r.body != "unauthorized\n") report(st, "401 body for " + target);
        } else if (pick == nrules) {
            if (r.status != 200 || r.body.compare(0, 8, "{\"base\":") != 0)
                report(st, "folders: " + r.head.substr(0, 40) + r.body.substr(0, 80));
        } else if (r.status == 404 && rules[pick].may_be_missing) {
            if (r.body != "not found\n") report(st, "404 body for " + target);
        } else if (r.status != 200 || r.body != *rules[pick].ok_body) {
            report(st, target + ": " + r.head.substr(0, 40) + " body of " +
                           std::to_string(r.body.size()) + " bytes");
        }
    }
}

}  // namespace

TEST(Concurrency, ClientsReadWhileTheHostChangesRootsListsPollsAndSwitchesTheKey) {
    const long run_ms = env_count("TOVLS_CONCURRENCY_MS", 1500);
    TempDir base, churn, watched;
    write_file(base / "f.bin", seeded_bytes(70000, 11));
    make_dir(base / "sub");
    for (int i = 0; i < 30; ++i) write_file(base / ("sub/n" + std::to_string(i)), "x");
    write_file(churn / "c.txt", seeded_bytes(5000, 12));
    shared_state st;
    st.base_file = read_file(base / "f.bin");
    st.churn_file = read_file(churn / "c.txt");

    ASSERT_EQ(0, tovls_config("require_key", "0"));
    ASSERT_EQ(0, tovls_config("server_key", "k"));
    running_server srv(4);
    ASSERT_EQ(0, tovls_add_root("base", base.path.c_str()));
    ASSERT_EQ(0, tovls_add_root("churn", churn.path.c_str()));
    ASSERT_EQ(0, tovls_add_root("w", watched.path.c_str()));
    st.base_json = tovls_listing_json("base", "", 0, 500);
    st.sub_html = tovls_listing_html("base", "sub");
    st.churn_json = tovls_listing_json("churn", "", 0, 500);
    ASSERT_FALSE(st.base_json.empty() || st.sub_html.empty() || st.churn_json.empty());
    ASSERT_EQ(1, tovls_on_change(on_change, &st));

    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back(run_reader, srv.port, &st, 77u + (unsigned)i);
    // Roots: churn and a few others come and go, so later slots keep moving down.
    threads.emplace_back([&] {
        for (long i = 0; i < 1000000 && !st.done.load(); ++i) {
            std::string x = "x" + std::to_string(i % 3);
            tovls_remove_root("churn");
            tovls_add_root(x.c_str(), churn.path.c_str());
            tovls_add_root("churn", churn.path.c_str());
            tovls_remove_root(x.c_str());
            tovls_roots_json();  // the roots text is this thread's alone
        }
    });
    // The host's lister, on a thread of its own.
    threads.emplace_back([&] {
        for (long i = 0; i < 1000000 && !st.done.load(); ++i) {
            if (st.base_json != tovls_listing_json("base", "", 0, 500)) report(&st, "host json");
            if (st.sub_html != tovls_listing_html("base", "sub")) report(&st, "host html");
            std::string c = tovls_listing_json("churn", "", 0, 500);
            if (!c.empty() && c != st.churn_json) report(&st, "host churn json");
        }
    });
    // The watcher: a folder that keeps changing, polled with the callback registered.
    threads.emplace_back([&] {
        for (long i = 0; i < 1000000 && !st.done.load(); ++i) {
            std::string f = watched / ("w" + std::to_string(i % 5));
            if (i % 10 < 5)
                write_file(f, "w");
            else
                unlink(f.c_str());
            tovls_poll_changes();
        }
    });
    // The key: required or not, right or wrong; clients always present "k".
    threads.emplace_back([&] {
        for (long i = 0; i < 1000000 && !st.done.load(); ++i) {
            tovls_config("require_key", i % 2 ? "1" : "0");
            tovls_config("server_key", i % 3 ? "k" : "other");
            usleep(200);
        }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
    while (std::chrono::steady_clock::now() < until) usleep(10000);
    st.done = true;
    for (std::thread& t : threads) t.join();
    tovls_on_change(nullptr, nullptr);
    ASSERT_EQ(0, tovls_config("require_key", "0"));
    ASSERT_EQ(0, tovls_config("server_key", ""));

    EXPECT_EQ(0, st.wrong.load());
    EXPECT_EQ(0, st.foreign_callbacks.load());
    EXPECT_GT(st.answers.load(), 0);
    EXPECT_GT(st.callbacks.load(), 0);
    printf("concurrency: %ld answers (%ld refused by the key), %ld change callbacks\n",
           st.answers.load(), st.refused_by_key.load(), st.callbacks.load());
}

// The watcher scans a root of 100,000 empty files while clients ask another root for a file.
// The scan reads the disk with no registry lock held, so requests that start during a poll
// are also answered during it: many of them, where a registry held for the whole scan would
// let hardly one through. How many, and the longest wait, are printed, never asserted.
TEST(Concurrency, RequestsAreAnsweredWhileThePollScansAHugeRoot) {
    const int entries = 100000;
    TempDir big, small;
    for (int i = 0; i < entries; ++i) {
        std::string f = big / ("e" + std::to_string(i));
        int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            GTEST_SKIP() << "the file system refused entry " << i << " of " << entries << ": "
                         << strerror(errno);
        close(fd);
    }
    write_file(small / "f.txt", "small");
    running_server srv(4);
    ASSERT_EQ(0, tovls_add_root("small", small.path.c_str()));
    ASSERT_EQ(0, tovls_add_root("big", big.path.c_str()));  // first sight: one scan already

    // Odd while a poll runs: a request that sees the same odd value before it is sent and
    // after its answer arrived was answered inside one poll.
    std::atomic<long> epoch{0};
    std::atomic<bool> done{false};
    std::atomic<long> inside{0}, answers{0}, failures{0};
    std::atomic<long long> longest_us{0};
    auto client = [&] {
        load_client c;
        while (!done.load()) {
            const long before = epoch.load();
            const auto t0 = std::chrono::steady_clock::now();
            http_resp r;
            if (!c.ensure(srv.port) ||
                !send_str(c.fd, "GET /small/f.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
                !c.read(&r, false) || r.status != 200 || r.body != "small") {
                failures.fetch_add(1);
                c.drop();
                continue;
            }
            const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - t0).count();
            answers.fetch_add(1);
            if (before % 2 == 1) {  // started during a poll
                if (epoch.load() == before) inside.fetch_add(1);
                long long seen = longest_us.load();
                while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {}
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) clients.emplace_back(client);
    const int polls = 3;
    long long poll_us = 0;
    for (int k = 0; k < polls; ++k) {
        usleep(20000);  // the clients run between polls too
        const auto t0 = std::chrono::steady_clock::now();
        epoch.fetch_add(1);
        tovls_poll_changes();
        epoch.fetch_add(1);
        poll_us += std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - t0).count();
    }
    done = true;
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_GE(inside.load(), 10 * polls) << "requests answered inside a poll of " << entries
                                         << " entries";
    printf("huge-root poll: %d polls of %lld ms on average; %ld of %ld answers came inside a "
           "poll; the longest request started during a poll took %lld ms\n",
           polls, poll_us / polls / 1000, inside.load(), answers.load(),
           longest_us.load() / 1000);
}

// Clients on several threads page through a large folder in every order and with filters at
// once, from the first page on, so the orders and the filter's view are made and kept while
// others read them: every answer equals the one a lone client got for the same address.
TEST(Concurrency, OrdersAndFiltersOfOneLargeFolderAtOnce) {
    TempDir d;
    for (int i = 0; i < 1500; ++i)
        write_file(d / ("Track " + std::to_string(i * 7 % 1500) + ".mp3"),
                   std::string((size_t)(i % 17), 'x'));
    set_mtime(d.path, 1000000000);  // settled: its names and orders may be kept
    running_server srv(4);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::vector<std::string> targets = {
        "/m/?format=json&sort=natural&cursor=500&limit=100",
        "/m/?format=json&sort=size&order=desc&cursor=1000",
        "/m/?format=json&sort=modified&limit=50",
        "/m/?format=json&q=track+1&cursor=100&limit=100",
        "/m/?format=json&q=5&sort=natural&order=desc",
        "/m/?format=m3u&sort=natural&q=99",
        "/m/?sort=size&q=14",
    };
    std::vector<std::string> want;
    for (const std::string& t : targets) {
        http_resp r = http_get(srv.port, t);
        ASSERT_EQ(200, r.status) << t;
        want.push_back(r.body);
    }
    dir_trim_names(-1);  // let go: the clients below read the names and make the orders anew
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
        clients.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < 30; ++k) {
                size_t i = (size_t)(c + k) % targets.size();
                http_resp r = http_get(srv.port, targets[i]);
                if (r.status != 200 || r.body != want[i]) wrong.fetch_add(1);
            }
        });
    go = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(0, wrong.load());
}

// A large folder's entries are examined a slice a loop turn for the pages made in pieces: with
// one loop, a ping sent right after the HEAD of the playlist or the page of a folder of 50,000
// files is answered before that HEAD is, and the GET after it is as long as the HEAD said.
TEST(Concurrency, ALargeFolderIsExaminedInSlicesAndAPingGoesFirst) {
    TempDir d;
    make_dir(d / "big");
    for (int i = 0; i < 50000; ++i) {
        int fd = open((d / ("big/clip-" + std::to_string(i) + ".mp4")).c_str(),
                      O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    set_mtime(d / "big", time(nullptr) - 60);  // settled: its names are kept for every listing
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    for (const char* target : {"/m/big/?format=m3u", "/m/big/"}) {
        int a = tcp_connect(srv.port, 60000);
        ASSERT_GE(a, 0);
        ASSERT_TRUE(send_str(a, std::string("HEAD ") + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"));
        http_resp ping = http_get(srv.port, "/api/ping");
        EXPECT_EQ("i am ok!", ping.body);
        char b;
        ssize_t early = recv(a, &b, 1, MSG_DONTWAIT);
        EXPECT_TRUE(early < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            << target << ": the head came first";
        http_resp h;
        ASSERT_TRUE(recv_response(a, &h, true));
        close(a);
        EXPECT_EQ(200, h.status) << target;
        http_resp g = http_get(srv.port, target);
        EXPECT_EQ(200, g.status) << target;
        EXPECT_EQ(h.header("Content-Length"), std::to_string(g.body.size())) << target;
        EXPECT_NE(std::string::npos, g.body.find("clip-49999.mp4")) << target;
    }
    tovls_remove_root("m");
}
