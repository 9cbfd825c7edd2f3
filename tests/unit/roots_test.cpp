// roots_test: the root registry (name rule, refusals, capacity, order, canonical paths, first
// use from many threads) on real folders, files and symbolic links in a fresh temporary tree.
#include "roots.h"
#include "roots_fixture.h"
#include "tovls.h"
#include <atomic>
#include <cstring>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Registry

// Names in any script: 1..128 bytes of well-formed UTF-8 without '/', '\\', control
// characters or a leading '.', and not the server's own "api".
static const std::string KANA = "\xe3\x83\xa1\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2";  // メディア
static const std::string CYRILLIC =  // Фильмы и сериалы
    "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc\xd1\x8b \xd0\xb8 "
    "\xd1\x81\xd0\xb5\xd1\x80\xd0\xb8\xd0\xb0\xd0\xbb\xd1\x8b";
// A four-byte sequence, where KANA is made of three-byte ones and CYRILLIC of two-byte ones, so
// the accepted names cover each length of UTF-8 sequence.
static const std::string EMOJI = "Clips \xf0\x9f\x8e\xac";  // Clips 🎬

// The fault is the middle of the expected message. AcceptedNamesRegisterAndRefusedOnesDoNot puts
// "root name " before it and the quoted name after it, so a changed wording in the registry has to
// be changed here too.
struct name_case { std::string name; std::string fault; };  // fault "": accepted

// Feeds both the bare rule check and the registration test, so a new row is tried through
// root_name_ok and roots_add alike. The accepted names must differ from each other, since they are
// all registered side by side and a repeat would be refused as a duplicate.
static std::vector<name_case> name_cases() {
    // 42 characters of three bytes make 126 bytes. With "ab" the name has 128 bytes and is
    // accepted, with "abc" it has 129 and is refused, though it holds only 45 characters: the
    // limit counts bytes.
    const std::string kana42 = [] { std::string k; for (int i = 0; i < 42; ++i) k += "\xe3\x83\xa1"; return k; }();
    return {
        {"_x", ""}, {"9", ""}, {"a.b-c_d", ""}, {"Films.2024", ""}, {"a.", ""}, {"x..y", ""},
        {"-a", ""}, {"a~", ""}, {"a b", ""}, {"a%20b", ""}, {"a?b#c&d", ""}, {"a\"b<c>'", ""},
        {"caf\xc3\xa9", ""}, {KANA, ""}, {CYRILLIC, ""}, {EMOJI, ""}, {"\xc2\xa0nbsp", ""},
        {"e\xcc\x81", ""}, {std::string(128, 'a'), ""}, {kana42 + "ab", ""}, {"apis", ""},
        {"", "must not be empty"},
        {std::string(129, 'a'), "must be at most 128 bytes"},
        {kana42 + "abc", "must be at most 128 bytes"},
        {".x", "must not begin with '.'"},           {"..", "must not begin with '.'"},
        {"a/b", "must not hold '/'"},                {"/", "must not hold '/'"},
        {"a\\b", "must not hold '\\'"},
        {"a\x01", "must not hold control characters"}, {"a\tb", "must not hold control characters"},
        {"a\x7f", "must not hold control characters"}, {"a\xc2\x85", "must not hold control characters"},
        {"a\xc2\x9f", "must not hold control characters"},
        {"\x80", "must be UTF-8 text"},              {"a\xff", "must be UTF-8 text"},
        {"\xc0\xaf", "must be UTF-8 text"},          {"\xed\xa0\x80", "must be UTF-8 text"},
        {"\xe3\x83", "must be UTF-8 text"},
        {"api", "must not be api, the server's own /api/"},
        {"API", "must not be api, the server's own /api/"},
    };
}

// The result is compared with exactly 1, so an accepted row also fails if the function answers
// with some other non-zero value.
TEST(RootName, RuleTable) {
    for (const name_case& c : name_cases())
        EXPECT_EQ(c.fault.empty(), root_name_ok(c.name.c_str()) == 1) << c.name;
    EXPECT_EQ(0, root_name_ok(nullptr));
}

// Accepted names register as given; each refusal names the fault and the name, and registers
// nothing.
TEST_F(Registry, AcceptedNamesRegisterAndRefusedOnesDoNot) {
    make_dir(t / "d");
    // Collects the accepted names in table order. The comparison with names() at the end therefore
    // checks the order of registration as well, and that no refused name slipped in between.
    std::vector<std::string> want;
    char q[QUOTED_BYTES];
    for (const name_case& c : name_cases()) {
        set_ok();
        int rc = roots_add(R, c.name.c_str(), (t / "d").c_str());
        EXPECT_EQ(c.fault.empty() ? 0 : -1, rc) << c.name;
        // The expected text borrows quote_value for its quoting. The literal messages at the end
        // of the test pin down what that quoting looks like, so a change in it can't pass
        // unnoticed on both sides.
        quote_value(c.name.c_str(), q, sizeof q);
        // Three outcomes: an accepted name leaves the message empty, a name over 128 bytes gets
        // its real length (", not 129: "), and the other faults end in ", as ... does".
        std::string msg = c.fault.empty() ? ""
                          : c.name.size() > 128
                              ? "root name " + c.fault + ", not " + std::to_string(c.name.size()) + ": " + q
                              : "root name " + c.fault + ", as " + q + " does";
        EXPECT_EQ(msg, t_err_get()) << c.name;
        if (c.fault.empty()) want.push_back(c.name);
    }
    EXPECT_EQ(-1, roots_add(R, nullptr, (t / "d").c_str()));
    EXPECT_STREQ("root name must be text, not NULL", t_err_get());
    EXPECT_EQ(want, names());
    // A few messages as a host reads them.
    roots_add(R, "a/b", (t / "d").c_str());
    EXPECT_STREQ("root name must not hold '/', as \"a/b\" does", t_err_get());
    roots_add(R, "a\x01", (t / "d").c_str());
    EXPECT_STREQ("root name must not hold control characters, as \"a\\x01\" does", t_err_get());
    // A long name is cut in the message: of the 129 bytes the first 48 stand between the quotes,
    // and the dots follow the closing quote.
    roots_add(R, std::string(129, 'n').c_str(), (t / "d").c_str());
    EXPECT_EQ("root name must be at most 128 bytes, not 129: \"" + std::string(48, 'n') + "\"...",
              std::string(t_err_get()));
}

// Names are compared byte for byte: no case folding, no normalisation.
TEST_F(Registry, NamesAreComparedByteForByte) {
    make_dir(t / "d");
    // Both spell the same visible word. The first ends in one two-byte character (5 bytes in all),
    // the second in a plain e and a combining accent (6 bytes), so normalising either would make
    // them collide.
    const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
    for (const std::string& n : {composed, decomposed, std::string("Caf\xc3\xa9"), KANA})
        EXPECT_EQ(0, roots_add(R, n.c_str(), (t / "d").c_str())) << n;
    EXPECT_EQ(-1, roots_add(R, KANA.c_str(), (t / "d").c_str()));
    EXPECT_EQ("root name already used: " + KANA, std::string(t_err_get()));
    int is_file = -1;
    char path[4096];
    EXPECT_EQ(0, roots_find(decomposed.c_str(), path, sizeof path, &is_file));
    // The name asked for is the registered one without its last byte. It must not match as a
    // prefix, and being cut inside a character it is still answered as not found.
    EXPECT_EQ(TOVLS_ENOENT, roots_find("cafe\xcc", path, sizeof path, &is_file));
}

// Each row must set its own code and message and leave the registry empty. The rows also fix the
// order of checks: a bad name with an overlong path is reported as "path too long", so the length
// is looked at before the name.
TEST_F(Registry, RefusalsCarryCodeAndMessageAndChangeNothing) {
    make_dir(t / "d");
    mkfifo((t / "pipe").c_str(), 0644);
    // make_link takes the target first and the link second. "broken" points at nothing, and loop1
    // and loop2 point at each other, so neither can be resolved to a real path.
    make_link(t / "nowhere", t / "broken");
    make_link(t / "loop2", t / "loop1");
    make_link(t / "loop1", t / "loop2");
    // A 1024-byte path is long enough to be refused by resolution, not by its length.
    std::string p1024 = t.path + "/";
    // Pads the path to exactly 1024 bytes. The subtraction is unsigned, so the temporary folder's
    // path with its slash must not be longer than that.
    p1024 += std::string(1024 - p1024.size(), 'x');
    std::string p1025 = p1024 + "x";
    ASSERT_EQ(1024u, p1024.size());
    // null_path is a flag of its own because a std::string can't stand for a null pointer; when it
    // is set, path is ignored.
    struct add_case {
        const char* name;
        std::string path;
        bool null_path;
        int code;
        std::string msg;
    };
    // The message for p1024 would be 15 + 1024 = 1039 bytes long, so the expected text goes
    // through kept(), which cuts it to the 511 bytes that fit the buffer beside its terminator.
    const add_case cases[] = {
        {"ok", "", true, -1, "path required"},
        {"ok", "", false, -1, "path required"},
        {"bad/name", p1025, false, -1, "path too long"},
        {"ok", p1025, false, -1, "path too long"},
        {"ok", p1024, false, -4, kept("cannot resolve " + p1024)},
        {"bad/name", t / "d", false, -1, "root name must not hold '/', as \"bad/name\" does"},
        {nullptr, t / "d", false, -1, "root name must be text, not NULL"},
        {"ok", t / "missing", false, -4, "cannot resolve " + (t / "missing")},
        {"ok", t / "broken", false, -4, "cannot resolve " + (t / "broken")},
        {"ok", t / "loop1", false, -4, "cannot resolve " + (t / "loop1")},
        {"ok", t / "d/../missing/", false, -4, "cannot resolve " + (t / "d/../missing/")},
        {"ok", t / "pipe", false, -4, (t / "pipe") + " is not a file or folder"},
        {"ok", "/dev/null", false, -4, "/dev/null is not a file or folder"},
    };
    for (const add_case& c : cases) {
        // Resets code and message, so that a row can't pass on what the row before it left behind.
        set_ok();
        EXPECT_EQ(c.code, roots_add(R, c.name, c.null_path ? nullptr : c.path.c_str())) << c.msg;
        EXPECT_EQ(c.code, t_code_get());
        EXPECT_EQ(c.msg, t_err_get());
        EXPECT_EQ(0, R->n);
    }
}

TEST_F(Registry, UnreachablePathIsNotResolved) {
    make_dir(t / "locked");
    make_dir(t / "locked/in");
    // Without search permission on the parent, "in" exists but can't be reached. The superuser is
    // not held back by mode bits, which is why the call is made inside as_unprivileged.
    chmod((t / "locked").c_str(), 0);
    as_unprivileged(t.path, [&] {
        EXPECT_EQ(-4, roots_add(R, "x", (t / "locked/in").c_str()));
        EXPECT_EQ("cannot resolve " + (t / "locked/in"), t_err_get());
    });
    // The mode is given back before the fixture's temporary tree goes away, since an ordinary user
    // can't enter a folder of mode 0 to empty it.
    chmod((t / "locked").c_str(), 0755);
}

TEST_F(Registry, DuplicateNamesAreRefusedCaseSensitively) {
    make_dir(t / "a");
    make_dir(t / "b");
    ASSERT_EQ(0, roots_add(R, "Movies", (t / "a").c_str()));
    EXPECT_EQ(-1, roots_add(R, "Movies", (t / "b").c_str()));
    EXPECT_STREQ("root name already used: Movies", t_err_get());
    EXPECT_EQ(0, roots_add(R, "movies", (t / "b").c_str()));
    ASSERT_EQ(2, R->n);
    EXPECT_EQ(canon_of(t / "a"), R->root[0].path);  // the first root is untouched
    EXPECT_EQ(canon_of(t / "b"), R->root[1].path);
}

TEST_F(Registry, CapacityIs4096AndDuplicateIsReportedFirst) {
    make_dir(t / "d");
    for (int i = 0; i < ROOTS_MAX; ++i) {
        std::string n = "r" + std::to_string(i);
        ASSERT_EQ(0, roots_add(R, n.c_str(), (t / "d").c_str())) << i;
    }
    EXPECT_EQ(-6, roots_add(R, "one-more", (t / "d").c_str()));
    EXPECT_STREQ("too many roots", t_err_get());
    // The table is full at this point, so -1 instead of -6 shows that the search for a duplicate
    // comes before the check for room.
    EXPECT_EQ(-1, roots_add(R, "r17", (t / "d").c_str()));
    EXPECT_STREQ("root name already used: r17", t_err_get());
    // Through the export: the same code. (A successful export would run the change watcher
    // over 4096 names and fill its table for the rest of the process.)
    EXPECT_EQ(-6, tovls_add_root("one-more", (t / "d").c_str()));
    EXPECT_EQ(-6, tovls_last_code());
    EXPECT_EQ(ROOTS_MAX, tovls_root_count());
    EXPECT_EQ(0, roots_remove(R, "r0"));  // a removal frees one slot at the end
    EXPECT_EQ(0, roots_add(R, "one-more", (t / "d").c_str()));
    EXPECT_EQ("one-more", names().back());
}

TEST_F(Registry, RemovalKeepsTheOrderOfTheOthers) {
    make_dir(t / "d");
    for (const char* n : {"a", "b", "c", "d"}) ASSERT_EQ(0, roots_add(R, n, (t / "d").c_str()));
    // Removal closes the gap: c and d move down one slot and n drops to 3. The slot left over at
    // index 3 must hold null pointers, or two slots would refer to the same strings.
    EXPECT_EQ(0, roots_remove(R, "b"));
    EXPECT_EQ((std::vector<std::string>{"a", "c", "d"}), names());
    EXPECT_EQ(nullptr, R->root[3].name);
    EXPECT_EQ(nullptr, R->root[3].path);
    EXPECT_EQ(0, roots_remove(R, "d"));
    EXPECT_EQ(0, roots_remove(R, "a"));
    EXPECT_EQ((std::vector<std::string>{"c"}), names());
    EXPECT_EQ(-4, roots_remove(R, "a"));
    EXPECT_STREQ("no root named a", t_err_get());
    EXPECT_EQ(-4, roots_remove(R, "C"));
    EXPECT_EQ(-1, roots_remove(R, nullptr));
    EXPECT_STREQ("name required", t_err_get());
    EXPECT_EQ(1, R->n);
}

TEST_F(Registry, StoredPathIsCanonical) {
    make_dir(t / "real");
    make_dir(t / "real/sub");
    write_file(t / "real/film.mkv", "abc");
    make_link(t / "real", t / "via");
    // A relative target is resolved against the folder that holds the link, not the working
    // directory, so this one leads to real/film.mkv inside the temporary tree.
    make_link("real/film.mkv", t / "film-link");
    struct canon_case { const char* name; std::string path; std::string want; int is_file; };
    // The wanted paths go through canon_of as well, because the temporary folder may itself lie
    // behind a symbolic link and t / "real" would then not be canonical.
    const canon_case cases[] = {
        {"slash", t / "real/", canon_of(t / "real"), 0},
        {"dots", t / "real/./sub/..", canon_of(t / "real"), 0},
        {"slashes", t / "real//sub//", canon_of(t / "real/sub"), 0},
        {"link", t / "via", canon_of(t / "real"), 0},
        {"linksub", t / "via/sub", canon_of(t / "real/sub"), 0},
        {"file", t / "real/film.mkv", canon_of(t / "real/film.mkv"), 1},
        {"filelink", t / "film-link", canon_of(t / "real/film.mkv"), 1},
    };
    for (const canon_case& c : cases) ASSERT_EQ(0, roots_add(R, c.name, c.path.c_str())) << c.name;
    // Row i is compared with slot i, which holds because the roots were added in table order and
    // each addition was asserted.
    for (int i = 0; i < R->n; ++i) {
        EXPECT_EQ(cases[i].want, R->root[i].path) << cases[i].name;
        EXPECT_EQ(cases[i].is_file, R->root[i].is_file) << cases[i].name;
    }
}

TEST_F(Registry, ClearReleasesEverythingAndTheRegistryStaysUsable) {
    make_dir(t / "d");
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(0, roots_add(R, n, (t / "d").c_str()));
    roots_clear(R);
    EXPECT_EQ(0, R->n);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, R->root[i].name);
        EXPECT_EQ(nullptr, R->root[i].path);
    }
    roots_clear(R);  // an empty registry clears to itself
    EXPECT_EQ(0, roots_add(R, "a", (t / "d").c_str()));
    EXPECT_EQ(1, R->n);
}

TEST_F(Registry, NameCopyFailureReportsOutOfMemoryAndChangesNothing) {
    make_dir(t / "d");
    // The canonical path comes from the C library; the record of the folder's descriptor and
    // the name copy are the registry's own allocations, refused here in turn.
    for (int k = 0; k < 2; ++k) {
        fail_alloc_after(k);
        int rc = roots_add(R, "a", (t / "d").c_str());
        // The count is read and the failing switched off before the first assertion, so the checks
        // run with ordinary allocation. A count of exactly 1 proves that allocation k was reached;
        // if roots_add made fewer allocations, the test would fail instead of passing without
        // having tried anything.
        int refused = alloc_failures();
        fail_alloc_after(-1);
        ASSERT_EQ(1, refused) << k;
        EXPECT_EQ(-5, rc) << k;
        EXPECT_STREQ("out of memory", t_err_get());
        EXPECT_EQ(0, R->n);
        EXPECT_EQ(nullptr, R->root[0].name);
        EXPECT_EQ(nullptr, R->root[0].path);
    }
}

TEST_F(Registry, ExportsReportTheRegistryCodesAndClearOnSuccess) {
    make_dir(t / "d");
    EXPECT_EQ(-1, tovls_add_root(".a b", (t / "d").c_str()));
    EXPECT_EQ(-1, tovls_last_code());
    EXPECT_STREQ("root name must not begin with '.', as \".a b\" does", tovls_last_error());
    // Follows a refusal on purpose: the code and message it left must be gone after a success.
    EXPECT_EQ(0, tovls_add_root("a", (t / "d").c_str()));
    EXPECT_EQ(0, tovls_last_code());
    EXPECT_STREQ("", tovls_last_error());
    EXPECT_EQ(-4, tovls_remove_root("zz"));
    EXPECT_STREQ("no root named zz", tovls_last_error());
    EXPECT_EQ(-1, tovls_remove_root(nullptr));
    EXPECT_EQ(0, tovls_remove_root("a"));
    EXPECT_STREQ("", tovls_last_error());
    EXPECT_EQ(0, tovls_root_count());
}

// Run alone (as ctest does) this is the process's first use of the registry: every thread
// starts at once, so the lock is made exactly once under a race or the counts go wrong.
TEST(RegistryFirstUse, ManyThreadsAtOnce) {
    // A plain TEST without the Registry fixture, whose roots_get call would already be a first
    // use, made by one thread alone.
    TempDir t;
    make_dir(t / "d");
    const std::string path = t / "d";
    const int threads = 8;
    const int per = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([k, &path, &ready] {
            // A starting gate: each thread counts itself in and spins until all 8 have arrived.
            // The reference captures stay valid because the pool is joined before path and ready
            // go out of scope.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            tovls_root_count();
            for (int i = 0; i < per; ++i) {
                std::string n = "t" + std::to_string(k) + "-" + std::to_string(i);
                tovls_add_root(n.c_str(), path.c_str());
                tovls_add_root("shared", path.c_str());  // exactly one of these wins
            }
        });
    }
    for (std::thread& th : pool) th.join();
    // 8 threads add 8 names of their own, which makes 64, and "shared" is tried 64 times but may
    // register once: 65 in all.
    EXPECT_EQ(threads * per + 1, tovls_root_count());
    struct roots* R = roots_get();
    int shared = 0;
    // Read without the lock, which is fine only because the threads have been joined. The roots
    // are cleared by hand afterwards, as no fixture does it here.
    for (int i = 0; i < R->n; ++i) shared += strcmp(R->root[i].name, "shared") == 0;
    EXPECT_EQ(1, shared);
    roots_clear(R);
}

// n is the size told to root_key_of, which may be smaller than the real buffer. With 5, "film.mkv"
// is cut to "film" and its terminator; with 1, only the terminator fits.
struct key_case { const char* path; size_t n; const char* want; };

TEST(RootKey, LastComponentOrRoot) {
    const key_case cases[] = {
        {nullptr, 64, "root"}, {"", 64, "root"}, {"/sdcard/Movies/film.mkv", 64, "film.mkv"},
        {"C:\\clips\\a.mp4", 64, "a.mp4"}, {"mixed/a\\b/c.ts", 64, "c.ts"}, {"plain", 64, "plain"},
        {"/sdcard/Movies/film.mkv", 5, "film"}, {"/x/root", 1, ""},
    };
    for (const key_case& c : cases) {
        char out[64];
        // Fills the buffer with non-zero bytes, so a missing terminator can't be hidden by a zero
        // that happened to be there.
        memset(out, '#', sizeof out);
        root_key_of(c.path, out, c.n);
        EXPECT_STREQ(c.want, out) << (c.path ? c.path : "(null)") << " n=" << c.n;
    }
}
