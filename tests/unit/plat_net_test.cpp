// plat_net tests: the SIGPIPE setting; receives, sends and kernel file sends that report a
// count, "would block" or "closed", on real socket pairs; the non-blocking listener and accept;
// the datagrams discovery uses; and the poller over real sockets.
#include "plat_net.h"
#include "plat_poll.h"
#include "plat_udp.h"
#include "plat.h"
#include "support.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------
// Sockets

TEST(PlatNetInit, IgnoresBrokenPipes) {
    EXPECT_EQ(0, plat_net_init());
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &now));
    EXPECT_TRUE(now.sa_handler == SIG_IGN);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[1]);
    ssize_t k = write(sv[0], "x", 1);  // still alive, and the error is readable
    int e = errno;
    EXPECT_EQ(-1, k);
    EXPECT_EQ(EPIPE, e);
    close(sv[0]);
}

TEST(PlatRecvSend, CountWouldBlockAndClosed) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ASSERT_EQ(0, plat_sock_nonblock(sv[0]));
    char buf[16];
    EXPECT_EQ(PLAT_IO_AGAIN, plat_recv(sv[0], buf, sizeof buf));  // nothing there yet
    EXPECT_EQ(5, plat_send2(sv[1], "he", 2, "llo", 3, 0));            // both pieces in one call
    EXPECT_EQ(5, plat_recv(sv[0], buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    EXPECT_EQ(3, plat_send2(sv[1], "abc", 3, nullptr, 0, 0));
    plat_sock_close(sv[1]);
    EXPECT_EQ(3, plat_recv(sv[0], buf, sizeof buf));  // what was sent before the close
    EXPECT_EQ(PLAT_IO_CLOSED, plat_recv(sv[0], buf, sizeof buf));
    EXPECT_EQ(PLAT_IO_CLOSED, plat_send2(sv[0], "x", 1, nullptr, 0, 0));  // the peer is gone
    plat_sock_close(sv[0]);
}

TEST(PlatSendfile, CountsTheEndAndFilesItCannotSend) {
    TempDir d;
    write_file(d / "f", "0123456789");
    int fd = open((d / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(4, plat_sendfile(sv[0], fd, 3, 4));  // at an explicit offset
    EXPECT_EQ(3, plat_sendfile(sv[0], fd, 7, 100));
    EXPECT_EQ(0, plat_sendfile(sv[0], fd, 10, 5));  // the end of the file
    char buf[16];
    EXPECT_EQ(7, read(sv[1], buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "3456789", 7));
    EXPECT_EQ(0, (int)lseek(fd, 0, SEEK_CUR));  // the file's own offset never moves
    // Where the kernel refuses the pair (here a target opened for appending), the caller is
    // told to read and send instead.
    int ap = open((d / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(ap, 0);
    EXPECT_EQ(PLAT_IO_UNSUPPORTED, plat_sendfile(ap, fd, 0, 4));
    close(ap);
    close(sv[0]);
    close(sv[1]);
    close(fd);
}

// A file sent to a socket whose peer is gone fails quietly on the library's threads, also
// where the process lets SIGPIPE kill it.
struct gone_peer { int sock, file; long rc; };
static void* send_to_gone_peer(void* arg) {
    gone_peer* g = static_cast<gone_peer*>(arg);
    g->rc = plat_sendfile(g->sock, g->file, 0, 4);
    return nullptr;
}

TEST(PlatSendfile, GonePeerIsClosedNotASignal) {
    TempDir d;
    write_file(d / "f", "0123456789");
    gone_peer g = {-1, open((d / "f").c_str(), O_RDONLY), 0};
    ASSERT_GE(g.file, 0);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[1]);
    g.sock = sv[0];
    struct sigaction dfl = {}, was;
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(0, sigaction(SIGPIPE, &dfl, &was));
    plat_thread t = 0;
    ASSERT_EQ(0, plat_thread_start(&t, send_to_gone_peer, &g));
    plat_thread_join(t);
    sigaction(SIGPIPE, &was, nullptr);
    EXPECT_EQ(PLAT_IO_CLOSED, g.rc);
    close(sv[0]);
    close(g.file);
}

TEST(PlatListenAccept, NonBlockingBothWaysOnEitherFamily) {
    struct fam_case { const char* text; plat_addr a; };
    const fam_case cases[] = {
        {"127.0.0.1", {4, {127, 0, 0, 1}, 0}},
        {"::1", {6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0}},
    };
    for (const fam_case& fc : cases) {
        SCOPED_TRACE(fc.text);
        int port = 0, err = 0;
        const char* step = "";
        sock_t ls = plat_listen(&fc.a, 0, 16, &port, &err, &step);
        if (ls < 0 && fc.a.family == 6 && err == EADDRNOTAVAIL) {
            printf("no IPv6 loopback here: the ::1 case is skipped\n");
            continue;
        }
        ASSERT_GE(ls, 0) << step << " " << err;
        EXPECT_GT(port, 0);
        sock_t a = -1;
        EXPECT_EQ(PLAT_ACCEPT_NONE, plat_accept_nb(ls, &a));  // nobody waiting: at once, not a wait
        EXPECT_EQ(-1, a);
        int c = tcp_connect_to(fc.text, port);
        ASSERT_GE(c, 0);
        for (int i = 0; i < 200 && a < 0; ++i)
            if (plat_accept_nb(ls, &a) != PLAT_ACCEPTED) usleep(5000);
        ASSERT_GE(a, 0);
        EXPECT_TRUE(fcntl(a, F_GETFL, 0) & O_NONBLOCK);
        char buf[4];
        EXPECT_EQ(PLAT_IO_AGAIN, plat_recv(a, buf, sizeof buf));
        // The same port on the same address is taken; the other family's socket is apart.
        int port2 = 0;
        EXPECT_LT(plat_listen(&fc.a, port, 16, &port2, &err, &step), 0);
        EXPECT_EQ(EADDRINUSE, err);
        plat_sock_close(a);
        plat_sock_close(c);
        plat_sock_close(ls);
    }
}

// Datagrams on 127.0.0.1: nothing waiting is "would block"; a datagram sent from a chosen
// address arrives with its sender, the address it was sent to and the address the kernel
// would answer from; one longer than the buffer says it was cut. Two
// sockets share one port, as two discovery services of one device do.
TEST(PlatUdp, ArrivalDetailsTruncationAndSharedPort) {
    const plat_addr LOOP = {4, {127, 0, 0, 1}, 0};
    int err = 0;
    sock_t a = plat_udp_open(0, &err);
    ASSERT_GE(a, 0) << err;
    sockaddr_in at;
    socklen_t len = sizeof at;
    ASSERT_EQ(0, getsockname(a, reinterpret_cast<sockaddr*>(&at), &len));
    int port = ntohs(at.sin_port);
    sock_t b = plat_udp_open(port, &err);
    EXPECT_GE(b, 0) << "a second socket on the same port: errno " << err;
    char buf[64];
    plat_dgram_info in;
    EXPECT_EQ(PLAT_IO_AGAIN, plat_udp_recv(a, buf, sizeof buf, &in));
    sock_t c = plat_udp_open(0, &err);
    ASSERT_GE(c, 0);
    ASSERT_EQ(0, getsockname(c, reinterpret_cast<sockaddr*>(&at), &len));
    int cport = ntohs(at.sin_port);
    EXPECT_EQ(5, plat_udp_send(c, &LOOP, &LOOP, port, "hello", 5));
    long k = PLAT_IO_AGAIN;
    sock_t got = -1;
    for (int i = 0; i < 200 && k == PLAT_IO_AGAIN; ++i) {  // one of the two takes it
        for (sock_t s : {a, b}) {
            if (s < 0 || k != PLAT_IO_AGAIN) continue;
            k = plat_udp_recv(s, buf, sizeof buf, &in);
            got = s;
        }
        if (k == PLAT_IO_AGAIN) plat_sleep_ms(5);
    }
    ASSERT_EQ(5, k);
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    EXPECT_TRUE(plat_addr_same(&LOOP, &in.from));
    EXPECT_EQ(cport, in.from_port);
    EXPECT_TRUE(plat_addr_same(&LOOP, &in.to));
    EXPECT_TRUE(plat_addr_same(&LOOP, &in.local));
    EXPECT_EQ(0, in.truncated);
    // Longer than the buffer: the count of what was read, and the mark.
    std::string longer(100, 'x');
    EXPECT_EQ(100, plat_udp_send(c, &LOOP, &LOOP, port, longer.data(), longer.size()));
    k = PLAT_IO_AGAIN;
    for (int i = 0; i < 200 && k == PLAT_IO_AGAIN; ++i) {
        k = plat_udp_recv(got, buf, sizeof buf, &in);
        if (k == PLAT_IO_AGAIN) plat_sleep_ms(5);
    }
    EXPECT_EQ((long)sizeof buf, k);
    EXPECT_EQ(1, in.truncated);
    plat_sock_close(a);
    plat_sock_close(b);
    plat_sock_close(c);
}

TEST(PlatIfScan, ListsTheLoopbackAddress) {
    std::vector<plat_ifaddr> f(128);
    int n = plat_if_scan(f.data(), (int)f.size());
    ASSERT_GE(n, 1);
    bool lo = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(f[i].a.family == 4 || f[i].a.family == 6);
        EXPECT_NE(0u, plat_if_index(f[i].name)) << f[i].name;
        lo = lo || (f[i].a.family == 4 && f[i].a.b[0] == 127 && f[i].a.b[3] == 1 && f[i].up);
    }
    EXPECT_TRUE(lo);
    EXPECT_EQ(1, plat_if_scan(f.data(), 1) <= 1);  // never past max
    EXPECT_EQ(0u, plat_if_index("no-such-if0"));
}

// ---------------------------------------------------------------------------------------
// Poller (the build's choice: epoll, or poll(2) with TOVLS_POLLER=poll)

TEST(PlatPoller, ReportsWhatIsWatchedUntilItIsRemoved) {
    plat_poller* p = plat_poller_new();
    ASSERT_NE(nullptr, p);
    int sv[2], tv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, tv));
    int tag_s = 0, tag_t = 0;
    plat_event ev[4];
    ASSERT_EQ(0, plat_poller_add(p, sv[0], PLAT_EV_READ, &tag_s));
    ASSERT_EQ(0, plat_poller_add(p, tv[0], PLAT_EV_READ, &tag_t));
    EXPECT_EQ(0, plat_poller_wait(p, ev, 4, 0));  // nothing to read: a time-out
    ASSERT_EQ(1, write(sv[1], "x", 1));
    for (int round = 0; round < 2; ++round) {  // level-triggered: reported while it stays
        ASSERT_EQ(1, plat_poller_wait(p, ev, 4, 1000));
        EXPECT_EQ(&tag_s, ev[0].tag);
        EXPECT_EQ(PLAT_EV_READ, ev[0].ready);
    }
    ASSERT_EQ(0, plat_poller_mod(p, sv[0], PLAT_EV_WRITE, &tag_s));  // room to send
    ASSERT_EQ(1, plat_poller_wait(p, ev, 4, 1000));
    EXPECT_EQ(PLAT_EV_WRITE, ev[0].ready);
    plat_poller_del(p, sv[0]);
    EXPECT_EQ(0, plat_poller_wait(p, ev, 4, 0));
    close(tv[1]);  // a hang-up reads as both
    ASSERT_EQ(1, plat_poller_wait(p, ev, 4, 1000));
    EXPECT_EQ(&tag_t, ev[0].tag);
    EXPECT_EQ(PLAT_EV_READ | PLAT_EV_WRITE, ev[0].ready & (PLAT_EV_READ | PLAT_EV_WRITE));
    EXPECT_EQ(-1, plat_poller_mod(p, sv[0], PLAT_EV_READ, &tag_s));  // no longer watched
    plat_poller_del(p, tv[0]);
    plat_poller_free(p);
    for (int fd : {sv[0], sv[1], tv[0]}) close(fd);
}

TEST(PlatPoller, WakeFromAnotherThreadEndsTheWait) {
    plat_poller* p = plat_poller_new();
    ASSERT_NE(nullptr, p);
    plat_event ev[1];
    std::thread waker([p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat_poller_wake(p);
    });
    EXPECT_EQ(0, plat_poller_wait(p, ev, 1, 20000));  // returns with the wake, not the limit
    waker.join();
    plat_poller_wake(p);  // a wake before the wait is not lost either
    EXPECT_EQ(0, plat_poller_wait(p, ev, 1, 20000));
    EXPECT_EQ(0, plat_poller_wait(p, ev, 1, 0));  // and is taken once
    plat_poller_free(p);
    plat_poller_free(nullptr);
}

TEST(PlatPoller, ManySocketsAddedAndRemovedInAnyOrder) {
    plat_poller* p = plat_poller_new();
    ASSERT_NE(nullptr, p);
    std::vector<int> a, b;
    for (int i = 0; i < 300; ++i) {  // past the first table sizes
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        a.push_back(sv[0]);
        b.push_back(sv[1]);
        ASSERT_EQ(0, plat_poller_add(p, sv[0], PLAT_EV_READ, &a[0] + 0)) << i;
    }
    EXPECT_EQ(-1, plat_poller_add(p, a[5], PLAT_EV_READ, nullptr));  // already watched (poll)
    for (int i = 0; i < 300; i += 2) plat_poller_del(p, a[(size_t)i]);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(1, write(b[(size_t)i], "x", 1));
    plat_event ev[512];
    int n = plat_poller_wait(p, ev, 512, 1000);
    EXPECT_EQ(150, n);  // only the odd ones are still watched
    for (int i = 0; i < 300; ++i) {
        if (i % 2) plat_poller_del(p, a[(size_t)i]);
        close(a[(size_t)i]);
        close(b[(size_t)i]);
    }
    plat_poller_free(p);
}
