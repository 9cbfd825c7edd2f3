// watch tests: the change watcher. Fingerprints of real folders, one report per poll in registry
// order, what counts as a change, roots that change in the registry between a pass's copy and
// its scan, and a callback that lists and polls with no lock held.
#include "watch.h"
#include "dirread.h"
#include "node.h"
#include "roots.h"
#include "plat.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The watcher's table lives as long as the process and is keyed by name, so every root of
// these tests gets a name no other test uses.
std::string fresh_name(const char* base) {
    static int serial = 0;
    return std::string(base) + "-" + std::to_string(++serial);
}

struct Watch : ::testing::Test {
    TempDir t;
    std::vector<std::string> reports;
    std::vector<std::string> rels;
    std::function<void(const char*)> inside;  // run inside the callback when set

    static void record(const char* name, const char* relpath, void* user) {
        Watch* w = static_cast<Watch*>(user);
        w->reports.push_back(name);
        w->rels.push_back(relpath);
        if (w->inside) w->inside(name);
    }
    void SetUp() override {
        roots_clear(roots_get());
        tovls_on_change(nullptr, nullptr);
    }
    void TearDown() override {
        tovls_on_change(nullptr, nullptr);
        roots_clear(roots_get());
    }
    void listen() { ASSERT_EQ(1, tovls_on_change(&Watch::record, this)); }
    std::vector<std::string> take() {
        std::vector<std::string> v;
        v.swap(reports);
        return v;
    }
    std::vector<std::string> poll() {
        tovls_poll_changes();
        return take();
    }
    // A folder of `files` plain files, every time set to `when`.
    std::string folder(const std::string& rel, int files, long long when = 1000) {
        make_dir(t / rel);
        for (int i = 0; i < files; ++i) {
            write_file(t / (rel + "/f" + std::to_string(i)), "x");
            set_mtime(t / (rel + "/f" + std::to_string(i)), when);
        }
        return t / rel;
    }
    std::string add(const std::string& path) {
        std::string n = fresh_name("w");
        EXPECT_EQ(0, tovls_add_root(n.c_str(), path.c_str()));
        return n;
    }
};

using names = std::vector<std::string>;

}  // namespace

struct snap_case { const char* rel; long long files; long long newest; };

TEST(Snapshot, FingerprintOfTheTopLevel) {
    TempDir t;
    make_dir(t / "r");
    write_file(t / "r/a", "a");
    set_mtime(t / "r/a", 100);
    write_file(t / "r/b", "b");
    set_mtime(t / "r/b", 300);
    make_dir(t / "r/sub");
    write_file(t / "r/sub/deep", "d");
    set_mtime(t / "r/sub/deep", 900);  // below the top level: not read
    set_mtime(t / "r/sub", 200);
    write_file(t / "r/.hidden", "h");
    set_mtime(t / "r/.hidden", 999);
    write_file(t / "outside", "o");
    set_mtime(t / "outside", 500);
    make_link("../outside", t / "r/link");  // leads out of the folder: not listed, not counted
    make_link("nowhere", t / "r/broken");
    ASSERT_EQ(0, mkfifo((t / "r/fifo").c_str(), 0644));
    set_mtime(t / "r/fifo", 50);
    make_dir(t / "old");
    write_file(t / "old/x", "x");
    set_mtime(t / "old/x", -100);  // before 1970: never lowers newest below 0
    make_dir(t / "empty");
    const snap_case cases[] = {
        {"r", 3, 300}, {"old", 1, 0}, {"empty", 0, 0}, {"outside", 0, 0}, {"missing", 0, 0},
    };
    for (const snap_case& c : cases) {
        long long files = -1, newest = -1;
        const std::string name = fresh_name(c.rel);
        roots_add(roots_get(), name.c_str(), (t / c.rel).c_str());  // "missing" is refused
        snapshot_root(name.c_str(), &files, &newest);
        roots_remove(roots_get(), name.c_str());
        EXPECT_EQ(c.files, files) << c.rel;
        EXPECT_EQ(c.newest, newest) << c.rel;
    }
}

TEST_F(Watch, FirstSightIsRecordedNotReported) {
    listen();
    std::string n = add(folder("a", 3));
    EXPECT_EQ(names{}, take());
    EXPECT_EQ(names{}, poll());
    write_file(t / "a/new", "n");
    EXPECT_EQ(names{n}, poll());
    EXPECT_EQ(names{""}, rels);
    EXPECT_EQ(names{}, poll());
}

// One root, one step at a time; each step is followed by one poll.
TEST_F(Watch, WhatCountsAsAChange) {
    const std::string d = folder("a", 2);
    make_dir(d + "/sub");
    write_file(d + "/sub/inner", "i");
    set_mtime(d + "/sub", 1000);
    listen();
    const std::string n = add(d);
    struct step { const char* what; std::function<void()> act; bool reported; };
    const step steps[] = {
        {"new visible file", [&] { write_file(d + "/c", "c"); set_mtime(d + "/c", 1000); }, true},
        {"nothing", [] {}, false},
        {"new hidden file", [&] { write_file(d + "/.h", "h"); }, false},
        {"hidden file written",
         [&] { write_file(d + "/.h", "hh"); set_mtime(d + "/.h", 9000000000LL); }, false},
        {"hidden file deleted", [&] { unlink((d + "/.h").c_str()); }, false},
        {"rename", [&] { rename((d + "/c").c_str(), (d + "/e").c_str()); }, false},
        {"write deep inside", [&] { write_file(d + "/sub/inner", "changed"); }, false},
        {"newer top-level time", [&] { set_mtime(d + "/f0", 2000); }, true},
        {"older time below the newest", [&] { set_mtime(d + "/f1", 1500); }, false},
        {"dangling link", [&] { make_link("nowhere", d + "/dangling"); }, false},
        {"a pipe", [&] { mkfifo((d + "/pipe").c_str(), 0644); }, false},
        {"a link leading out", [&] { make_link("/", d + "/out"); }, false},
        {"delete", [&] { unlink((d + "/e").c_str()); }, true},
        {"far-future file", [&] { set_mtime(d + "/f1", 4000000000LL); }, true},
        {"file added in a subfolder, below the newest",
         [&] { write_file(d + "/sub/x", "x"); }, false},
        {"newest back to the past",
         [&] { set_mtime(d + "/f1", 1000); set_mtime(d + "/sub", 1000); }, true},
        {"file added in a subfolder, now the newest", [&] { write_file(d + "/sub/y", "y"); }, true},
    };
    for (const step& s : steps) {
        s.act();
        EXPECT_EQ(s.reported ? names{n} : names{}, poll()) << s.what;
    }
}

TEST_F(Watch, FileRootIsNeverReported) {
    write_file(t / "film.mkv", "abc");
    listen();
    add(t / "film.mkv");
    write_file(t / "film.mkv", "abcdef");
    set_mtime(t / "film.mkv", 4000000000LL);
    EXPECT_EQ(names{}, poll());
    unlink((t / "film.mkv").c_str());
    EXPECT_EQ(names{}, poll());
}

TEST_F(Watch, OneReportPerPollInRegistryOrder) {
    listen();
    const std::string a = add(folder("a", 1));
    const std::string b = add(folder("b", 1));
    const std::string c = add(folder("c", 1));
    write_file(t / "c/new", "n");
    write_file(t / "a/new", "n");
    EXPECT_EQ(names{a}, poll());
    EXPECT_EQ(names{c}, poll());
    EXPECT_EQ(names{}, poll());
    (void)b;
}

TEST_F(Watch, FolderDeletedAndMadeAgain) {
    listen();
    const std::string n = add(folder("a", 2));
    remove_tree(t / "a");
    EXPECT_EQ(names{n}, poll());  // now (0, 0)
    EXPECT_EQ(names{}, poll());
    folder("a", 1);
    EXPECT_EQ(names{n}, poll());
}

TEST_F(Watch, WithoutCallbackChangesAreAbsorbed) {
    const std::string n = add(folder("a", 1));
    EXPECT_EQ(0, tovls_on_change(nullptr, this));
    write_file(t / "a/new", "n");
    tovls_poll_changes();
    listen();
    EXPECT_EQ(names{}, take());   // registering does not poll
    EXPECT_EQ(names{}, poll());   // the change was absorbed before
    write_file(t / "a/new2", "n");
    listen();                     // nor does registering again touch the table
    EXPECT_EQ(names{n}, poll());
    EXPECT_EQ(0, tovls_on_change(nullptr, nullptr));
    write_file(t / "a/new3", "n");
    EXPECT_EQ(names{}, poll());
}

TEST_F(Watch, RemovedRootKeepsItsFingerprint) {
    folder("three", 3);
    folder("one", 1);
    folder("one-again", 1);  // same count and newest time as "one"
    listen();
    const std::string n = fresh_name("w");
    ASSERT_EQ(0, tovls_add_root(n.c_str(), (t / "three").c_str()));
    ASSERT_EQ(0, tovls_remove_root(n.c_str()));
    EXPECT_EQ(names{}, poll());  // a removed root is not scanned
    ASSERT_EQ(0, tovls_add_root(n.c_str(), (t / "one").c_str()));
    EXPECT_EQ(names{n}, take());  // reported by the poll inside the add
    ASSERT_EQ(0, tovls_remove_root(n.c_str()));
    ASSERT_EQ(0, tovls_add_root(n.c_str(), (t / "one-again").c_str()));
    EXPECT_EQ(names{}, take());
}

// The registry changes after a pass copied the roots and before it scans them: a root removed,
// and one removed and added again elsewhere under its name, are neither reported nor recorded;
// the root after them is reported. The table then still holds their first fingerprints.
TEST_F(Watch, RootsRemovedBetweenTheCopyAndTheScan) {
    listen();
    const std::string a = add(folder("a", 1));
    const std::string b = add(folder("b", 1));
    const std::string c = add(folder("c", 1));
    folder("b2", 1);  // the same fingerprint as b had
    write_file(t / "a/new", "n");
    write_file(t / "b/new", "n");
    write_file(t / "c/new", "n");
    watch_list L;
    watch_list_take(&L);
    ASSERT_EQ(3, L.n);
    ASSERT_EQ(0, roots_remove(roots_get(), a.c_str()));
    ASSERT_EQ(0, roots_remove(roots_get(), b.c_str()));
    ASSERT_EQ(0, roots_add(roots_get(), b.c_str(), (t / "b2").c_str()));
    poll_listed(&L);
    watch_list_free(&L);
    EXPECT_EQ(names{c}, take());
    EXPECT_EQ(names{}, poll());  // b at b2 matches what b was first seen as
    ASSERT_EQ(0, tovls_add_root(a.c_str(), (t / "a").c_str()));
    EXPECT_EQ(names{a}, take());  // changed since a was first seen
}

// Every allocation of the copy refused in turn: the list holds the roots before the refusal,
// in registry order, and a pass over it leaves the others, here the one that changed, to a
// later pass; nothing leaks (the sanitizer builds check).
TEST_F(Watch, CopyCutShortByMemoryLeavesTheRestToALaterPass) {
    listen();
    names all;
    for (int i = 0; i < 20; ++i) all.push_back(add(folder("r" + std::to_string(i), 1)));
    write_file(t / "r19/new", "n");  // the last root, past the list's first block of 16
    int cut = 0;
    for (int k = 0; k < 100; ++k) {
        watch_list L;
        fail_alloc_after(k);
        watch_list_take(&L);
        const int refused = alloc_failures();
        fail_alloc_after(-1);
        names copied;
        for (int i = 0; i < L.n; ++i) copied.push_back(L.root[i].name);
        poll_listed(&L);
        watch_list_free(&L);
        if (refused == 0) {  // every allocation granted: the whole registry
            EXPECT_EQ(all, copied);
            EXPECT_EQ(names{all[19]}, take());
            EXPECT_GT(cut, 16) << "cuts inside both blocks of the list";
            return;
        }
        ++cut;
        EXPECT_EQ(names(all.begin(), all.begin() + (long)copied.size()), copied) << k;
        EXPECT_EQ(names{}, take()) << k;
    }
    FAIL() << "the copy still met a refused allocation after 100 granted ones";
}

// An earlier root that changed is reported by the poll inside an add; the new root is then
// first seen by the next poll, again without a report.
TEST_F(Watch, AddReportsAnEarlierChangeFirst) {
    listen();
    const std::string a = add(folder("a", 1));
    write_file(t / "a/new", "n");
    const std::string b = add(folder("b", 1));
    EXPECT_EQ(names{a}, take());
    EXPECT_EQ(names{}, poll());
    write_file(t / "b/new", "n");
    EXPECT_EQ(names{b}, poll());
}

// The callback runs with no lock held: it lists the root it was told about, polls again,
// manages roots, and has another thread use the registry and the watcher meanwhile (a held
// lock would block that thread for ever).
TEST_F(Watch, CallbackMayListPollAndUseOtherThreads) {
    listen();
    const std::string n = add(folder("a", 1));
    make_dir(t / "other");
    std::string listed;
    int depth = 0;
    inside = [&](const char* name) {
        ++depth;
        listed = tovls_listing_json(name, "", 0, 0);
        EXPECT_EQ(0, tovls_last_code());
        tovls_poll_changes();
        std::string other = fresh_name("other");
        EXPECT_EQ(0, tovls_add_root(other.c_str(), (t / "other").c_str()));
        std::thread th([&] {
            tovls_root_count();
            tovls_poll_changes();
            tovls_on_change(&Watch::record, this);
        });
        th.join();
    };
    write_file(t / "a/fresh one", "n");
    EXPECT_EQ(names{n}, poll());
    EXPECT_EQ(1, depth);
    EXPECT_NE(std::string::npos, listed.find("\"name\":\"fresh one\""));
}

// Run alone (as ctest does) this is the first use of the watcher: its lock is made exactly
// once although every thread arrives at the same moment.
TEST(WatcherFirstUse, ManyThreadsAtOnce) {
    TempDir t;
    make_dir(t / "d");
    std::atomic<int> ready{0};
    std::atomic<int> calls{0};
    const int threads = 8;
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            if (k % 2)
                tovls_on_change([](const char*, const char*, void* u) {
                    static_cast<std::atomic<int>*>(u)->fetch_add(1);
                }, &calls);
            else
                tovls_poll_changes();
        });
    }
    for (std::thread& th : pool) th.join();
    std::string n = fresh_name("first");
    EXPECT_EQ(0, tovls_add_root(n.c_str(), (t / "d").c_str()));
    write_file(t / "d/x", "x");
    tovls_poll_changes();
    EXPECT_EQ(1, calls.load());
    tovls_on_change(nullptr, nullptr);
    roots_clear(roots_get());
}

// The media server's SystemUpdateID grows with every change the watcher finds, reported or
// absorbed, and with every root added, removed or cleared; a refusal and a quiet poll leave it.
TEST_F(Watch, UpdateIdCountsChangesAndRoots) {
    const std::string a = folder("a", 1);
    unsigned id = roots_update_id();
    const std::string n = add(a);  // the add polls once: first sight, no change
    EXPECT_EQ(id + 1, roots_update_id());
    EXPECT_EQ(-1, tovls_add_root(n.c_str(), a.c_str()));  // the name is taken
    EXPECT_EQ(-4, tovls_add_root(fresh_name("w").c_str(), (t / "none").c_str()));
    EXPECT_EQ(id + 1, roots_update_id());
    EXPECT_EQ(names{}, poll());
    EXPECT_EQ(id + 1, roots_update_id());
    write_file(t / "a/new", "n");
    tovls_poll_changes();  // no callback: absorbed, and still counted
    EXPECT_EQ(id + 2, roots_update_id());
    listen();
    write_file(t / "a/new2", "n");
    EXPECT_EQ(names{n}, poll());
    EXPECT_EQ(id + 3, roots_update_id());
    EXPECT_EQ(-4, tovls_remove_root("nope"));
    EXPECT_EQ(0, tovls_remove_root(n.c_str()));
    EXPECT_EQ(id + 4, roots_update_id());
    add(a);
    add(a);
    EXPECT_EQ(id + 6, roots_update_id());
    roots_clear(roots_get());
    EXPECT_EQ(id + 7, roots_update_id());
    roots_clear(roots_get());  // nothing left to forget
    EXPECT_EQ(id + 7, roots_update_id());
}

// The host's report of a change lets go of the names kept of the folder it names and of its
// parent (a large settled folder, unchanged to the eye, is read again), and counts one change
// without calling the callback; a report the registry cannot take changes nothing.
TEST_F(Watch, HostReportLetsGoOfKeptNamesAndCounts) {
    const std::string a = folder("a", 1);
    make_dir(a + "/big");
    for (int i = 0; i < 1200; ++i) write_file(a + "/big/f" + std::to_string(10000 + i), "x");
    set_mtime(a + "/big", 1000000000);
    const std::string n = add(a);
    listen();
    struct report_case { const char* path; int forgets; };
    const report_case CASES[] = {{"big", 1}, {"big/f10000", 1}, {nullptr, 1}, {"f0", 0}};
    for (const report_case& c : CASES) {
        SCOPED_TRACE(c.path ? c.path : "(whole root)");
        node_scope d;
        ASSERT_EQ(0, node_open(nullptr, n.c_str(), "big", &d.n));
        dir_listing first, same, again;
        ASSERT_EQ(0, dir_open(&d.n, 1, &first));
        ASSERT_EQ(0, dir_open(&d.n, 1, &same));
        EXPECT_EQ(first.names, same.names);  // kept
        unsigned id = roots_update_id();
        EXPECT_EQ(0, tovls_notify_change(n.c_str(), c.path));
        EXPECT_EQ(id + 1, roots_update_id());
        node_scope d2;  // a handle read once: its folder stream is at its end
        ASSERT_EQ(0, node_open(nullptr, n.c_str(), "big", &d2.n));
        ASSERT_EQ(0, dir_open(&d2.n, 1, &again));
        EXPECT_EQ(c.forgets != 0, first.names != again.names);
        EXPECT_EQ(1200, again.n);
        for (dir_listing* l : {&first, &same, &again}) dir_close(l);
    }
    EXPECT_EQ(names{}, take());
    struct refusal_case { const char* root; const char* path; int rc; };
    const refusal_case REFUSED[] = {{nullptr, "x", TOVLS_EINVAL},
                                    {"no-such-root", nullptr, TOVLS_ENOENT},
                                    {n.c_str(), "../x", TOVLS_EUNSAFE},
                                    {n.c_str(), "a\\b", TOVLS_EINVAL}};
    unsigned id = roots_update_id();
    for (const refusal_case& c : REFUSED) {
        EXPECT_EQ(c.rc, tovls_notify_change(c.root, c.path)) << (c.path ? c.path : "-");
        EXPECT_EQ(c.rc, tovls_last_code());
    }
    EXPECT_EQ(id, roots_update_id());
    dir_trim_names(-1);
}
