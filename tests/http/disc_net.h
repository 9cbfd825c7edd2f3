// disc_net: the home network the discovery tests make for themselves, never the host's: the
// test's thread in a namespace of its own (the server's side) and a second namespace (the
// TV's side), joined by two veth pairs: sd0 10.250.0.1/24 to sd1 10.250.0.2/24 and sd2
// 10.251.0.1/24 to sd3 10.251.0.2/24, multicast on (routed out of sd1 on the TV's side); the
// IPv6 network of the same making; and the datagram helpers those tests share.
#ifndef TOVLS_DISC_NET_H
#define TOVLS_DISC_NET_H

#include "netns_util.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>
#include <cstring>
#include <string>
#include <vector>

#define DISC_GROUP "239.255.255.250"

struct disc_net {
    bool ok = false;
    std::string why;
    peer_netns tv;  // the far ends, sd1 and sd3
    disc_net() {
        if (!enter_private_netns(&why) || !tv.start(&why)) return;
        const std::string pid = std::to_string(tv.pid);
        const std::string move1 = "ip link set sd1 netns " + pid, move3 = "ip link set sd3 netns " + pid;
        const char* const here[] = {
            "ip link set lo up",
            "ip link add sd0 type veth peer name sd1",
            "ip link add sd2 type veth peer name sd3",
            move1.c_str(),
            move3.c_str(),
            "ip addr add 10.250.0.1/24 dev sd0",
            "ip addr add 10.251.0.1/24 dev sd2",
            "ip link set sd0 multicast on up",
            "ip link set sd2 multicast on up",
        };
        const char* const there[] = {
            "ip link set lo up",
            "ip addr add 10.250.0.2/24 dev sd1",
            "ip addr add 10.251.0.2/24 dev sd3",
            "ip link set sd1 multicast on up",
            "ip link set sd3 multicast on up",
            // A TV has a default route on its network; a client that names no interface for
            // its multicast needs one.
            "ip route add 224.0.0.0/4 dev sd1",
        };
        ok = run_steps(here, "", &why) && run_steps(there, tv.in(), &why);
    }
};

// The IPv6 home network: the test's thread in a namespace of its own (the server's side) and a
// second one (the TV's), joined by a veth pair whose ends are named apart (a zone naming the
// server's end names nothing on the TV's), v6srv (fd6c:1::1/64, fe80::1/64) to v6tv
// (fd6c:1::2/64, fe80::2/64), and by a pair with link-local addresses alone, llsrv (fe80::3/64)
// to lltv (fe80::4/64).
struct disc_net6 {
    bool ok = false;
    std::string why;
    peer_netns tv;
    disc_net6() {
        if (!enter_private_netns(&why) || !tv.start(&why)) return;
        const std::string pid = std::to_string(tv.pid);
        const std::string move1 = "ip link set v6tv netns " + pid, move2 = "ip link set lltv netns " + pid;
        const char* const here[] = {
            "ip link set lo up",
            "ip link add v6srv type veth peer name v6tv",
            "ip link add llsrv type veth peer name lltv",
            move1.c_str(),
            move2.c_str(),
            "ip link set v6srv addrgenmode none",
            "ip link set llsrv addrgenmode none",
            "ip -6 addr add fd6c:1::1/64 dev v6srv nodad",
            "ip -6 addr add fe80::1/64 dev v6srv nodad",
            "ip -6 addr add fe80::3/64 dev llsrv nodad",
            "ip link set v6srv multicast on up",
            "ip link set llsrv multicast on up",
        };
        const char* const there[] = {
            "ip link set lo up",
            "ip link set v6tv addrgenmode none",
            "ip link set lltv addrgenmode none",
            "ip -6 addr add fd6c:1::2/64 dev v6tv nodad",
            "ip -6 addr add fe80::2/64 dev v6tv nodad",
            "ip -6 addr add fe80::4/64 dev lltv nodad",
            "ip link set v6tv multicast on up",
            "ip link set lltv multicast on up",
        };
        ok = run_steps(here, "", &why) && run_steps(there, tv.in(), &why);
    }
};

#define ENTER_DISC_NET6(net)                               \
    disc_net6 net;                                         \
    if (!net.ok) {                                         \
        printf("skipped: %s\n", net.why.c_str());          \
        GTEST_SKIP() << net.why;                           \
    }

#define ENTER_DISC_NET(net)                                \
    disc_net net;                                          \
    if (!net.ok) {                                         \
        printf("skipped: %s\n", net.why.c_str());          \
        GTEST_SKIP() << net.why;                           \
    }

inline sockaddr_in v4(const char* addr, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A UDP socket of the TV's side bound to addr:port (port 0: any), with a receive time-out of
// 100 ms, multicast sent out of addr's interface; joined to the group on each address of
// join. -1 on failure.
inline int tv_socket(const peer_netns& tv, const char* addr, int port,
                     const std::vector<const char*>& join = {}) {
    int s = tv.socket_in(SOCK_DGRAM);
    if (s < 0) return -1;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = v4(port == 1900 ? "0.0.0.0" : addr, port);
    timeval tv_ = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv_, sizeof tv_);
    in_addr out;
    inet_pton(AF_INET, addr, &out);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    for (const char* j : join) {
        ip_mreq m;
        inet_pton(AF_INET, DISC_GROUP, &m.imr_multiaddr);
        inet_pton(AF_INET, j, &m.imr_interface);
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_dgram(int s, const char* addr, int port, const std::string& d) {
    sockaddr_in a = v4(addr, port);
    return sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           (ssize_t)d.size();
}

struct dgram {
    std::string text;
    std::string from;  // "ADDR:PORT", an IPv6 address without brackets or scope
};

// Every datagram that arrives on s within ms; with want > 0, those that arrive until want
// have come and 200 ms more (a surplus shows), or ms has passed.
inline std::vector<dgram> collect(int s, int ms, size_t want = 0) {
    std::vector<dgram> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool grace = false;
    while (std::chrono::steady_clock::now() < until) {
        if (want && got.size() >= want && !grace) {
            grace = true;
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            if (end < until) until = end;
        }
        char buf[4096];
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t k = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (k < 0) continue;  // the 100 ms time-out
        char a[INET6_ADDRSTRLEN];
        int port;
        if (from.ss_family == AF_INET6) {
            const sockaddr_in6* f = reinterpret_cast<const sockaddr_in6*>(&from);
            inet_ntop(AF_INET6, &f->sin6_addr, a, sizeof a);  // without its scope
            port = ntohs(f->sin6_port);
        } else {
            const sockaddr_in* f = reinterpret_cast<const sockaddr_in*>(&from);
            inet_ntop(AF_INET, &f->sin_addr, a, sizeof a);
            port = ntohs(f->sin_port);
        }
        got.push_back({std::string(buf, (size_t)k), std::string(a) + ":" + std::to_string(port)});
    }
    return got;
}

// The value of header name in a datagram (case-insensitive name), "" when it has none.
inline std::string dgram_header(const std::string& d, const std::string& name) {
    size_t at = d.find("\r\n");
    while (at != std::string::npos && at + 2 < d.size()) {
        size_t start = at + 2, end = d.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        size_t colon = d.find(':', start);
        if (colon < end && strncasecmp(d.c_str() + start, name.c_str(), name.size()) == 0 &&
            colon - start == name.size()) {
            size_t v = colon + 1;
            while (v < end && d[v] == ' ') ++v;
            return d.substr(v, end - v);
        }
        at = end;
    }
    return "";
}

inline std::string msearch(const std::string& st, int mx) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
           std::to_string(mx) + "\r\nST: " + st + "\r\n\r\n";
}

#endif  // TOVLS_DISC_NET_H
