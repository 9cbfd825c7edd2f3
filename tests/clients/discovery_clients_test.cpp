// Discovery by real clients, on the home networks the tests make for themselves (disc_net.h): the
// server with upnp 1 on sd0 (10.250.0.1), the clients on the far side, sd1 (10.250.0.2).
// GSSDP's resource browser (what gssdp-discover runs) finds the device and its MediaServer
// type, and sees them go at the stop; GUPnP's control point subscribes to the ContentDirectory's
// events and hears of a file added; node-ssdp's client finds it; and beside Debian's minidlna, started here on the same
// address with its own settings, database and media folder, one search finds both, the two
// sharing port 1900. Over IPv6, on a network of its own, GSSDP finds it on ff02::c at a
// LOCATION without a zone, the description answers there, and an interface with link-local
// addresses alone announces nothing. A missing client skips (fails under CI=true), saying which
// package.
#include "disc_net.h"
#include "gena.h"
#include "support.h"
#include "tovls.h"
#include "server.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <memory>
#include <set>

static const char UUID[] = "5d7c2a90-31e4-4b8e-a6f0-7c1d2e3f4a5b";
static const char MS[] = "urn:schemas-upnp-org:device:MediaServer:1";

#define NEED(tool, package)                                                                 \
    do {                                                                                    \
        if (!tool_found(tool)) {                                                            \
            std::string msg = std::string(tool) + " not found: install the Debian package " \
                              package " (scripts/clients-deps.sh)";                          \
            printf("%s\n", msg.c_str());                                                    \
            if (getenv("CI") && strcmp(getenv("CI"), "true") == 0) FAIL() << msg;           \
            GTEST_SKIP() << msg;                                                            \
        }                                                                                   \
    } while (0)

static bool tool_found(const char* tool) {
    if (strchr(tool, '/')) return access(tool, X_OK) == 0;
    return run_quiet(std::string("command -v ") + tool);
}

// The folder of the client scripts (this file's own), where node finds node-ssdp.
static std::string clients_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

// The lines a command started by popen prints until it ends; p is closed.
static std::vector<std::string> lines_until_end(FILE* p) {
    std::vector<std::string> out;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        out.push_back(l);
    }
    pclose(p);
    return out;
}

// The lines a command prints, run through the shell with a time limit.
static std::vector<std::string> lines_of(const std::string& cmd, int seconds) {
    FILE* p = popen(("timeout " + std::to_string(seconds) + " " + cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    return lines_until_end(p);
}

static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& l : v) s += l + "\n";
    return s;
}

// The server with upnp 1 on bind_ip (10.250.0.1) and a free port; stopped when the test ends.
struct found_server {
    int port = 0;
    explicit found_server(const char* bind_ip = "10.250.0.1") {
        EXPECT_EQ(0, tovls_config("bind_ip", bind_ip)) << tovls_last_error();
        tovls_config("port", "0");
        tovls_config("upnp", "1");
        tovls_config("device_uuid", UUID);
        EXPECT_EQ(0, tovls_start()) << tovls_last_error();
        port = tovls_port();
    }
    ~found_server() {
        tovls_stop();
        tovls_config("bind_ip", nullptr);
        tovls_config("upnp", nullptr);
        tovls_config("device_uuid", nullptr);
    }
    std::string location() const {
        return "http://10.250.0.1:" + std::to_string(port) + "/upnp/device.xml";
    }
    found_server(const found_server&) = delete;
    found_server& operator=(const found_server&) = delete;
};

static const char PY[] = "/usr/bin/python3";  // Debian's, which has the GObject bindings

#define NEED_GSSDP()                                                                         \
    do {                                                                                     \
        if (!run_quiet(std::string(PY) + " -c \"import gi; gi.require_version('GSSDP', '1.6')\"")) { \
            std::string msg = "GSSDP 1.6 is not reachable from python3: install the Debian "  \
                              "packages gir1.2-gssdp-1.6 and python3-gi (scripts/clients-deps.sh)"; \
            printf("%s\n", msg.c_str());                                                     \
            if (getenv("CI") && strcmp(getenv("CI"), "true") == 0) FAIL() << msg;            \
            GTEST_SKIP() << msg;                                                             \
        }                                                                                    \
    } while (0)

#define NEED_GUPNP()                                                                         \
    do {                                                                                     \
        if (!run_quiet(std::string(PY) + " -c \"import gi; gi.require_version('GUPnP', '1.6')\"")) { \
            std::string msg = "GUPnP 1.6 is not reachable from python3: install the Debian "  \
                              "packages gir1.2-gupnp-1.6 and python3-gi (scripts/clients-deps.sh)"; \
            printf("%s\n", msg.c_str());                                                     \
            if (getenv("CI") && strcmp(getenv("CI"), "true") == 0) FAIL() << msg;            \
            GTEST_SKIP() << msg;                                                             \
        }                                                                                    \
    } while (0)

// The USNs a GSSDP browse's lines report with word ("available" or "unavailable"); each
// available one's location checked against want.
static std::set<std::string> usns_of(const std::vector<std::string>& out, const char* word,
                                     const std::string& want) {
    std::set<std::string> usns;
    for (const std::string& l : out) {
        char w[32], usn[512], loc[512];
        int k = sscanf(l.c_str(), "%31s %511s %511s", w, usn, loc);
        if (k < 2 || strcmp(w, word) != 0) continue;
        usns.insert(usn);
        if (k == 3) {
            EXPECT_EQ(want, loc) << l;
        }
    }
    return usns;
}

TEST(DiscoveryClients, GssdpFindsTheDeviceAndItsMediaServerType) {
    NEED(PY, "python3");
    NEED_GSSDP();
    ENTER_DISC_NET(net);
    found_server s;
    const std::string script = clients_dir() + "/gssdp_browse.py";
    const std::string device = std::string("uuid:") + UUID, typed = device + "::" + MS;
    for (const char* target : {"ssdp:all", MS}) {
        SCOPED_TRACE(target);
        std::vector<std::string> out =
            lines_of(net.tv.in() + PY + " " + script + " sd1 " + target + " 4", 20);
        std::set<std::string> usns = usns_of(out, "available", s.location());
        EXPECT_EQ(1u, usns.count(typed)) << joined(out);
        if (strcmp(target, "ssdp:all") == 0) {
            EXPECT_EQ(1u, usns.count(device)) << joined(out);
            EXPECT_EQ(1u, usns.count(device + "::upnp:rootdevice")) << joined(out);
        }
    }
}

// A browse that found the device sees each of its resources go when the server stops.
TEST(DiscoveryClients, GssdpSeesTheDeviceGoAtTheStop) {
    NEED(PY, "python3");
    NEED_GSSDP();
    ENTER_DISC_NET(net);
    std::unique_ptr<found_server> s(new found_server);
    const std::string location = s->location();
    FILE* p = popen(("timeout 20 " + net.tv.in() + PY + " " + clients_dir() +
                     "/gssdp_browse.py sd1 ssdp:all 5 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // found by then
    s.reset();  // the stop: byebye for each
    const std::vector<std::string> out = lines_until_end(p);
    const std::string device = std::string("uuid:") + UUID;
    const std::set<std::string> all = {device, device + "::upnp:rootdevice", device + "::" + MS,
                                       device + "::urn:schemas-upnp-org:service:ContentDirectory:1",
                                       device + "::urn:schemas-upnp-org:service:ConnectionManager:1"};
    EXPECT_EQ(all, usns_of(out, "available", location)) << joined(out);
    EXPECT_EQ(all, usns_of(out, "unavailable", location)) << joined(out);
}

// GUPnP's control point finds the ContentDirectory, subscribes and is told its SystemUpdateID;
// a file it then writes into the shared folder brings a larger one within 3 s (the script's
// own bound: the kernel's notice, no poll); it unsubscribes, and the server holds no
// subscription after.
TEST(DiscoveryClients, GupnpHearsOfAFileAdded) {
    NEED(PY, "python3");
    NEED_GUPNP();
    TempDir media;
    ENTER_DISC_NET(net);
    found_server s;
    ASSERT_EQ(0, tovls_add_root("media", media.path.c_str()));
    std::vector<std::string> out = lines_of(net.tv.in() + PY + " " + clients_dir() +
                                                "/gupnp_events.py sd1 '" + media.path + "' 15",
                                            25);
    const std::string all = joined(out);
    unsigned long initial = 0, change = 0;
    bool unsubscribed = false;
    for (const std::string& l : out) {
        sscanf(l.c_str(), "initial %lu", &initial);
        sscanf(l.c_str(), "change %lu", &change);
        unsubscribed = unsubscribed || l == "unsubscribed";
    }
    EXPECT_NE(0ul, initial) << all;
    EXPECT_LT(initial, change) << all;
    EXPECT_TRUE(unsubscribed) << all;
    for (int i = 0; i < 100 && gena_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, gena_count()) << all;
    tovls_remove_root("media");
}

// The answers node-ssdp's client gets for target within seconds, as (usn, location) pairs.
static std::set<std::pair<std::string, std::string>> node_ssdp_search(const disc_net& net,
                                                                      const char* target,
                                                                      int seconds,
                                                                      std::string* raw) {
    std::vector<std::string> out = lines_of(net.tv.in() + "node " + clients_dir() +
                                                "/ssdp_search.mjs " + target + " " +
                                                std::to_string(seconds),
                                            seconds + 15);
    *raw = joined(out);
    std::set<std::pair<std::string, std::string>> found;
    for (const std::string& l : out) {
        auto field = [&](const char* name) {
            std::string key = std::string("\"") + name + "\":\"";
            size_t a = l.find(key);
            if (a == std::string::npos) return std::string();
            a += key.size();
            return l.substr(a, l.find('"', a) - a);
        };
        if (l[0] == '{') found.insert({field("usn"), field("location")});
    }
    return found;
}

static bool node_ssdp_installed() {
    struct stat st;
    return stat((clients_dir() + "/node_modules/node-ssdp/package.json").c_str(), &st) == 0;
}

TEST(DiscoveryClients, NodeSsdpFindsIt) {
    NEED("node", "nodejs");
    if (!node_ssdp_installed()) {
        std::string msg = "node-ssdp is not installed in tests/clients (scripts/clients-deps.sh)";
        printf("%s\n", msg.c_str());
        if (getenv("CI") && strcmp(getenv("CI"), "true") == 0) FAIL() << msg;
        GTEST_SKIP() << msg;
    }
    ENTER_DISC_NET(net);
    found_server s;
    std::string raw;
    auto found = node_ssdp_search(net, MS, 3, &raw);
    EXPECT_EQ(1u, found.count({std::string("uuid:") + UUID + "::" + MS, s.location()})) << raw;
    found = node_ssdp_search(net, "ssdp:all", 3, &raw);
    EXPECT_EQ(5u, found.size()) << raw;
}

// minidlna over its own folders in dir, on sd0, in the foreground; stopped by its PID.
struct minidlna_peer {
    pid_t pid = -1;
    std::string log;
    explicit minidlna_peer(const TempDir& dir) {
        make_dir(dir / "media");
        make_dir(dir / "db");
        write_file(dir / "media/clip.mp3", std::string(4096, 'x'));
        write_file(dir / "minidlna.conf",
                   "media_dir=A," + dir.path + "/media\ndb_dir=" + dir.path + "/db\nlog_dir=" +
                       dir.path + "/db\nnetwork_interface=sd0\nport=8200\n"
                       "friendly_name=peer\ninotify=no\nnotify_interval=60\n");
        log = dir / "minidlna.out";
        std::string conf = dir / "minidlna.conf", pidfile = dir / "minidlna.pid";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char* const argv[] = {const_cast<char*>("minidlnad"), const_cast<char*>("-d"),
                              const_cast<char*>("-f"), const_cast<char*>(conf.c_str()),
                              const_cast<char*>("-P"), const_cast<char*>(pidfile.c_str()),
                              nullptr};
        if (posix_spawnp(&pid, "minidlnad", &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~minidlna_peer() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {  // 5 s, then it is ended outright
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    minidlna_peer(const minidlna_peer&) = delete;
    minidlna_peer& operator=(const minidlna_peer&) = delete;
};

TEST(DiscoveryClients, FoundBesideMinidlnaByTheSameSearch) {
    NEED("minidlnad", "minidlna");
    NEED("node", "nodejs");
    if (!node_ssdp_installed()) GTEST_SKIP() << "node-ssdp is not installed in tests/clients";
    ENTER_DISC_NET(net);
    TempDir dir;
    // minidlna first: the server then shares the port it holds.
    minidlna_peer peer(dir);
    ASSERT_GT(peer.pid, 0) << "minidlnad did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // its socket and first scan
    found_server s;
    std::string raw;
    std::set<std::string> servers;
    for (int round = 0; round < 3 && servers.size() < 2; ++round) {
        servers.clear();
        for (const auto& f : node_ssdp_search(net, MS, 3, &raw)) {
            if (f.second == s.location()) EXPECT_EQ(std::string("uuid:") + UUID + "::" + MS, f.first);
            else EXPECT_EQ(0u, f.second.find("http://10.250.0.1:8200/")) << raw;
            servers.insert(f.second);
        }
    }
    EXPECT_EQ(2u, servers.size()) << raw << "\nminidlna said:\n" << read_file(peer.log);
    EXPECT_EQ(1u, servers.count(s.location())) << raw;
}

// GSSDP's browser on the TV's side, made on each end's link-local address as a TV's stack
// is: on v6tv it finds every target at http://[fd6c:1::1]:PORT/upnp/device.xml, which answers
// there with the device's UDN and a URLBase without a zone, as it does at its link-local
// address; on lltv, whose far end holds only a link-local address, it finds nothing.
TEST(DiscoveryClients, GssdpFindsItOverIpv6AtALocationWithoutAZone) {
    NEED(PY, "python3");
    NEED_GSSDP();
    NEED("curl", "curl");
    ENTER_DISC_NET6(net);
    found_server s("fd6c:1::1,fe80::1%v6srv,fe80::3%llsrv");
    const std::string port = std::to_string(s.port);
    const std::string location = "http://[fd6c:1::1]:" + port + "/upnp/device.xml";
    const std::string script = clients_dir() + "/gssdp_browse.py";
    FILE* lone = popen(("timeout 20 " + net.tv.in() + PY + " " + script +
                        " lltv ssdp:all 4 fe80::4 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, lone);
    std::vector<std::string> out =
        lines_of(net.tv.in() + PY + " " + script + " v6tv ssdp:all 4 fe80::2", 20);
    std::vector<std::string> none = lines_until_end(lone);
    const std::string device = std::string("uuid:") + UUID;
    const std::set<std::string> all = {device, device + "::upnp:rootdevice", device + "::" + MS,
                                       device + "::urn:schemas-upnp-org:service:ContentDirectory:1",
                                       device + "::urn:schemas-upnp-org:service:ConnectionManager:1"};
    EXPECT_EQ(all, usns_of(out, "available", location)) << joined(out);
    EXPECT_TRUE(usns_of(none, "available", "").empty()) << joined(none);
    const std::string body = joined(lines_of(net.tv.in() + "curl -s -g " + location, 10));
    EXPECT_NE(std::string::npos, body.find("<UDN>uuid:" + std::string(UUID) + "</UDN>")) << body;
    EXPECT_NE(std::string::npos, body.find("<URLBase>http://[fd6c:1::1]:" + port + "/</URLBase>")) << body;
    // Reached at its link-local address, by the zone of the TV's own end: the URLBase names
    // the address without the server's zone, which would name no interface of the TV's.
    const std::string local = joined(lines_of(net.tv.in() + "curl -s -g 'http://[fe80::1%v6tv]:" +
                                                  port + "/upnp/device.xml'", 10));
    EXPECT_NE(std::string::npos, local.find("<URLBase>http://[fe80::1]:" + port + "/</URLBase>")) << local;
}
