// plat tests: threads, per-thread slots, recursive mutexes and the clocks, on real threads.
#include "plat.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <thread>

// Runs fn on a thread of its own and gives up after 10 s, so a deadlock fails the test instead
// of hanging the binary (the stuck thread is left behind; the process ends soon after).
template <class Fn>
static bool finishes(Fn fn) {
    // The flag is shared, not a local, because a stuck thread outlives this call: the lambda holds
    // its own reference and may still write the flag long after the caller has given up.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, fn]() mutable { fn(); *done = true; });
    // A thousand polls of 10 ms make the 10 s limit, and the loop ends at the first poll that sees
    // the flag set, so a quick fn costs about one sleep at most.
    for (int i = 0; i < 1000 && !*done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Destroying a joinable std::thread ends the whole process, so the stuck one must be detached
    // before returning. From then on fn may still be running, so it must not refer to the caller's
    // locals.
    if (!*done) { t.detach(); return false; }
    t.join();
    return true;
}

// ---------------------------------------------------------------------------------------
// Threads, mutexes, condition variables, clocks

struct thread_probe { int arg_seen; size_t stack; };
static void* probe_main(void* p) {
    thread_probe* r = static_cast<thread_probe*>(p);
    r->arg_seen = 1;
    pthread_attr_t a;
    // The attributes are read from the running thread, so the size is the one it really got. If
    // this fails, stack keeps its initial 0 and the test's size check fails.
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &r->stack);
        pthread_attr_destroy(&a);
    }
    return nullptr;
}

TEST(PlatThread, StartsAJoinableThreadWithAOneMiBStack) {
    thread_probe r = { 0, 0 };
    plat_thread t = 0;
    ASSERT_EQ(0, plat_thread_start(&t, probe_main, &r));
    EXPECT_NE(0u, t);
    plat_thread_join(t);  // the thread's writes are visible once joined
    EXPECT_EQ(1, r.arg_seen);
    EXPECT_EQ(1048576u, r.stack);
}

static std::atomic<int> s_released{0};
static std::atomic<void*> s_released_value{nullptr};
static void note_release(void* v) {
    // The value is stored before the count goes up, so whoever sees the new count also sees the
    // value that belongs to it. Both are atomic because this runs on the ending thread.
    s_released_value = v;
    s_released.fetch_add(1);
}

static plat_tls s_key;
static void* set_key_to_arg(void* arg) {
    // The value is left set on purpose: the release at thread end is what the caller counts.
    plat_tls_set(s_key, arg);
    return nullptr;
}

// Each thread sees its own value; one ending with a value set has it released on its way out,
// a host thread as much as one of the library's, and one that set none or cleared it has not.
TEST(PlatTls, OwnValuePerThreadReleasedWhenTheThreadEnds) {
    ASSERT_EQ(0, plat_tls_new(&s_key, note_release));
    int mine = 0, host = 0, own = 0;
    EXPECT_EQ(nullptr, plat_tls_get(s_key));
    ASSERT_EQ(0, plat_tls_set(s_key, &mine));
    // The counter starts from zero after this thread has set its own value, so what follows counts
    // only the other threads. It goes to 1 for &host, to 2 for &own, and stays at 2 for the last
    // two.
    s_released = 0;
    std::thread([&] {
        EXPECT_EQ(nullptr, plat_tls_get(s_key));
        EXPECT_EQ(0, plat_tls_set(s_key, &host));
        EXPECT_EQ(&host, plat_tls_get(s_key));
    }).join();
    EXPECT_EQ(1, s_released.load());
    EXPECT_EQ(&host, s_released_value.load());
    plat_thread t = 0;
    ASSERT_EQ(0, plat_thread_start(&t, set_key_to_arg, &own));
    plat_thread_join(t);
    EXPECT_EQ(2, s_released.load());
    EXPECT_EQ(&own, s_released_value.load());
    std::thread([] {}).join();
    // Setting null takes the value back, so this thread ends like one that never set any.
    std::thread([&] {
        EXPECT_EQ(0, plat_tls_set(s_key, &host));
        EXPECT_EQ(0, plat_tls_set(s_key, nullptr));
    }).join();
    EXPECT_EQ(2, s_released.load());
    EXPECT_EQ(&mine, plat_tls_get(s_key));
    // The value points at a local of this test, so the slot is emptied before the key goes and the
    // local dies.
    ASSERT_EQ(0, plat_tls_set(s_key, nullptr));
    plat_tls_delete(s_key);
}

TEST(PlatMutex, RecursiveLockIsReleasedAfterAsManyUnlocks) {
    // Static because finishes may leave a stuck thread behind that still uses the mutex after the
    // test has returned.
    static plat_mutex m;
    plat_mutex_init(&m);
    EXPECT_TRUE(finishes([] { plat_lock(&m); plat_lock(&m); plat_unlock(&m); plat_unlock(&m); }))
        << "a second lock by the owner blocked";
    // Each finishes call runs on a new thread. This matters here: the former owner could lock
    // again even if a level were still held, but another thread would block.
    EXPECT_TRUE(finishes([] { plat_lock(&m); plat_unlock(&m); }))
        << "still held after as many unlocks as locks";
}

// The calendar fields of a time are dates' (dates_test holds them to the C library's).
TEST(PlatClock, WallSeconds) {
    long long now = plat_wall_s();
    EXPECT_LE(std::llabs(now - (long long)time(nullptr)), 5);  // seconds, on the wall clock
}
