// plat_net tests: the one-descriptor wait, the SIGPIPE setting, and receives and sends that
// report a count, "would block" or "closed", on real socket pairs.
#include "plat_net.h"
#include "support.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Sockets

TEST(PlatPoll1, ReportsReadableWritableAndHangup) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(0, plat_poll1(sv[0], 1, 0));  // nothing to read yet: a timeout
    EXPECT_EQ(2, plat_poll1(sv[0], 2, 0));
    EXPECT_EQ(0, plat_poll1(sv[0], 4, 0));  // other bits ask for nothing
    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_EQ(1, plat_poll1(sv[0], 1, 1000));
    EXPECT_EQ(3, plat_poll1(sv[0], 3, 1000));
    plat_sock_close(sv[1]);
    char c;
    ASSERT_EQ(1, read(sv[0], &c, 1));
    EXPECT_EQ(1, plat_poll1(sv[0], 1, 1000) & 1);  // the hang-up reads as readable
    plat_sock_close(sv[0]);
}

TEST(PlatPoll1, ClosedDescriptorIsNotAFailure) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(0, plat_poll1(sv[0], 1, 0));
    EXPECT_EQ(0, plat_poll1(sv[0], 3, 10));
    plat_sock_close(-1);  // ignored
}

TEST(PlatNetInit, IgnoresBrokenPipes) {
    EXPECT_EQ(0, plat_net_init());
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &now));
    EXPECT_TRUE(now.sa_handler == SIG_IGN);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[1]);
    ssize_t k = write(sv[0], "x", 1);  // still alive, and the error is readable
    int e = plat_sock_errno();
    EXPECT_EQ(-1, k);
    EXPECT_EQ(EPIPE, e);
    close(sv[0]);
}

TEST(PlatRecvSend, CountWouldBlockAndClosed) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ASSERT_EQ(0, plat_sock_recv_timeout(sv[0], 20));
    char buf[16];
    EXPECT_EQ(PLAT_IO_AGAIN, plat_recv(sv[0], buf, sizeof buf));  // nothing within the time-out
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
