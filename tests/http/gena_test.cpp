// gena_test: the event addresses of the media server over real sockets on 127.0.0.1: a
// subscription's answer, its first notification and one for a change of the shared tree, its
// renewal and end; the refusals (a callback to another address, a 33rd subscription, another
// method), and subscribers that never read holding nothing up: the server answers meanwhile
// and lets their notifications go at their bound.
#include "gena.h"
#include "http_util.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <chrono>
#include <thread>

namespace {

struct upnp_on {
    upnp_on() { tovls_config("upnp", "1"); }
    ~upnp_on() { tovls_config("upnp", "0"); }
    upnp_on(const upnp_on&) = delete;
    upnp_on& operator=(const upnp_on&) = delete;
};

// A subscriber's listening socket on 127.0.0.1.
struct subscriber {
    int fd = -1;
    int port = 0;
    subscriber() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "no listening socket";
        port = ntohs(a.sin_port);
    }
    ~subscriber() { close(fd); }
    std::string callback() const {
        return "<http://127.0.0.1:" + std::to_string(port) + "/event>";
    }
    // The next notification, read whole and answered 200; "" when none came within 10 s.
    std::string next() {
        pollfd q = {fd, POLLIN, 0};
        if (poll(&q, 1, 10000) != 1) return "";
        int c = accept(fd, nullptr, nullptr);
        timeval tv = {10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (int i = 0; i < 64; ++i) {
            size_t end = got.find("\r\n\r\n");
            size_t at = got.find("CONTENT-LENGTH: ");
            if (end != std::string::npos && at != std::string::npos &&
                got.size() >= end + 4 + std::stoul(got.substr(at + 16)))
                break;
            ssize_t k = recv(c, buf, sizeof buf, 0);
            if (k <= 0) break;
            got.append(buf, (size_t)k);
        }
        send_str(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        close(c);
        return got;
    }
    subscriber(const subscriber&) = delete;
    subscriber& operator=(const subscriber&) = delete;
};

std::string line_of(const std::string& msg, const std::string& name) {
    size_t at = msg.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return msg.substr(at, msg.find("\r\n", at) - at);
}

http_resp gena(int port, const std::string& method, const std::string& path,
               const std::string& lines) {
    return http_raw(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\n" + lines + "Connection: close\r\n\r\n");
}

http_resp subscribe(int port, const std::string& callback, const std::string& more = "") {
    return gena(port, "SUBSCRIBE", "/upnp/event/cds",
                "CALLBACK: " + callback + "\r\nNT: upnp:event\r\n" + more);
}

}  // namespace

// Subscribed, the first notification says the state with SEQ 0; a new file in a shared folder
// brings the next with SEQ 1 and a larger SystemUpdateID, a file in a folder below it the
// next with no poll (the kernel's notices), in a folder made since too, and so does a change
// the host reports; renewed, the SID stays; ended, it is known no more.
TEST(EventsHttp, SubscribeNotifyRenewEnd) {
    upnp_on on;
    TempDir d;
    make_dir(d.path + "/sub");
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("ev", d.path.c_str()));
    tovls_poll_changes();  // the root's first sight
    subscriber s;
    http_resp r = subscribe(srv.port, s.callback(), "TIMEOUT: Second-300\r\n");
    ASSERT_EQ(200, r.status) << r.head;
    const std::string sid = r.header("SID");
    EXPECT_EQ(0u, sid.find("uuid:")) << r.head;
    EXPECT_EQ("Second-300", r.header("TIMEOUT"));
    std::string first = s.next();
    EXPECT_EQ(0u, first.find("NOTIFY /event HTTP/1.1\r\n")) << first;
    EXPECT_EQ(sid, line_of(first, "SID"));
    EXPECT_EQ("0", line_of(first, "SEQ"));
    size_t at = first.find("<SystemUpdateID>");
    ASSERT_NE(std::string::npos, at) << first;
    unsigned long before = std::stoul(first.substr(at + 16));
    write_file(d.path + "/new.mp3", "x");
    tovls_poll_changes();
    std::string second = s.next();
    EXPECT_EQ("1", line_of(second, "SEQ")) << second;
    at = second.find("<SystemUpdateID>");
    ASSERT_NE(std::string::npos, at) << second;
    EXPECT_LT(before, std::stoul(second.substr(at + 16)));
    // A file in a folder below, with no poll: the kernel's notice brings the next.
    write_file(d.path + "/sub/deep.mp3", "x");
    EXPECT_EQ("2", line_of(s.next(), "SEQ"));
    // A folder made since is watched from then on.
    make_dir(d.path + "/later");
    EXPECT_EQ("3", line_of(s.next(), "SEQ"));
    write_file(d.path + "/later/in.mp3", "x");
    EXPECT_EQ("4", line_of(s.next(), "SEQ"));
    // What the host reports brings the next too.
    EXPECT_EQ(0, tovls_notify_change("ev", "sub"));
    EXPECT_EQ("5", line_of(s.next(), "SEQ"));
    r = gena(srv.port, "SUBSCRIBE", "/upnp/event/cds", "SID: " + sid + "\r\n");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(sid, r.header("SID"));
    EXPECT_EQ("Second-1800", r.header("TIMEOUT"));
    EXPECT_EQ(200, gena(srv.port, "UNSUBSCRIBE", "/upnp/event/cds", "SID: " + sid + "\r\n").status);
    EXPECT_EQ(412, gena(srv.port, "UNSUBSCRIBE", "/upnp/event/cds", "SID: " + sid + "\r\n").status);
    EXPECT_EQ(412, gena(srv.port, "SUBSCRIBE", "/upnp/event/cms", "SID: " + sid + "\r\n").status);
    tovls_remove_root("ev");
}

// A callback to another address is refused 412, another method 405; thirty-two subscribers
// that never read their notifications hold none of the server's answers back, a 33rd is
// refused 503, and each of their notifications is let go at its bound.
TEST(EventsHttp, RefusalsAndSilentSubscribers) {
    upnp_on on;
    running_server srv;
    EXPECT_EQ(412, subscribe(srv.port, "<http://10.9.9.9:9/event>").status);
    http_resp g = gena(srv.port, "GET", "/upnp/event/cds", "");
    EXPECT_EQ(405, g.status);
    EXPECT_EQ("SUBSCRIBE, UNSUBSCRIBE", g.header("Allow"));
    subscriber silent;  // takes connections into its queue, never reads one
    std::vector<std::string> sids;
    for (int i = 0; i < GENA_SUBS_MAX; ++i) {
        http_resp r = subscribe(srv.port, silent.callback());
        ASSERT_EQ(200, r.status) << i;
        sids.push_back(r.header("SID"));
    }
    EXPECT_EQ(503, subscribe(srv.port, silent.callback()).status);
    // Their first notifications are on their way to a peer that never reads.
    bool any_sending = false;
    for (int i = 0; i < 100 && !any_sending; ++i) {
        for (const std::string& sid : sids) {
            unsigned seq = 0;
            int sending = 0;
            if (gena_peek(sid.c_str(), &seq, &sending) == 0 && sending) any_sending = true;
        }
        if (!any_sending) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(any_sending);
    EXPECT_EQ(200, http_get(srv.port, "/upnp/device.xml").status);
    // Each is let go within its bound (GENA_SEND_MAX_MS); the subscriptions stay.
    bool all_done = false;
    for (int i = 0; i < 300 && !all_done; ++i) {
        all_done = true;
        for (const std::string& sid : sids) {
            unsigned seq = 0;
            int sending = 0;
            EXPECT_EQ(0, gena_peek(sid.c_str(), &seq, &sending));
            if (sending || seq == 0) all_done = false;
        }
        if (!all_done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(all_done);
    EXPECT_EQ(GENA_SUBS_MAX, gena_count());
    EXPECT_EQ(200, http_get(srv.port, "/upnp/device.xml").status);
}
