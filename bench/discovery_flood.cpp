// Discovery under a flood of searches, on a network of its own (tests/http/disc_net.h): the
// server with upnp 1 on 10.250.0.1, and minidlna on the same address when it is installed, each
// sent the same searches from the far side (10.250.0.2) at a fixed rate; for each, the answers
// that came back, and the time a GET of its HTTP side takes before and during the flood.
//   build-bench/bench/tovls_discovery_flood [SEARCHES [PER_SECOND]]   (10000 and 5000)
// Root, or a user namespace, is needed for the network; nothing leaves it.
#include "disc_net.h"
#include "support.h"
#include "tovls.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

// Milliseconds one GET of target from host:port takes, -1 when it failed.
static double get_ms(const char* host, int port, const char* target) {
    auto t0 = std::chrono::steady_clock::now();
    http_resp r = http_get_at(host, port, target);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r.status == 200 ? ms : -1;
}

struct latencies {
    std::vector<double> ms;
    int failed = 0;
    void add(double v) {
        if (v < 0) ++failed;
        else ms.push_back(v);
    }
    double pct(double p) {
        if (ms.empty()) return -1;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, (size_t)(p * (double)ms.size()))];
    }
};

struct flood_result {
    int sent = 0;
    int answers = 0;
    double seconds = 0;
    latencies idle, busy;
};

// Sends `searches` M-SEARCHes for ssdp:all at per_s a second from the far side to the group
// while GETs of port/target run; answers counted until 1.5 s after the last search.
static flood_result flood(const disc_net& net, int port, const char* target, int searches, int per_s) {
    flood_result r;
    for (int i = 0; i < 100; ++i) r.idle.add(get_ms("10.250.0.1", port, target));
    int s = tv_socket(net.tv, "10.250.0.2", 0);
    if (s < 0) return r;
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::thread reader([&] {
        while (!done) {
            char buf[2048];
            if (recv(s, buf, sizeof buf, 0) > 0) ++answers;
        }
    });
    std::atomic<bool> sending{true};
    std::thread getter([&] {
        while (sending) r.busy.add(get_ms("10.250.0.1", port, target));
    });
    const std::string d = msearch("ssdp:all", 1);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < searches; ++i) {
        auto due = t0 + std::chrono::microseconds((long long)i * 1000000 / per_s);
        std::this_thread::sleep_until(due);
        if (send_dgram(s, DISC_GROUP, 1900, d)) ++r.sent;
    }
    sending = false;
    getter.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    reader.join();
    close(s);
    r.answers = answers.load();
    return r;
}

static void print_row(const char* who, flood_result& r) {
    printf("| %s | %d | %d | %.1f | %.2f / %.2f | %.2f / %.2f (%zu GETs, %d failed) |\n", who,
           r.sent, r.answers, r.answers / r.seconds, r.idle.pct(0.5), r.idle.pct(0.99),
           r.busy.pct(0.5), r.busy.pct(0.99), r.busy.ms.size(), r.busy.failed);
}

int main(int argc, char** argv) {
    int searches = argc > 1 ? atoi(argv[1]) : 10000;
    int per_s = argc > 2 ? atoi(argv[2]) : 5000;
    if (searches <= 0 || per_s <= 0) {
        fprintf(stderr, "usage: %s [SEARCHES [PER_SECOND]]\n", argv[0]);
        return 2;
    }
    disc_net net;
    if (!net.ok) {
        fprintf(stderr, "no private network: %s\n", net.why.c_str());
        return 1;
    }
    TempDir dir;
    write_file(dir / "clip.mp3", std::string(4096, 'x'));
    tovls_config("bind_ip", "10.250.0.1");
    tovls_config("port", "0");
    tovls_config("upnp", "1");
    if (tovls_start() != 0) {
        fprintf(stderr, "start: %s\n", tovls_last_error());
        return 1;
    }
    printf("%d searches for ssdp:all at %d a second, each server alone on 10.250.0.1\n\n", searches,
           per_s);
    printf("| server | searches sent | answers | answers/s | GET idle p50 / p99 ms | GET during p50 / p99 ms |\n");
    printf("|---|---|---|---|---|---|\n");
    flood_result ours = flood(net, tovls_port(), "/api/ping", searches, per_s);
    print_row("tovls", ours);
    tovls_stop();

    if (!run_quiet("command -v minidlnad")) {
        printf("\n(minidlna is not installed: its row is left out)\n");
        return 0;
    }
    make_dir(dir / "db");
    write_file(dir / "minidlna.conf", "media_dir=A," + dir.path + "\ndb_dir=" + dir.path +
                                          "/db\nlog_dir=" + dir.path + "/db\nnetwork_interface=sd0\n"
                                          "port=8200\ninotify=no\n");
    std::string conf = dir / "minidlna.conf", log = dir / "db/out";
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* const args[] = {const_cast<char*>("minidlnad"), const_cast<char*>("-S"),
                          const_cast<char*>("-f"), const_cast<char*>(conf.c_str()), nullptr};
    if (posix_spawnp(&pid, "minidlnad", &fa, nullptr, args, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        flood_result peer = flood(net, 8200, "/rootDesc.xml", searches, per_s);
        print_row("minidlna", peer);
        kill(pid, SIGTERM);
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!reaped) {
            kill(pid, SIGKILL);  // still ours: not yet reaped
            waitpid(pid, nullptr, 0);
        }
    }
    return 0;
}
