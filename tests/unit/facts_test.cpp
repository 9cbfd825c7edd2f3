// facts tests: the host's facts through the export and the store (kept, replaced, stale,
// removed with a path, a root or the registry), the budget under 100,000 facts, the thumbnail
// folder's refusals on real files and links, a host thread putting while others look up, and
// every allocation of a put refused in turn.
#include "facts.h"
#include "roots.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A record with the numbers and texts a test gives; strings stay owned by the caller.
tovls_facts rec(const char* path, long long size, long long mtime, const char* title = nullptr) {
    tovls_facts f;
    memset(&f, 0, sizeof f);
    f.path = path;
    f.size = size;
    f.mtime = mtime;
    f.title = title;
    return f;
}

// Every test starts with a root "m" on a fresh folder and ends with no root, no fact, the
// default budget and no thumbnail folder.
struct Facts : ::testing::Test {
    TempDir t;
    void SetUp() override { ASSERT_EQ(0, tovls_add_root("m", t.path.c_str())); }
    void TearDown() override {
        tovls_remove_root("m");
        facts_clear();
        facts_set_budget((long long)FACTS_MEMORY_MIB_DEFAULT << 20);
        facts_set_thumb_dir("");
    }
    static int get(const char* rel, long long size, long long mtime, media_info* m,
                   std::string* thumb = nullptr) {
        char th[THUMB_NAME_MAX_BYTES + 1];
        int rc = facts_get("m", rel, size, mtime, m, th, sizeof th);
        if (thumb) *thumb = rc ? th : "";
        return rc;
    }
};

TEST_F(Facts, KeptReplacedAndRemoved) {
    tovls_facts a = rec("Music/a.mp3", 4000, 1700000000, "Eine kleine Nachtmusik");
    a.duration_ms = 184000;
    a.bitrate = 320000;
    a.sample_rate = 44100;
    a.channels = 2;
    a.track = 7;
    a.artist = "Mozart";
    a.album = "Serenades";
    a.genre = "Classical";
    a.date = "1787";
    a.thumb = "42.jpg";
    tovls_facts v = rec("Movies/v.mkv", 9000, 1700000001);
    v.width = 1920;
    v.height = 1080;
    v.duration_ms = -5;  // unknown however the host says it
    v.thumb = "../x.jpg";  // a name the folder would refuse is not kept
    tovls_facts two[] = {a, v};
    ASSERT_EQ(0, tovls_put_facts("m", two, 2));
    media_info m;
    std::string th;
    ASSERT_EQ(1, get("Music/a.mp3", 4000, 1700000000, &m, &th));
    EXPECT_EQ(184000, m.duration_ms);
    EXPECT_EQ(320000, m.bitrate);
    EXPECT_EQ(44100, m.sample_rate);
    EXPECT_EQ(2, m.channels);
    EXPECT_EQ(7, m.track);
    EXPECT_EQ(0, m.width);
    EXPECT_STREQ("Eine kleine Nachtmusik", m.title);
    EXPECT_STREQ("Mozart", m.artist);
    EXPECT_STREQ("Serenades", m.album);
    EXPECT_STREQ("Classical", m.genre);
    EXPECT_STREQ("1787", m.date);
    EXPECT_EQ(0, m.picture.len);
    EXPECT_EQ("42.jpg", th);
    ASSERT_EQ(1, get("Movies/v.mkv", 9000, 1700000001, &m, &th));
    EXPECT_EQ(-1, m.duration_ms);
    EXPECT_EQ(1920, m.width);
    EXPECT_EQ(1080, m.height);
    EXPECT_STREQ("", m.title);
    EXPECT_EQ("", th);
    EXPECT_EQ(0, get("Music/b.mp3", 4000, 1700000000, &m));
    EXPECT_EQ(0, facts_get("other", "Music/a.mp3", 4000, 1700000000, &m, nullptr, 0));

    tovls_facts again = rec("Music/a.mp3", 4100, 1700000100, "Replaced");
    ASSERT_EQ(0, tovls_put_facts("m", &again, 1));
    EXPECT_EQ(2, facts_count());
    ASSERT_EQ(1, get("Music/a.mp3", 4100, 1700000100, &m));
    EXPECT_STREQ("Replaced", m.title);
    EXPECT_STREQ("", m.artist);

    EXPECT_EQ(0, tovls_remove_facts("m", "Music/a.mp3"));
    EXPECT_EQ(0, get("Music/a.mp3", 4100, 1700000100, &m));
    EXPECT_EQ(0, tovls_remove_facts("m", "Music/a.mp3"));  // nothing kept is no failure
    EXPECT_EQ(0, tovls_remove_facts("m", nullptr));
    EXPECT_EQ(0, facts_count());
    EXPECT_EQ(0, facts_held_bytes());

    // A removed root takes its facts along, and a root not registered takes none.
    ASSERT_EQ(0, tovls_put_facts("m", two, 2));
    ASSERT_EQ(0, tovls_remove_root("m"));
    EXPECT_EQ(0, facts_count());
    EXPECT_EQ(TOVLS_ENOENT, tovls_put_facts("m", two, 2));
    EXPECT_EQ(0, facts_count());
}

TEST_F(Facts, StaleBySizeOrTimeToTheSecond) {
    struct {
        long long size, mtime;
        int kept;
    } cases[] = {{100, 1000, 1}, {101, 1000, 0}, {100, 1001, 0}, {100, 999, 0}, {0, 1000, 0}};
    for (const auto& c : cases) {
        tovls_facts f = rec("f.mp4", 100, 1000, "t");
        ASSERT_EQ(0, tovls_put_facts("m", &f, 1));
        media_info m;
        EXPECT_EQ(c.kept, get("f.mp4", c.size, c.mtime, &m)) << c.size << " " << c.mtime;
        EXPECT_EQ(c.kept, facts_count());  // stale facts go on sight
    }
}

TEST_F(Facts, TextIsUtf8CutAtACharacter) {
    std::string long_title;
    for (int i = 0; i < 200; ++i) long_title += "\xC3\xA9";  // 400 bytes of é
    tovls_facts f = rec("x", 1, 1, long_title.c_str());
    f.artist = "bad \xFF byte";
    std::string date(40, '9');
    f.date = date.c_str();
    ASSERT_EQ(0, tovls_put_facts("m", &f, 1));
    media_info m;
    ASSERT_EQ(1, get("x", 1, 1, &m));
    EXPECT_EQ(long_title.substr(0, 254), m.title);  // 255 bytes would split a character
    EXPECT_STREQ("", m.artist);
    EXPECT_EQ(date.substr(0, 31), m.date);
}

TEST_F(Facts, ABatchWithABadRecordStoresNothing) {
    tovls_facts good = rec("ok", 1, 1);
    struct {
        const char* path;
        long long size;
        int rc;
    } cases[] = {{nullptr, 1, TOVLS_EINVAL}, {"ok2", -1, TOVLS_EINVAL},
                 {"../up", 1, TOVLS_EUNSAFE}, {"a/./b", 1, TOVLS_EUNSAFE},
                 {"/abs", 1, TOVLS_EUNSAFE},  {"a//b", 1, TOVLS_EUNSAFE},
                 {"dir/", 1, TOVLS_EUNSAFE},  {"a\\b", 1, TOVLS_EUNSAFE}};
    for (const auto& c : cases) {
        tovls_facts batch[] = {good, rec(c.path, c.size, 1)};
        EXPECT_EQ(c.rc, tovls_put_facts("m", batch, 2)) << (c.path ? c.path : "NULL");
        EXPECT_EQ(c.rc, tovls_last_code());
        EXPECT_EQ(0, facts_count());
    }
    EXPECT_EQ(TOVLS_EINVAL, tovls_put_facts(nullptr, &good, 1));
    EXPECT_EQ(TOVLS_EINVAL, tovls_put_facts("m", nullptr, 1));
    EXPECT_EQ(TOVLS_EINVAL, tovls_put_facts("m", &good, -1));
    EXPECT_EQ(0, tovls_put_facts("m", nullptr, 0));
    EXPECT_EQ(TOVLS_EINVAL, tovls_remove_facts(nullptr, nullptr));
    EXPECT_EQ(0, facts_count());
}

// 100,000 facts with short names fit the default budget; a smaller one keeps the newest, and
// what the store counts stays within it.
TEST_F(Facts, TheBudgetHoldsUnder100000Facts) {
    const int N = 100000, BATCH = 1000;
    std::vector<std::string> paths(N), titles(N);
    std::vector<tovls_facts> recs(N);
    for (int i = 0; i < N; ++i) {
        paths[i] = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".mp4";
        titles[i] = "Clip " + std::to_string(i);
        recs[i] = rec(paths[i].c_str(), 1000 + i, 1700000000, titles[i].c_str());
        recs[i].duration_ms = 60000;
        recs[i].width = 1280;
        recs[i].height = 720;
    }
    for (int i = 0; i < N; i += BATCH) ASSERT_EQ(0, tovls_put_facts("m", &recs[i], BATCH));
    EXPECT_EQ(N, facts_count());
    long long held = facts_held_bytes();
    EXPECT_LE(held, (long long)FACTS_MEMORY_MIB_DEFAULT << 20);
    // A record counts at least its text and the numbers it keeps.
    long long text = 0;
    for (int i = 0; i < N; ++i) text += (long long)(paths[i].size() + titles[i].size());
    EXPECT_GE(held, text + N * 64LL);
    media_info m;
    EXPECT_EQ(1, get(paths[0].c_str(), 1000, 1700000000, &m));
    EXPECT_EQ(1, get(paths[N - 1].c_str(), 1000 + N - 1, 1700000000, &m));

    ASSERT_EQ(0, tovls_config("facts_memory_mib", "4"));
    EXPECT_LE(facts_held_bytes(), 4LL << 20);
    long long kept = facts_count();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, N);
    EXPECT_EQ(0, get(paths[0].c_str(), 1000, 1700000000, &m));
    EXPECT_EQ(1, get(paths[N - kept].c_str(), 1000 + N - kept, 1700000000, &m));
    EXPECT_EQ(0, get(paths[N - kept - 1].c_str(), 1000 + N - kept - 1, 1700000000, &m));
    EXPECT_EQ(1, get(paths[N - 1].c_str(), 1000 + N - 1, 1700000000, &m));
    // Stored again, a fact is the newest: the next put drops others first.
    for (int i = 0; i < N; i += BATCH) ASSERT_EQ(0, tovls_put_facts("m", &recs[i], BATCH));
    EXPECT_LE(facts_held_bytes(), 4LL << 20);
    EXPECT_EQ(1, get(paths[N - 1].c_str(), 1000 + N - 1, 1700000000, &m));
    EXPECT_EQ(TOVLS_EINVAL, tovls_config("facts_memory_mib", "0"));
    EXPECT_EQ(TOVLS_EINVAL, tovls_config("facts_memory_mib", "1025"));
}

TEST_F(Facts, ThumbnailsOpenOnlyImagesInTheirFolder) {
    TempDir outside;
    make_dir(t / "thumbs");
    const std::string jpeg("\xFF\xD8\xFF\xE0" "rest", 8);
    const std::string png("\x89PNG\r\n\x1A\n" "rest", 12);
    write_file(t / "thumbs/ok.jpg", jpeg);
    write_file(t / "thumbs/ok.png", png);
    write_file(t / "thumbs/text.jpg", "<html>");
    write_file(t / "thumbs/short.jpg", "\xFF\xD8");
    make_dir(t / "thumbs/sub");
    write_file(t / "thumbs/sub/in.jpg", jpeg);
    write_file(outside / "secret.jpg", jpeg);
    make_link(outside / "secret.jpg", t / "thumbs/link.jpg");
    plat_file* f = nullptr;
    EXPECT_EQ(TOVLS_ENOENT, facts_thumb_open("ok.jpg", &f, nullptr));  // no folder set yet
    EXPECT_EQ(TOVLS_EINVAL, tovls_config("thumb_dir", (t / "thumbs/ok.jpg").c_str()));
    EXPECT_EQ(TOVLS_EINVAL, tovls_config("thumb_dir", (t / "none").c_str()));
    ASSERT_EQ(0, tovls_config("thumb_dir", (t / "thumbs").c_str()));
    struct {
        const char* name;
        int rc;
        const char* type;
    } cases[] = {{"ok.jpg", 0, "image/jpeg"},   {"ok.png", 0, "image/png"},
                 {"text.jpg", TOVLS_ENOENT, nullptr}, {"short.jpg", TOVLS_ENOENT, nullptr},
                 {"link.jpg", TOVLS_ENOENT, nullptr}, {"sub", TOVLS_ENOENT, nullptr},
                 {"missing.jpg", TOVLS_ENOENT, nullptr}, {"sub/in.jpg", TOVLS_EUNSAFE, nullptr},
                 {"..", TOVLS_EUNSAFE, nullptr}, {"../thumbs/ok.jpg", TOVLS_EUNSAFE, nullptr},
                 {".hidden", TOVLS_EUNSAFE, nullptr}, {"", TOVLS_EUNSAFE, nullptr}};
    for (const auto& c : cases) {
        const char* type = nullptr;
        EXPECT_EQ(c.rc, facts_thumb_open(c.name, &f, &type)) << c.name;
        EXPECT_EQ(c.rc == 0, f != nullptr) << c.name;
        if (f) {
            EXPECT_STREQ(c.type, type);
            char b[4] = {0};
            EXPECT_EQ(3, plat_fread_at(f, 0, b, 3));
            plat_fclose(f);
        }
    }
    ASSERT_EQ(0, tovls_config("thumb_dir", ""));
    EXPECT_EQ(TOVLS_ENOENT, facts_thumb_open("ok.jpg", &f, nullptr));
}

// A host thread puts batches while three others look up: each answer is whole, the facts of
// the path it asked for (TSan watches the store in its stage).
TEST_F(Facts, AHostPutsWhileOthersLookUp) {
    const int N = 2000, ROUNDS = 5;
    std::vector<std::string> paths(N), titles(N);
    std::vector<tovls_facts> recs(N);
    for (int i = 0; i < N; ++i) {
        paths[i] = "p" + std::to_string(i);
        titles[i] = "title of " + paths[i];
        recs[i] = rec(paths[i].c_str(), i, 1, titles[i].c_str());
    }
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, found{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            for (int i = r; !done.load(); i = (i + 7) % N) {
                media_info m;
                if (get(paths[i].c_str(), i, 1, &m) == 1) {
                    found.fetch_add(1);
                    if (titles[i] != m.title) wrong.fetch_add(1);
                }
            }
        });
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < N; i += 100) ASSERT_EQ(0, tovls_put_facts("m", &recs[i], 100));
        if (round < ROUNDS - 1) {
            EXPECT_EQ(0, tovls_remove_facts("m", nullptr));
        }
    }
    while (found.load() == 0) std::this_thread::yield();
    done.store(true);
    for (auto& th : readers) th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(N, facts_count());
}

// Every allocation of a put refused in turn: -5 with what was stored before it, or 0; nothing
// leaks (the sanitizer stage checks) and the store stays whole.
TEST_F(Facts, EachAllocationOfAPutRefused) {
    std::vector<std::string> paths;
    std::vector<tovls_facts> recs;
    for (int i = 0; i < FACTS_STEP + 3; ++i) paths.push_back("a" + std::to_string(i));
    for (int i = 0; i < FACTS_STEP + 3; ++i) recs.push_back(rec(paths[i].c_str(), 1, 1, "t"));
    for (int n = 0;; ++n) {
        facts_clear();
        fail_alloc_after(n);
        int rc = tovls_put_facts("m", recs.data(), (int)recs.size());
        int failed = alloc_failures();
        fail_alloc_after(-1);
        if (!failed) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ((long long)recs.size(), facts_count());
            break;
        }
        EXPECT_TRUE(rc == TOVLS_ENOMEM || rc == 0) << n;  // the buckets' growth may fail alone
        media_info m;
        for (int i = 0; i < (int)recs.size(); ++i) get(paths[i].c_str(), 1, 1, &m);
    }
}

}  // namespace
