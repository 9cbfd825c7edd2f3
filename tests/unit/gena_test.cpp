// gena_test: the event subscriptions' table (what each SUBSCRIBE and UNSUBSCRIBE gets, the
// bound of 32, expiry) and the notifications over real sockets on 127.0.0.1: the first with
// SEQ 0, one per change at most every 2 s, a callback that never answers let go at its bound.
// The table's clock is the tests' own: every time is passed in, so nothing waits on a timer.
#include "gena.h"
#include "plat.h"
#include "roots.h"
#include "support.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>

namespace {

// A subscriber's listening socket on 127.0.0.1, a port the system picks.
struct callback_server {
    int fd = -1;
    int port = 0;
    callback_server() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            ADD_FAILURE() << "no listening socket";
        port = ntohs(a.sin_port);
    }
    ~callback_server() { close(fd); }
    std::string url(const char* path = "/ev") const {
        return "<http://127.0.0.1:" + std::to_string(port) + path + ">";
    }
    callback_server(const callback_server&) = delete;
    callback_server& operator=(const callback_server&) = delete;
};

// The table emptied and the notifications' poller made for one test; both gone at its end.
struct Gena : ::testing::Test {
    plat_poller* p = nullptr;
    long long t0 = 0;
    void SetUp() override {
        p = plat_poller_new();
        ASSERT_NE(nullptr, p);
        gena_stop();
        gena_start(p);
        t0 = plat_mono_ms();
    }
    void TearDown() override {
        gena_stop();
        plat_poller_free(p);
    }
    gena_answer ask(const char* method, const char* callback, const char* nt, const char* sid,
                    const char* timeout, long long now, upnp_service s = UPNP_CDS,
                    const char* peer = "127.0.0.1") {
        gena_request rq = {method, peer, callback, nt, sid, timeout};
        gena_answer a;
        gena_answer_at(s, &rq, now, &a);
        return a;
    }
    gena_answer subscribe(const std::string& cb, long long now, const char* timeout = nullptr) {
        return ask("SUBSCRIBE", cb.c_str(), "upnp:event", nullptr, timeout, now);
    }
    // Lets the notifications on their way go on (at most turns waits of 20 ms) until done().
    template <class F> void pump(F done, int turns = 100) {
        for (int i = 0; i < turns && !done(); ++i) {
            plat_event ev[8];
            int n = plat_poller_wait(p, ev, 8, 20);
            for (int k = 0; k < n; ++k) EXPECT_EQ(1, gena_event(ev[k].tag, 0));
        }
    }
    bool sending(const char* sid) {
        unsigned seq = 0;
        int busy = 0;
        EXPECT_EQ(0, gena_peek(sid, &seq, &busy));
        return busy != 0;
    }
    unsigned next_seq(const char* sid) {
        unsigned seq = 0;
        int busy = 0;
        EXPECT_EQ(0, gena_peek(sid, &seq, &busy));
        return seq;
    }
};

// One notification as the subscriber reads it: accepted, its head and body read whole, then
// answered 200 and closed, or with held given left open and unanswered in *held. "" when none
// came.
std::string take_notify(Gena* f, int lfd, int* held = nullptr) {
    int c = -1;
    f->pump([&] {
        pollfd q = {lfd, POLLIN, 0};
        if (poll(&q, 1, 0) == 1) c = accept(lfd, nullptr, nullptr);
        return c >= 0;
    });
    if (c < 0) return "";
    std::string got;
    size_t want = std::string::npos;
    f->pump([&] {
        char buf[4096];
        pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 0) == 1) {
            ssize_t k = recv(c, buf, sizeof buf, 0);
            if (k <= 0) return true;
            got.append(buf, (size_t)k);
        }
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            size_t at = got.find("CONTENT-LENGTH: ");
            if (at != std::string::npos) want = end + 4 + std::stoul(got.substr(at + 16));
        }
        return want != std::string::npos && got.size() >= want;
    });
    if (held) {
        *held = c;
        return got;
    }
    send_str(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    close(c);
    return got;
}

std::string line_of(const std::string& msg, const std::string& name) {
    size_t at = msg.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return msg.substr(at, msg.find("\r\n", at) - at);
}

}  // namespace

// What each request gets: the new subscription's duration, the refusals of a SID beside an NT
// or CALLBACK (400) and of a missing or foreign callback, a wrong NT, an unknown SID (412).
TEST_F(Gena, AnswersPerRequest) {
    struct answer_case {
        const char* method;
        const char* callback;
        const char* nt;
        const char* sid;
        const char* timeout;
        const char* peer;
        int code;
        int timeout_s;
    };
    const answer_case CASES[] = {
        {"SUBSCRIBE", "<http://127.0.0.1:9/e>", "upnp:event", nullptr, "Second-300", "127.0.0.1", 200, 300},
        {"SUBSCRIBE", "<http://127.0.0.1/>", "upnp:event", nullptr, "Second-infinite", "127.0.0.1", 200, 1800},
        {"SUBSCRIBE", "<http://127.0.0.1:9>", "upnp:event", nullptr, "Second-99999", "127.0.0.1", 200, 1800},
        {"SUBSCRIBE", "<HTTP://127.0.0.1:9/a?b><http://x/>", "upnp:event", nullptr, nullptr, "127.0.0.1", 200, 1800},
        {"SUBSCRIBE", "<http://[fd00::2]:9/e>", "upnp:event", nullptr, "Second-60", "fd00::2", 200, 60},
        {"SUBSCRIBE", "<http://10.1.2.3:9/e>", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://localhost:9/e>", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<https://127.0.0.1:9/e>", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "http://127.0.0.1:9/e", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://127.0.0.1:0/e>", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://127.0.0.1:9/a b>", "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", nullptr, "upnp:event", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://127.0.0.1:9/e>", nullptr, nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://127.0.0.1:9/e>", "upnp:other", nullptr, nullptr, "127.0.0.1", 412, 0},
        {"SUBSCRIBE", "<http://127.0.0.1:9/e>", "upnp:event", "uuid:x", nullptr, "127.0.0.1", 400, 0},
        {"SUBSCRIBE", nullptr, "upnp:event", "uuid:x", nullptr, "127.0.0.1", 400, 0},
        {"SUBSCRIBE", nullptr, nullptr, "uuid:x", nullptr, "127.0.0.1", 412, 0},
        {"UNSUBSCRIBE", nullptr, nullptr, nullptr, nullptr, "127.0.0.1", 412, 0},
        {"UNSUBSCRIBE", nullptr, nullptr, "uuid:x", nullptr, "127.0.0.1", 412, 0},
        {"UNSUBSCRIBE", "<http://127.0.0.1:9/e>", nullptr, "uuid:x", nullptr, "127.0.0.1", 400, 0},
    };
    for (const answer_case& c : CASES) {
        gena_answer a = ask(c.method, c.callback, c.nt, c.sid, c.timeout, t0, UPNP_CDS, c.peer);
        SCOPED_TRACE(std::string(c.method) + " " + (c.callback ? c.callback : "-"));
        EXPECT_EQ(c.code, a.code);
        EXPECT_EQ(c.timeout_s, a.timeout_s);
        if (c.code == 200) {
            EXPECT_EQ(0, strncmp(a.sid, "uuid:", 5)) << a.sid;
        }
    }
}

// A renewal keeps the SID and moves the expiry; a SID is one service's only; an end is final.
TEST_F(Gena, RenewalAndEndBySid) {
    gena_answer a = subscribe("<http://127.0.0.1:9/e>", t0, "Second-10");
    ASSERT_EQ(200, a.code);
    EXPECT_EQ(412, ask("SUBSCRIBE", nullptr, nullptr, a.sid, nullptr, t0, UPNP_CMS).code);
    gena_answer r = ask("SUBSCRIBE", nullptr, nullptr, a.sid, "Second-20", t0 + 9000);
    EXPECT_EQ(200, r.code);
    EXPECT_STREQ(a.sid, r.sid);
    EXPECT_EQ(20, r.timeout_s);
    EXPECT_EQ(200, ask("SUBSCRIBE", nullptr, nullptr, a.sid, nullptr, t0 + 28000).code);
    EXPECT_EQ(200, ask("UNSUBSCRIBE", nullptr, nullptr, a.sid, nullptr, t0 + 28000).code);
    EXPECT_EQ(412, ask("UNSUBSCRIBE", nullptr, nullptr, a.sid, nullptr, t0 + 28000).code);
    EXPECT_EQ(412, ask("SUBSCRIBE", nullptr, nullptr, a.sid, nullptr, t0 + 28000).code);
    // One not renewed in time is gone: its renewal is refused, the loop drops it.
    gena_answer b = subscribe("<http://127.0.0.1:9/e>", t0, "Second-10");
    EXPECT_EQ(412, ask("SUBSCRIBE", nullptr, nullptr, b.sid, nullptr, t0 + 10000).code);
    gena_tick(t0 + 10000);
    EXPECT_EQ(0, gena_count());
}

// Thirty-two live at most: the next is refused 503 until one ends or expires; the loop's next
// time is then the nearest expiry, and none with the table empty.
TEST_F(Gena, ThirtyTwoAtMost) {
    EXPECT_EQ(-1, gena_tick(t0));
    for (int i = 0; i < GENA_SUBS_MAX; ++i) {
        char timeout[32];
        snprintf(timeout, sizeof timeout, "Second-%d", 100 + i);
        ASSERT_EQ(200, subscribe("<http://127.0.0.1:9/e>", t0, timeout).code) << i;
    }
    EXPECT_EQ(503, subscribe("<http://127.0.0.1:9/e>", t0).code);
    EXPECT_EQ(GENA_SUBS_MAX, gena_count());
    EXPECT_EQ(200, subscribe("<http://127.0.0.1:9/e>", t0 + 100000).code);  // the first expired
    EXPECT_EQ(503, subscribe("<http://127.0.0.1:9/e>", t0 + 100000).code);
    gena_stop();
    gena_start(p);
    EXPECT_EQ(0, gena_count());
    ASSERT_EQ(200, subscribe("<http://127.0.0.1:9/e>", t0, "Second-100").code);
    gena_tick(t0 + 60000);  // the first notification is begun (to a port nobody serves)
    EXPECT_EQ(t0 + 100000, gena_tick(t0 + 60000 + GENA_SEND_MAX_MS));
}

// The first notification says the state with SEQ 0; a change then waits out the 2 s since the
// last one began, however many changes come, and goes with SEQ 1 and the new SystemUpdateID.
TEST_F(Gena, FirstThenModeratedOnChange) {
    callback_server cb;
    gena_answer a = subscribe(cb.url("/ev/cds"), t0);
    ASSERT_EQ(200, a.code);
    EXPECT_EQ(t0 + GENA_FIRST_DELAY_MS, gena_tick(t0));  // nothing begun before its time
    EXPECT_FALSE(sending(a.sid));
    long long t1 = t0 + GENA_FIRST_DELAY_MS;
    gena_tick(t1);
    std::string first = take_notify(this, cb.fd);
    EXPECT_EQ(0u, first.find("NOTIFY /ev/cds HTTP/1.1\r\n")) << first;
    EXPECT_EQ("127.0.0.1:" + std::to_string(cb.port), line_of(first, "HOST"));
    EXPECT_EQ("upnp:event", line_of(first, "NT"));
    EXPECT_EQ("upnp:propchange", line_of(first, "NTS"));
    EXPECT_EQ(a.sid, line_of(first, "SID"));
    EXPECT_EQ("0", line_of(first, "SEQ"));
    const std::string id = "<SystemUpdateID>" + std::to_string(roots_update_id()) + "<";
    EXPECT_NE(std::string::npos, first.find(id)) << first;
    EXPECT_NE(std::string::npos, first.find("<ContainerUpdateIDs>")) << first;
    EXPECT_NE(std::string::npos, first.find("<TransferIDs>")) << first;
    pump([&] { return !sending(a.sid); });
    EXPECT_FALSE(sending(a.sid));
    EXPECT_EQ(t1 + GENA_TIMEOUT_MAX_S * 1000LL - GENA_FIRST_DELAY_MS, gena_tick(t1 + 10));
    roots_mark_changed();
    roots_mark_changed();
    EXPECT_EQ(t1 + GENA_MODERATION_MS, gena_tick(t1 + 500));  // held back
    EXPECT_FALSE(sending(a.sid));
    EXPECT_EQ(1u, next_seq(a.sid));
    gena_tick(t1 + GENA_MODERATION_MS);
    EXPECT_TRUE(sending(a.sid));
    std::string second = take_notify(this, cb.fd);
    EXPECT_EQ("1", line_of(second, "SEQ"));
    EXPECT_NE(std::string::npos,
              second.find("<SystemUpdateID>" + std::to_string(roots_update_id()) + "<"));
    pump([&] { return !sending(a.sid); });
    gena_tick(t1 + 3 * GENA_MODERATION_MS);  // nothing changed since: nothing sent
    EXPECT_FALSE(sending(a.sid));
    EXPECT_EQ(2u, next_seq(a.sid));
}

// The ConnectionManager's first notification carries its three variables.
TEST_F(Gena, ConnectionManagerState) {
    callback_server cb;
    gena_answer a = ask("SUBSCRIBE", cb.url().c_str(), "upnp:event", nullptr, nullptr, t0,
                        UPNP_CMS);
    ASSERT_EQ(200, a.code);
    gena_tick(t0 + GENA_FIRST_DELAY_MS);
    std::string got = take_notify(this, cb.fd);
    EXPECT_NE(std::string::npos, got.find("<SourceProtocolInfo>http-get:*:video/mp4:")) << got;
    EXPECT_NE(std::string::npos, got.find("<SinkProtocolInfo></SinkProtocolInfo>")) << got;
    EXPECT_NE(std::string::npos, got.find("<CurrentConnectionIDs>0</CurrentConnectionIDs>"));
    roots_mark_changed();  // the ConnectionManager's state never changes with the tree
    pump([&] { return !sending(a.sid); });
    gena_tick(t0 + 10 * GENA_MODERATION_MS);
    EXPECT_FALSE(sending(a.sid));
}

// A subscriber that takes the connection and never answers holds its notification only until
// GENA_SEND_MAX_MS; the subscription stays, and its next change goes out.
TEST_F(Gena, SilentCallbackLetGoAtItsBound) {
    callback_server cb;
    gena_answer a = subscribe(cb.url(), t0);
    ASSERT_EQ(200, a.code);
    long long t1 = t0 + GENA_FIRST_DELAY_MS;
    gena_tick(t1);
    int held = -1;
    std::string first = take_notify(this, cb.fd, &held);  // read, never answered
    EXPECT_EQ("0", line_of(first, "SEQ"));
    pump([] { return false; }, 5);  // a while for an answer that never comes
    EXPECT_TRUE(sending(a.sid));
    EXPECT_EQ(t1 + GENA_SEND_MAX_MS, gena_tick(t1 + 10));
    gena_tick(t1 + GENA_SEND_MAX_MS);
    EXPECT_FALSE(sending(a.sid));
    EXPECT_EQ(1, gena_count());
    roots_mark_changed();
    gena_tick(t1 + GENA_SEND_MAX_MS + 1);
    EXPECT_EQ("1", line_of(take_notify(this, cb.fd), "SEQ"));
    close(held);
}
