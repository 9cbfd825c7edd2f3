// discovery tests: the media server found on a home network of the test's own (disc_net.h):
// the alive notices of every target on each address served at start and byebye at stop, the
// answers to searches by target, on the address each came in on and within the capped delay,
// what is not a search dropped, a flood of searches answered at a bounded rate while HTTP
// still answers, lan's new addresses announced, loopback only when a test asks, no UDP socket
// at all with upnp 0, a port held by another taken once it is free, and over IPv6 the answers
// from the address searched, naming one without a zone, none on a link-local-only interface.
#include "http_util.h"
#include "disc_net.h"
#include "ssdp.h"
#include <sys/ioctl.h>
#include <atomic>
#include <set>

static const char UUID[] = "0b1f8e4a-4f2c-4c61-9d55-1a2b3c4d5e6f";
static const char MS[] = "urn:schemas-upnp-org:device:MediaServer:1";
static const char CDS[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
static const char CMS[] = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The server with upnp 1 on bind_ip and a free port, the device's UUID fixed; stopped (once)
// by stop() or when the test ends.
struct upnp_server {
    int port = 0;
    bool up = false;
    explicit upnp_server(const char* bind_ip, const char* upnp = "1") {
        EXPECT_EQ(0, tovls_config("bind_ip", bind_ip)) << tovls_last_error();
        tovls_config("port", "0");
        tovls_config("upnp", upnp);
        tovls_config("device_uuid", UUID);
        up = tovls_start() == 0;
        EXPECT_TRUE(up) << tovls_last_error();
        port = tovls_port();
    }
    void stop() {
        if (up) tovls_stop();
        up = false;
    }
    ~upnp_server() {
        stop();
        tovls_config("bind_ip", nullptr);
        tovls_config("upnp", nullptr);
        tovls_config("device_uuid", nullptr);
    }
    upnp_server(const upnp_server&) = delete;
    upnp_server& operator=(const upnp_server&) = delete;
};

static std::string location(const char* addr, int port) {
    return "http://" + std::string(addr) + ":" + std::to_string(port) + "/upnp/device.xml";
}

static const std::set<std::string> ALL_TYPES = {"upnp:rootdevice", std::string("uuid:") + UUID, MS,
                                                CDS, CMS};

// The NT of every notice in got that came from addr:1900 with the given NTS; each one's
// lines checked on the way (LOCATION and CACHE-CONTROL for alive ones, none for byebye).
static std::multiset<std::string> notices_from(const std::vector<dgram>& got, const char* addr,
                                               int port, const char* nts) {
    std::multiset<std::string> nts_seen;
    for (const dgram& d : got) {
        if (d.text.compare(0, 17, "NOTIFY * HTTP/1.1") != 0 || d.from != std::string(addr) + ":1900" ||
            dgram_header(d.text, "NTS") != nts)
            continue;
        std::string nt = dgram_header(d.text, "NT");
        std::string usn = std::string("uuid:") + UUID + (nt.compare(0, 5, "uuid:") == 0 ? "" : "::" + nt);
        EXPECT_EQ(usn, dgram_header(d.text, "USN")) << d.text;
        if (strcmp(nts, "ssdp:alive") == 0) {
            EXPECT_EQ(location(addr, port), dgram_header(d.text, "LOCATION")) << d.text;
            EXPECT_EQ("max-age=1800", dgram_header(d.text, "CACHE-CONTROL")) << d.text;
        } else {
            EXPECT_EQ("", dgram_header(d.text, "LOCATION")) << d.text;
        }
        nts_seen.insert(nt);
    }
    return nts_seen;
}

static std::multiset<std::string> once_each() {
    return std::multiset<std::string>(ALL_TYPES.begin(), ALL_TYPES.end());
}

TEST(Discovery, AnnouncesEveryTargetOnEachAddressAndSaysByebyeAtStop) {
    ENTER_DISC_NET(net);
    int tv = tv_socket(net.tv, "0.0.0.0", 1900, {"10.250.0.2", "10.251.0.2"});
    ASSERT_GE(tv, 0);
    upnp_server s("10.250.0.1,10.251.0.1");
    // The first round at once, the second 1.5 s later: one round in the first second.
    std::vector<dgram> got = collect(tv, 1000);
    for (const char* a : {"10.250.0.1", "10.251.0.1"})
        EXPECT_EQ(once_each(), notices_from(got, a, s.port, "ssdp:alive")) << a;
    got = collect(tv, 1000);
    for (const char* a : {"10.250.0.1", "10.251.0.1"})
        EXPECT_EQ(once_each(), notices_from(got, a, s.port, "ssdp:alive")) << a << ", again";
    s.stop();
    got = collect(tv, 500);
    for (const char* a : {"10.250.0.1", "10.251.0.1"})
        EXPECT_EQ(once_each(), notices_from(got, a, s.port, "ssdp:byebye")) << a;
    close(tv);
}

// A search datagram and the targets of its answers.
struct search_case {
    std::string datagram;
    std::multiset<std::string> want;  // the ST of each answer
};

TEST(Discovery, AnswersEachSearchFromTheAddressItCameInOn) {
    ENTER_DISC_NET(net);
    upnp_server s("10.250.0.1,10.251.0.1");
    const std::string uuid = std::string("uuid:") + UUID;
    const std::string big = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\nX: " +
                            std::string(2100, 'x') + "\r\n\r\n";
    const search_case cases[] = {
        {msearch("ssdp:all", 3), once_each()},  // MX past 1 s waits 1 s at most
        {msearch("upnp:rootdevice", 1), {"upnp:rootdevice"}},
        {msearch(uuid, 1), {uuid}},
        {msearch("UUID:0B1F8E4A-4F2C-4C61-9D55-1A2B3C4D5E6F", 1), {uuid}},
        {msearch(MS, 2), {MS}},
        {msearch(CDS, 0), {CDS}},
        {msearch(CMS, 1), {CMS}},
    };
    // Each dropped without an answer: searches for what this device is not, and datagrams
    // that are not searches or not well-formed ones.
    const std::string dropped[] = {
        msearch("urn:schemas-upnp-org:device:MediaRenderer:1", 1),
        msearch("uuid:00000000-0000-0000-0000-000000000000", 1),
        "M-SEARCH * HTTP/1.1\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\nMAN: \"ssdp:discover\"\nMX: 1\nST: ssdp:all\n\n",
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: x\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\nmore",
        "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n",
        big,
        std::string("M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all") + '\0' + "\r\n\r\n",
    };
    // Each searcher's network: the one it searches on, and the address its answers must name.
    for (const char* net_addr : {"10.250.0", "10.251.0"}) {
        const std::string mine = std::string(net_addr) + ".2", ours = std::string(net_addr) + ".1";
        int tv = tv_socket(net.tv, mine.c_str(), 0);
        ASSERT_GE(tv, 0);
        for (bool unicast : {false, true}) {
            SCOPED_TRACE((unicast ? "unicast on " : "multicast on ") + mine);
            const char* to = unicast ? ours.c_str() : DISC_GROUP;
            auto check = [&](const std::vector<dgram>& got, const std::multiset<std::string>& want,
                             const std::string& what) {
                std::multiset<std::string> sts;
                for (const dgram& d : got) {
                    const std::string st = dgram_header(d.text, "ST");
                    sts.insert(st);
                    EXPECT_EQ(0u, d.text.find("HTTP/1.1 200 OK\r\n")) << d.text;
                    EXPECT_EQ(ours + ":1900", d.from);
                    EXPECT_EQ(location(ours.c_str(), s.port), dgram_header(d.text, "LOCATION"));
                    EXPECT_EQ("max-age=1800", dgram_header(d.text, "CACHE-CONTROL"));
                    EXPECT_EQ(st == uuid ? uuid : uuid + "::" + st, dgram_header(d.text, "USN"));
                    EXPECT_NE("", dgram_header(d.text, "DATE"));
                }
                EXPECT_EQ(want, sts) << what;
            };
            for (const search_case& c : cases) {
                ASSERT_TRUE(send_dgram(tv, to, 1900, c.datagram));
                check(collect(tv, 1300, c.want.size()), c.want, c.datagram);
            }
            // The dropped ones together, then one search: only its answer comes.
            for (const std::string& d : dropped) ASSERT_TRUE(send_dgram(tv, to, 1900, d));
            ASSERT_TRUE(send_dgram(tv, to, 1900, msearch(uuid, 1)));
            check(collect(tv, 1300), {uuid}, "after the dropped datagrams");
        }
        close(tv);
    }
}

TEST(Discovery, AFloodOfSearchesIsAnsweredAtABoundedRateWhileHttpAnswers) {
    ENTER_DISC_NET(net);
    upnp_server s("10.250.0.1");
    int tv = tv_socket(net.tv, "10.250.0.2", 0);
    ASSERT_GE(tv, 0);
    int big = 1 << 20;
    setsockopt(tv, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::atomic<int> answers{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < until) {
            char buf[2048];
            if (recv(tv, buf, sizeof buf, 0) > 0) ++answers;
        }
    });
    const int searches = 10000;
    const std::string d = msearch("ssdp:all", 1);
    auto t0 = std::chrono::steady_clock::now();
    int pings = 0, pongs = 0;
    // 10,000 searches over about 2 s, a GET between every thousand.
    for (int i = 0; i < searches; ++i) {
        send_dgram(tv, "10.250.0.1", 1900, d);
        if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 1000 == 999) {
            ++pings;
            http_resp r = http_get_at("10.250.0.1", s.port, "/api/ping");
            if (r.status == 200) ++pongs;
        }
    }
    double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last answers' delay
    done = true;
    reader.join();
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(tv);
    EXPECT_EQ(pings, pongs) << "HTTP went unanswered during the flood";
    // The bucket: 40 at once and 20 a second, in whole searches of five answers.
    int bound = SSDP_BURST_ANSWERS + (int)(SSDP_ANSWERS_PER_S * total_s) + 5;
    printf("flood: %d searches in %.2f s, %d answers in %.2f s (bound %d)\n", searches, flood_s,
           answers.load(), total_s, bound);
    EXPECT_GE(answers.load(), SSDP_BURST_ANSWERS);
    EXPECT_LE(answers.load(), bound);
    EXPECT_EQ(0, answers.load() % 5);
}

TEST(Discovery, AnnouncesAnAddressLanFindsWhileRunning) {
    ENTER_DISC_NET(net);
    int tv = tv_socket(net.tv, "0.0.0.0", 1900, {"10.250.0.2"});
    ASSERT_GE(tv, 0);
    upnp_server s("lan");
    std::vector<dgram> got = collect(tv, 700);
    EXPECT_EQ(once_each(), notices_from(got, "10.250.0.1", s.port, "ssdp:alive"));
    ASSERT_TRUE(run_quiet("ip addr add 10.250.0.9/24 dev sd0"));
    got = collect(tv, 3000);  // found by the next reading, 2 s at most; the repeat may follow
    std::multiset<std::string> seen = notices_from(got, "10.250.0.9", s.port, "ssdp:alive");
    EXPECT_EQ(ALL_TYPES, std::set<std::string>(seen.begin(), seen.end()));
    // A search then names whichever of the two it was sent to.
    int q = tv_socket(net.tv, "10.250.0.2", 0);
    ASSERT_GE(q, 0);
    ASSERT_TRUE(send_dgram(q, "10.250.0.9", 1900, msearch("upnp:rootdevice", 1)));
    got = collect(q, 1300);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(location("10.250.0.9", s.port), dgram_header(got[0].text, "LOCATION"));
    close(q);
    close(tv);
}

// The UDP sockets of this namespace, from the kernel's table: each local port.
static std::vector<unsigned> udp_ports(void) {
    std::vector<unsigned> ports;
    FILE* f = fopen("/proc/thread-self/net/udp", "r");
    if (!f) return ports;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned addr = 0, port = 0;
        if (sscanf(line, " %*d: %x:%x", &addr, &port) == 2) ports.push_back(port);
    }
    fclose(f);
    return ports;
}

struct socket_case {
    const char* upnp;
    const char* bind_ip;
    int loopback_hook;
    bool socket;  // a UDP socket on 1900 while it runs
};

TEST(Discovery, OpensItsSocketOnlyWithUpnpAndAnAddressToAnnounce) {
    const socket_case cases[] = {
        {"0", "10.250.0.1", 0, false},
        {"0", "10.250.0.1", 1, false},
        {"1", "127.0.0.1", 0, false},
        {"1", "10.250.0.1", 0, true},
        {"1", "127.0.0.1", 1, true},
    };
    ENTER_DISC_NET(net);
    for (const socket_case& c : cases) {
        SCOPED_TRACE(std::string("upnp ") + c.upnp + " on " + c.bind_ip + (c.loopback_hook ? ", loopback hook" : ""));
        hook_scope loop(srv_set_ssdp_loopback, c.loopback_hook);
        upnp_server s(c.bind_ip, c.upnp);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<unsigned> ports = udp_ports();
        if (c.socket) {
            EXPECT_EQ(std::vector<unsigned>{1900}, ports);
        } else {
            EXPECT_TRUE(ports.empty()) << ports.size() << " UDP sockets, the first on " << ports[0];
        }
        s.stop();
        EXPECT_TRUE(udp_ports().empty()) << "left open at stop";
    }
}

// With the test hook, loopback is announced and a search sent to it is answered naming it.
TEST(Discovery, AnswersOnLoopbackWhenATestAsks) {
    ENTER_DISC_NET(net);
    hook_scope loop(srv_set_ssdp_loopback, 1);
    upnp_server s("127.0.0.1");
    int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(q, 0);
    timeval t = {0, 100000};
    setsockopt(q, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ASSERT_TRUE(send_dgram(q, "127.0.0.1", 1900, msearch("ssdp:all", 1)));
    std::vector<dgram> got = collect(q, 1300);
    ASSERT_EQ(5u, got.size());
    for (const dgram& d : got) {
        EXPECT_EQ(location("127.0.0.1", s.port), dgram_header(d.text, "LOCATION"));
        EXPECT_EQ("127.0.0.1:1900", d.from);
    }
    close(q);
}

// A port held by a socket that shares it with nobody: the server runs without discovery, and
// announces itself once the port is free, tried again every 2 s.
TEST(Discovery, TakesThePortOnceItIsFree) {
    ENTER_DISC_NET(net);
    int tv = tv_socket(net.tv, "0.0.0.0", 1900, {"10.250.0.2"});
    ASSERT_GE(tv, 0);
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = v4("0.0.0.0", 1900);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any));
    upnp_server s("10.250.0.1");
    EXPECT_EQ(200, http_get_at("10.250.0.1", s.port, "/api/ping").status);
    std::vector<dgram> got = collect(tv, 1000);
    EXPECT_TRUE(notices_from(got, "10.250.0.1", s.port, "ssdp:alive").empty());
    EXPECT_EQ(std::vector<unsigned>{1900}, udp_ports());  // the holder's alone
    close(holder);
    got = collect(tv, 2500);
    std::multiset<std::string> seen = notices_from(got, "10.250.0.1", s.port, "ssdp:alive");
    EXPECT_EQ(ALL_TYPES, std::set<std::string>(seen.begin(), seen.end()));
    close(tv);
}

// Only searchers on the home network are answered: one from a public or a carrier-grade
// address (forged, or let in by a router) gets nothing, so the device amplifies no flood
// aimed at someone else.
TEST(Discovery, AnswersSearchersOfTheHomeNetworkOnly) {
    ENTER_DISC_NET(net);
    const char* const here[] = {"ip route add 203.0.113.0/24 dev sd0", "ip route add 100.64.0.0/10 dev sd0"};
    const char* const there[] = {"ip addr add 203.0.113.5/24 dev sd1", "ip addr add 100.64.0.5/10 dev sd1"};
    std::string why;
    ASSERT_TRUE(run_steps(here, "", &why) && run_steps(there, net.tv.in(), &why)) << why;
    upnp_server s("10.250.0.1");
    const struct {
        const char* from;
        size_t answers;
    } cases[] = {{"203.0.113.5", 0}, {"100.64.0.5", 0}, {"10.250.0.2", 1}};
    for (const auto& c : cases) {
        int q = tv_socket(net.tv, c.from, 0);
        ASSERT_GE(q, 0) << c.from;
        ASSERT_TRUE(send_dgram(q, "10.250.0.1", 1900, msearch("upnp:rootdevice", 1)));
        EXPECT_EQ(c.answers, collect(q, 1300, c.answers).size()) << c.from;
        close(q);
    }
}

// A UDP socket of the TV's IPv6 side bound to port (0: any) with a receive time-out of 100 ms,
// joined to ff02::c on ifname when asked; *ifindex gets that interface's index there. -1 on
// failure.
static int tv_socket6(const peer_netns& tv, const char* ifname, int port, bool join,
                      unsigned* ifindex) {
    int s = tv.socket_in(SOCK_DGRAM, AF_INET6);
    if (s < 0) return -1;
    ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval t = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    if (ioctl(s, SIOCGIFINDEX, &r) != 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    *ifindex = (unsigned)r.ifr_ifindex;
    if (join) {
        ipv6_mreq m;
        inet_pton(AF_INET6, "ff02::c", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = *ifindex;
        setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
    return s;
}

static bool send_dgram6(int s, const char* addr, unsigned ifindex, const std::string& d) {
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(1900);
    a.sin6_scope_id = ifindex;
    inet_pton(AF_INET6, addr, &a.sin6_addr);
    return sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           (ssize_t)d.size();
}

// Over IPv6 (disc_net.h's second network): a search sent to ff02::c by v6tv is answered from
// the interface's announced address, fd6c:1::1; one sent to fe80::1 from fe80::1, the address
// it came to; both name http://[fd6c:1::1]:PORT, no zone. On lltv, whose far end holds only a
// link-local address, neither kind gets an answer. At the stop every target's byebye goes to
// ff02::c on v6tv from fd6c:1::1.
TEST(Discovery, Ipv6SearchesAnsweredFromTheAddressSearchedAndByebyeAtStop) {
    ENTER_DISC_NET6(net);
    upnp_server s("fd6c:1::1,fe80::1%v6srv,fe80::3%llsrv");
    const std::string where = "http://[fd6c:1::1]:" + std::to_string(s.port) + "/upnp/device.xml";
    unsigned v6tv = 0;
    int group = tv_socket6(net.tv, "v6tv", 1900, true, &v6tv);
    ASSERT_GE(group, 0);
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";
    const struct {
        const char* ifname;
        const char* to;
        const char* from;  // the answers' source; NULL: none
    } cases[] = {{"v6tv", "ff02::c", "fd6c:1::1:1900"}, {"v6tv", "fe80::1", "fe80::1:1900"},
                 {"lltv", "ff02::c", nullptr},          {"lltv", "fe80::3", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + "%" + c.ifname);
        unsigned ifindex = 0;
        int q = tv_socket6(net.tv, c.ifname, 0, false, &ifindex);
        ASSERT_GE(q, 0);
        ASSERT_TRUE(send_dgram6(q, c.to, ifindex, search));
        std::vector<dgram> got = collect(q, 1300, c.from ? 5 : 0);
        std::set<std::string> sts;
        for (const dgram& d : got) {
            EXPECT_EQ(c.from ? c.from : "", d.from) << d.text;
            EXPECT_EQ(where, dgram_header(d.text, "LOCATION")) << d.text;
            sts.insert(dgram_header(d.text, "ST"));
        }
        EXPECT_EQ(c.from ? ALL_TYPES : std::set<std::string>(), sts);
        close(q);
    }
    collect(group, 100);  // what the searches and the start sent to the group
    s.stop();
    std::vector<dgram> got = collect(group, 1000, 5);
    EXPECT_EQ(once_each(), notices_from(got, "fd6c:1::1", s.port, "ssdp:byebye")) << got.size();
    close(group);
}
