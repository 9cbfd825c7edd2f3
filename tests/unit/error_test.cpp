// error_test: the per-thread error state: what is recorded, how long a message may be, and
// that each thread sees only its own.
#include "error.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------------------
// Error state

TEST(ErrorState, RecordsLastFailureAndClears) {
    set_ok();
    EXPECT_EQ(0, t_code_get());
    EXPECT_STREQ("", t_err_get());
    set_error(-4, "cannot open %s (%d)", "x", 7);
    set_error(-7, "escapes the root");  // the last record wins
    EXPECT_EQ(-7, tovls_last_code());
    EXPECT_STREQ("escapes the root", tovls_last_error());
    EXPECT_EQ(t_err_get(), tovls_last_error());  // the thread's own buffer, not a copy
    EXPECT_EQ(-7, tovls_last_code());            // reading changes nothing
    set_ok();
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_STREQ("", tovls_last_error());
}

TEST(ErrorState, MessageIsCutAfter511Bytes) {
    struct row { size_t len; size_t kept; };
    const row rows[] = { { 510, 510 }, { 511, 511 }, { 512, 511 }, { 600, 511 } };
    for (const row& r : rows) {
        std::string msg;
        for (size_t i = 0; i < r.len; ++i) msg += (char)('a' + i % 26);
        set_error(-1, "%s", msg.c_str());
        EXPECT_EQ(msg.substr(0, r.kept), t_err_get()) << r.len << " bytes";
    }
    set_ok();
}

TEST(ErrorState, EachThreadSeesOnlyItsOwn) {
    set_error(-3, "main thread");
    int code_at_start = 99, code_after = 0;
    std::string msg_at_start = "unset", msg_after;
    const char* buf_there = nullptr;
    std::thread t([&] {
        code_at_start = tovls_last_code();  // a new thread starts clear
        msg_at_start = tovls_last_error();
        EXPECT_EQ(-1, tovls_config("no-such-key", "1"));
        code_after = tovls_last_code();
        msg_after = tovls_last_error();
        buf_there = tovls_last_error();
    });
    t.join();
    EXPECT_EQ(0, code_at_start);
    EXPECT_EQ("", msg_at_start);
    EXPECT_EQ(-1, code_after);
    EXPECT_EQ("unknown key \"no-such-key\"", msg_after);
    EXPECT_NE(buf_there, tovls_last_error());
    EXPECT_EQ(-3, tovls_last_code());  // untouched by the other thread's failure
    EXPECT_STREQ("main thread", tovls_last_error());
    set_ok();
}
