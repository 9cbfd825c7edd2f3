// lan tests: the server on the home network, inside a network namespace each test makes for
// itself (the only place these tests use addresses outside 127.0.0.0/8 and ::1): a veth pair
// whose one end holds a private, a unique-local, a carrier-grade and a public address. lan
// answers on the first two and loopback only, follows addresses added and removed while it
// runs (with the route socket and by the re-reads alone), and tovls_urls and the change poll
// follow them; literal lists, a zone-scoped link-local address and the Host check over IPv6.
#include "http_util.h"
#include "netns_util.h"
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <chrono>
#include <thread>

// Puts the calling thread (and every thread and process it starts from then on) into a fresh
// network namespace (netns_util.h). In it, loopback up and the veth pair tv0/tv1, tv0 holding
// 192.168.77.1/24, fd00:77::1/64, 100.64.0.5/10, 203.0.113.9/24 and fe80::77:1/64, with no
// address the kernel would make by itself. why says what failed when ok is false.
struct home_net {
    bool ok = false;
    std::string why;
    home_net() {
        if (!enter_private_netns(&why)) return;
        const char* const steps[] = {
            "ip link set lo up",
            "ip link add tv0 type veth peer name tv1",
            "ip link set tv0 addrgenmode none",
            "ip link set tv1 addrgenmode none",
            "ip addr add 192.168.77.1/24 dev tv0",
            "ip -6 addr add fd00:77::1/64 dev tv0 nodad",
            "ip addr add 100.64.0.5/10 dev tv0",
            "ip addr add 203.0.113.9/24 dev tv0",
            "ip -6 addr add fe80::77:1/64 dev tv0 nodad",
            "ip link set tv0 up",
            "ip link set tv1 up",
        };
        ok = run_steps(steps, "", &why);
    }
};

#define ENTER_HOME_NET(net)                                                     \
    home_net net;                                                               \
    if (!net.ok) {                                                              \
        printf("skipped: %s\n", net.why.c_str());                               \
        GTEST_SKIP() << net.why;                                                \
    }

// Starts the server on bind_ip with a free port, one folder root "files" holding data; stops
// it when the test ends.
struct lan_server {
    TempDir dir;
    int port = 0;
    std::string data = pattern_bytes(8 << 20);
    explicit lan_server(const char* bind_ip) {
        write_file(dir / "big.bin", data);
        EXPECT_EQ(0, tovls_config("bind_ip", bind_ip)) << tovls_last_error();
        tovls_config("port", "0");
        EXPECT_EQ(0, tovls_start()) << tovls_last_error();
        port = tovls_port();
        EXPECT_EQ(0, tovls_add_root("files", dir.path.c_str())) << tovls_last_error();
    }
    ~lan_server() {
        tovls_stop();
        tovls_config("bind_ip", nullptr);
    }
    lan_server(const lan_server&) = delete;
    lan_server& operator=(const lan_server&) = delete;
};

static bool answers(const std::string& host, int port) {
    return http_get_at(host, port, "/api/ping").status == 200;
}

// Waits up to ms for answers(host, port) to become want; true when it did.
static bool becomes(const std::string& host, int port, bool want, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (answers(host, port) == want) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// True while a socket of this namespace listens on the IPv4 address addr and port, as the
// kernel's table of TCP sockets shows (the address as the kernel prints its 32 bits).
static bool listening(const char* addr, int port) {
    in_addr a;
    if (inet_pton(AF_INET, addr, &a) != 1) return false;
    char want[32];
    snprintf(want, sizeof want, "%08X:%04X", (unsigned)a.s_addr, (unsigned)port);
    FILE* f = fopen("/proc/self/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned state = 0;
        if (sscanf(line, " %*d: %63s %63s %x", local, remote, &state) == 3)
            found = state == 0x0A && strcmp(local, want) == 0;  // 0A: LISTEN
    }
    fclose(f);
    return found;
}

// The callback's reports of changed address lists.
static int g_url_reports;
static void count_url_reports(const char* name, const char* rel, void*) {
    if (name[0] == 0 && strcmp(rel, "urls") == 0) ++g_url_reports;
}

static std::string url_row(const std::string& host, const std::string& addr, const char* ifname,
                           int family, int port) {
    return "{\"url\":\"http://" + host + ":" + std::to_string(port) + "/\",\"address\":\"" + addr +
           "\",\"interface\":\"" + ifname + "\",\"family\":" + std::to_string(family) + "}";
}

TEST(HomeNetwork, ServesTheHomeNetworkAndLoopbackOnly) {
    ENTER_HOME_NET(net);
    lan_server s("lan");
    for (const char* host : {"127.0.0.1", "::1", "192.168.77.1", "fd00:77::1", "fe80::77:1%tv0"})
        EXPECT_TRUE(answers(host, s.port)) << host;
    for (const char* host : {"100.64.0.5", "203.0.113.9"}) {
        int fd = tcp_connect_to(host, s.port);
        EXPECT_LT(fd, 0) << host << " accepted a connection";
        if (fd >= 0) close(fd);
    }
    const std::string want =
        "[" + url_row("192.168.77.1", "192.168.77.1", "tv0", 4, s.port) + "," +
        url_row("[fd00:77::1]", "fd00:77::1", "tv0", 6, s.port) + "," +
        url_row("[fe80::77:1%25tv0]", "fe80::77:1%tv0", "tv0", 6, s.port) + "," +
        url_row("127.0.0.1", "127.0.0.1", "lo", 4, s.port) + "," +
        url_row("[::1]", "::1", "lo", 6, s.port) + "]";
    EXPECT_EQ(want, tovls_urls());
    // Over IPv6 a request naming the address, bracketed with its port, passes the Host check.
    http_resp r = http_get_at("fd00:77::1", s.port, "/files/?format=json");
    EXPECT_EQ(200, r.status) << r.head;
    EXPECT_NE(std::string::npos, r.body.find("big.bin"));
    r = http_get_at("fd00:77::1", s.port, "/files/big.bin", "Range: bytes=100-199\r\n");
    EXPECT_EQ(206, r.status);
    EXPECT_EQ(s.data.substr(100, 100), r.body);
}

// An address added while lan runs answers within 3 s; removed, its listener closes within 3 s
// while a download over another address goes on to its last byte; tovls_urls and the poll
// follow each change. Once with the route socket, once by the re-reads alone (as on Android).
TEST(HomeNetwork, FollowsAddressesAddedAndRemoved) {
    for (int route : {1, 0}) {
        SCOPED_TRACE(route ? "route socket" : "re-reads alone");
        ENTER_HOME_NET(net);
        srv_set_route_watch(route);
        g_url_reports = 0;
        tovls_on_change(count_url_reports, nullptr);
        lan_server s("lan");
        tovls_poll_changes();  // the start's list, reported once
        EXPECT_EQ(1, g_url_reports);
        tovls_poll_changes();
        EXPECT_EQ(1, g_url_reports);  // nothing new
        const std::string before = tovls_urls();

        // A download over 192.168.77.1, read a little now and the rest after the changes.
        int dl = tcp_connect_to("192.168.77.1", s.port, 10000);
        ASSERT_GE(dl, 0);
        // HTTP/1.0: the server closes once the file is sent.
        ASSERT_TRUE(send_str(dl, "GET /files/big.bin HTTP/1.0\r\nHost: 192.168.77.1\r\n\r\n"));
        std::string got;
        char buf[16384];
        ssize_t k = recv(dl, buf, sizeof buf, 0);
        ASSERT_GT(k, 0);
        got.append(buf, (size_t)k);

        ASSERT_TRUE(run_quiet("ip addr add 192.168.77.2/24 dev tv0"));
        EXPECT_TRUE(becomes("192.168.77.2", s.port, true, 3000));
        tovls_poll_changes();
        EXPECT_EQ(2, g_url_reports);
        const std::string added = tovls_urls();
        EXPECT_EQ(0u, added.find("[" + url_row("192.168.77.1", "192.168.77.1", "tv0", 4, s.port) +
                                 "," + url_row("192.168.77.2", "192.168.77.2", "tv0", 4, s.port)))
            << added;

        EXPECT_TRUE(listening("192.168.77.2", s.port));
        ASSERT_TRUE(run_quiet("ip addr del 192.168.77.2/24 dev tv0"));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (listening("192.168.77.2", s.port) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(listening("192.168.77.2", s.port));
        EXPECT_EQ(before, tovls_urls());
        tovls_poll_changes();
        EXPECT_EQ(3, g_url_reports);

        for (int i = 0; i < 100000; ++i) {
            k = recv(dl, buf, sizeof buf, 0);
            if (k <= 0) break;
            got.append(buf, (size_t)k);
        }
        close(dl);
        size_t body = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body);
        EXPECT_TRUE(got.substr(body + 4) == s.data) << "download cut or changed: "
                                                    << got.size() - body - 4 << " bytes";
        tovls_on_change(nullptr, nullptr);
        srv_set_route_watch(1);
    }
}

TEST(HomeNetwork, LiteralListsAndAZoneScopedAddress) {
    ENTER_HOME_NET(net);
    {
        lan_server s("192.168.77.1, fd00:77::1");
        EXPECT_TRUE(answers("192.168.77.1", s.port));
        EXPECT_TRUE(answers("fd00:77::1", s.port));
        EXPECT_FALSE(answers("127.0.0.1", s.port));
        EXPECT_EQ("[" + url_row("192.168.77.1", "192.168.77.1", "tv0", 4, s.port) + "," +
                      url_row("[fd00:77::1]", "fd00:77::1", "tv0", 6, s.port) + "]",
                  tovls_urls());
    }
    EXPECT_STREQ("[]", tovls_urls());
    {
        // Named as well as found by lan: its listener stays when the address goes.
        lan_server s("lan,192.168.77.1");
        ASSERT_TRUE(run_quiet("ip addr del 192.168.77.1/24 dev tv0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past a re-read
        EXPECT_TRUE(listening("192.168.77.1", s.port));
        EXPECT_NE(std::string::npos, std::string(tovls_urls()).find("\"192.168.77.1\""));
        ASSERT_TRUE(run_quiet("ip addr add 192.168.77.1/24 dev tv0"));
    }
    {
        lan_server s("fe80::77:1%tv0");
        EXPECT_TRUE(answers("fe80::77:1%tv0", s.port));
        EXPECT_EQ("[" + url_row("[fe80::77:1%25tv0]", "fe80::77:1%tv0", "tv0", 6, s.port) + "]",
                  tovls_urls());
    }
    // A zone naming no interface, and an address the namespace does not hold, refuse the start.
    struct fail_case { const char* bind_ip; std::string message; };
    const fail_case cases[] = {
        {"fe80::77:1%tv9", "bind_ip fe80::77:1%tv9: no interface tv9"},
        {"192.168.77.9,192.168.77.1",
         "bind/listen 192.168.77.9:0 failed (errno " + std::to_string(EADDRNOTAVAIL) + ")"},
    };
    for (const fail_case& c : cases) {
        ASSERT_EQ(0, tovls_config("bind_ip", c.bind_ip));
        tovls_config("port", "0");
        EXPECT_EQ(TOVLS_ESOCKET, tovls_start()) << c.bind_ip;
        EXPECT_EQ(c.message, tovls_last_error());
        EXPECT_EQ(0, tovls_is_running());
        EXPECT_STREQ("[]", tovls_urls());
    }
    tovls_config("bind_ip", nullptr);
}

// Outside any namespace: both loopback addresses on one port, each in the list, and the
// start's and the stop's list each reported once by the poll.
TEST(HomeNetwork, BothLoopbackAddressesOnOnePort) {
    g_url_reports = 0;
    tovls_on_change(count_url_reports, nullptr);
    tovls_poll_changes();  // whatever an earlier test left unreported
    g_url_reports = 0;
    int port = 0;
    {
        lan_server s("127.0.0.1,::1");
        port = s.port;
        EXPECT_TRUE(answers("127.0.0.1", s.port));
        bool v6 = answers("::1", s.port);
        if (!v6) printf("no IPv6 loopback here\n");
        EXPECT_EQ("[" + url_row("127.0.0.1", "127.0.0.1", "lo", 4, s.port) + "," +
                      url_row("[::1]", "::1", "lo", 6, s.port) + "]",
                  tovls_urls());
        tovls_poll_changes();
        tovls_poll_changes();
        EXPECT_EQ(1, g_url_reports);
    }
    EXPECT_FALSE(answers("127.0.0.1", port));
    EXPECT_STREQ("[]", tovls_urls());
    tovls_poll_changes();
    EXPECT_EQ(2, g_url_reports);
    tovls_on_change(nullptr, nullptr);
}
