// resolve_test: the relative-path verdict and the resolution gate, on real folders, files,
// symbolic links that stay inside or leave the root, and pipes.
#include "node.h"
#include "resolve.h"
#include "roots_fixture.h"
#include "tovls.h"
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Relative-path verdict

struct rel_case { std::string rel; int want; };
TEST(PathIsSafe, VerdictPerPath) {
    // With 4093 bytes of padding, "abc" or "/.." makes exactly 4096, the longest accepted length,
    // and a fourth byte makes 4097.
    const std::string pad(4093, 'p');
    // The verdicts have a rank: -1 for a path that is too long or holds a backslash or control
    // byte comes before -7 for a "." or ".." segment. Only a whole segment counts, so "..a", "..."
    // and "c." pass. Empty segments pass too, as do the byte 0x7f and bytes above it.
    const rel_case rows[] = {
        { "", 0 },            { "a/b", 0 },         { "/a//b/", 0 },      { "..a", 0 },
        { "...", 0 },         { ".hidden", 0 },     { "a..b/c.", 0 },     { "c:\x7f\xc3\xa9", 0 },
        { "a/./b", -7 },     { "../x", -7 },      { "a/..", -7 },      { ".", -7 },
        { "/..", -7 },       { "a/b/", 0 },        { "a\\b", -1 },      { "a\tb", -1 },
        { "\x1f", -1 },      { "../a\\b", -1 },   // a bad byte outranks a dot segment
        { pad + "abc", 0 },   { pad + "/..", -7 }, // exactly 4096 bytes
        { pad + "abcd", -1 }, { pad + "/../", -1 } };  // 4097: too long, whatever it holds
    EXPECT_EQ(-1, path_is_safe(nullptr));
    // Long rows are printed as their first 40 bytes and their size, which is enough to tell them
    // apart.
    for (const rel_case& c : rows)
        EXPECT_EQ(c.want, path_is_safe(c.rel.c_str())) << c.rel.substr(0, 40) << " (" << c.rel.size() << ")";
}

// ---------------------------------------------------------------------------------------
// Resolution

namespace {

// root/ holds plain entries, links that stay inside and links that leave it at several
// depths; outside/ lies next to it.
struct Resolve : Registry {
    std::string root;  // canonical
    void SetUp() override {
        // The base fixture comes first, since the folder t and the registry R used below belong to
        // it.
        Registry::SetUp();
        make_dir(t / "outside");
        write_file(t / "outside/secret.txt", "secret");
        make_dir(t / "root");
        make_dir(t / "root/sub");
        make_dir(t / "root/sub/deep");
        make_dir(t / "root/empty");
        write_file(t / "root/file.txt", "12345");
        write_file(t / "root/sub/x.txt", "x");
        write_file(t / "root/.hidden", "hh");
        write_file(t / "root/odd #%'&<\xc3\xa9.txt", "odd");
        make_link("file.txt", t / "root/in_file");
        make_link("sub", t / "root/in_dir");
        // A ".." in a link's text is no escape by itself: from root/sub this leads to
        // root/file.txt, still inside.
        make_link("../file.txt", t / "root/sub/up");
        // The next three links leave from growing depths, with one "..", then two, then three, so
        // the check must look at where a path ends up and not at how many steps it takes.
        make_link("../outside/secret.txt", t / "root/out1");
        make_link("../../outside", t / "root/sub/out2");
        make_link("../../../outside/secret.txt", t / "root/sub/deep/out3");
        // This leads to the folder that holds root, one level above it, which is already outside.
        make_link("..", t / "root/parent");
        make_link("/", t / "root/abs_out");
        make_link("nowhere", t / "root/broken");
        make_link("loop2", t / "root/loop1");
        make_link("loop1", t / "root/loop2");
        mkfifo((t / "root/fifo").c_str(), 0644);
        // Resolved only now, because a canonical path can be had only for a folder that exists.
        // Tests compare against this text, as the temporary folder itself may lie behind a link.
        root = canon_of(t / "root");
        // A failed assertion in SetUp keeps the test body from running, so every test can count on
        // the root being registered.
        ASSERT_EQ(0, roots_add(R, "root", (t / "root").c_str()));
    }
};

// On a refusal path, is_dir and size are not looked at; the test then checks that its own starting
// values are still there.
struct resolve_case {
    const char* rel;
    int code;          // the result: 0 or the refusal's code
    std::string msg;
    std::string path;  // canonical result below root on success ("" is root itself)
    int is_dir;
    long long size;
};

}  // namespace

// One proof by canonical path below the folder root named root: its code, and with it the
// outputs the record gives (written on success only) and the words of a refusal.
static int resolve_into(const char* root, const char* rel, char* fs, size_t fsn, int* is_dir,
                        long long* size, long long* mtime, std::string* why = nullptr) {
    char path[ROOT_COPY_BYTES];
    int is_file = 0;
    resolved r;
    int rc = roots_find(root, path, sizeof path, &is_file) == 0 && !is_file
                 ? resolve_rel(path, rel, fs, fsn, &r)
                 : TOVLS_ENOENT;
    if (rc == 0) {
        if (is_dir) *is_dir = r.is_dir;
        if (size) *size = r.size;
        if (mtime) *mtime = r.mtime;
    } else if (why) {
        *why = r.why;
    }
    return rc;
}

TEST_F(Resolve, GateTable) {
    const std::string r = t / "root";  // the joined text names the stored (canonical) path
    // A -7 means the request is unsafe or leads out, a -4 that nothing usable is there. The text
    // is judged before the disk: "a/../b" is unsafe although neither name exists. Each refusal by
    // path_is_safe becomes -7 here, even its -1 for "a\\b" or null. A broken or looping link has
    // no canonical path and "cannot resolve", while the fifo resolves and is then refused for its
    // kind. Folders report size -1.
    const resolve_case cases[] = {
        {"", 0, "", "", 1, -1},
        {"sub", 0, "", "/sub", 1, -1},
        {"sub/", 0, "", "/sub", 1, -1},
        {"/sub", 0, "", "/sub", 1, -1},
        {"sub//x.txt", 0, "", "/sub/x.txt", 0, 1},
        {"file.txt", 0, "", "/file.txt", 0, 5},
        {".hidden", 0, "", "/.hidden", 0, 2},
        {"odd #%'&<\xc3\xa9.txt", 0, "", "/odd #%'&<\xc3\xa9.txt", 0, 3},
        {"in_file", 0, "", "/file.txt", 0, 5},
        {"in_dir/x.txt", 0, "", "/sub/x.txt", 0, 1},
        {"sub/up", 0, "", "/file.txt", 0, 5},
        {"empty", 0, "", "/empty", 1, -1},
        {"out1", -7, "escapes the root", "", 0, 0},
        {"sub/out2", -7, "escapes the root", "", 0, 0},
        {"sub/out2/secret.txt", -7, "escapes the root", "", 0, 0},
        {"sub/deep/out3", -7, "escapes the root", "", 0, 0},
        {"parent", -7, "escapes the root", "", 0, 0},
        {"abs_out", -7, "escapes the root", "", 0, 0},
        {"broken", -4, "cannot resolve", "", 0, 0},
        {"loop1", -4, "cannot resolve", "", 0, 0},
        {"missing", -4, "cannot resolve", "", 0, 0},
        {"file.txt/x", -4, "cannot resolve", "", 0, 0},
        {"fifo", -4, "no such file or folder", "", 0, 0},
        {"a/../b", -7, "unsafe relative path", "", 0, 0},
        {"..", -7, "unsafe relative path", "", 0, 0},
        {"sub/.", -7, "unsafe relative path", "", 0, 0},
        {"./file.txt", -7, "unsafe relative path", "", 0, 0},
        {"a\\b", -7, "unsafe relative path", "", 0, 0},
        {"a\tb", -7, "unsafe relative path", "", 0, 0},
        {nullptr, -7, "unsafe relative path", "", 0, 0},
    };
    for (const resolve_case& c : cases) {
        const char* what = c.rel ? c.rel : "(null)";
        // The starting text and the 7s are values no row produces, so any write on a refusal would
        // show.
        char fs[FS_PATH_BYTES] = "untouched";
        int is_dir = 7;
        long long size = 7, mtime = 7;
        std::string why;
        // The recorded code is reset for each row, so finding 0 after the call speaks for this
        // call alone.
        set_ok();
        int rc = resolve_into("root", c.rel, fs, sizeof fs, &is_dir, &size, &mtime, &why);
        EXPECT_EQ(c.code, rc) << what;
        EXPECT_EQ(c.msg, why) << what;
        EXPECT_EQ(0, t_code_get()) << what;  // a refusal is reported by its caller, if at all
        if (c.code == 0) {
            // The path must be the target's, not the link's: "in_dir/x.txt" has to come back as
            // root plus "/sub/x.txt".
            EXPECT_EQ(root + c.path, fs) << what;
            EXPECT_EQ(c.is_dir, is_dir) << what;
            EXPECT_EQ(c.size, size) << what;
        } else {
            EXPECT_STREQ("untouched", fs) << what;  // nothing is written on failure
            EXPECT_EQ(7, is_dir) << what;
            EXPECT_EQ(7, size) << what;
            EXPECT_EQ(7, mtime) << what;
        }
    }
}

TEST_F(Resolve, OutputsAreOptionalAndTimeIsTheTargets) {
    // The time is put on the file, while the request goes through the link in_file, which keeps a
    // time of its own; only the target's can match.
    set_mtime(t / "root/file.txt", 1700000000);
    char fs[FS_PATH_BYTES];
    EXPECT_EQ(0, resolve_into("root", "in_file", fs, sizeof fs, nullptr, nullptr, nullptr));
    long long mtime = 0;
    EXPECT_EQ(0, resolve_into("root", "in_file", fs, sizeof fs, nullptr, nullptr, &mtime));
    EXPECT_EQ(1700000000, mtime);
}

// The handle of a root's path: what node_open gives, in its words.
static int open_into(const char* root, const char* rel, node* n, std::string* why = nullptr) {
    int rc = node_open(nullptr, root, rel, n);
    if (rc != 0 && why) *why = n->why;
    return rc;
}

TEST_F(Resolve, RootNamesAreLookedUpExactly) {
    for (const char* name : {"nope", "ROOT", "roo", (const char*)nullptr}) {
        node_scope n;
        std::string why;
        EXPECT_EQ(-4, open_into(name, "", &n.n, &why));
        EXPECT_EQ("no such root", why);
        EXPECT_EQ(nullptr, n.n.ops);
    }
    // A removed root is gone for every later lookup.
    ASSERT_EQ(0, roots_remove(R, "root"));
    node_scope n;
    EXPECT_EQ(-4, open_into("root", "", &n.n));
}

TEST_F(Resolve, FileRootServesOnlyItsOwnName) {
    write_file(t / "film.mkv", std::string(1000, 'f'));
    make_link("film.mkv", t / "alias.mkv");
    ASSERT_EQ(0, roots_add(R, "film", (t / "alias.mkv").c_str()));  // stored: the target
    struct stat want;
    ASSERT_EQ(0, stat((t / "film.mkv").c_str(), &want));
    {
        node_scope n;
        EXPECT_EQ(0, open_into("film", "film.mkv", &n.n));
        EXPECT_EQ(NODE_FILE, n.n.kind);
        EXPECT_EQ(1000, n.n.id.size);
        EXPECT_EQ((unsigned long long)want.st_ino, n.n.id.ino);
        EXPECT_STREQ("film.mkv", n.n.name);
    }
    const char* refused[] = {"", "film.MKV", "alias.mkv", "/film.mkv", "film.mkv/"};
    for (const char* rel : refused) {
        node_scope n;
        std::string why;
        EXPECT_EQ(-4, open_into("film", rel, &n.n, &why)) << rel;
        EXPECT_EQ("a file root serves only its own name", why) << rel;
    }
    // Its file gone, the root stays registered and answers 404.
    unlink((t / "film.mkv").c_str());
    node_scope n;
    std::string why;
    EXPECT_EQ(-4, open_into("film", "film.mkv", &n.n, &why));
    EXPECT_EQ("no such file or folder", why);
}

TEST_F(Resolve, FolderRootPathMustBeGiven) {
    char fs[FS_PATH_BYTES];
    resolved r;
    EXPECT_EQ(-1, resolve_rel(nullptr, "", fs, sizeof fs, &r));
    EXPECT_STREQ("root path empty", r.why);
    EXPECT_EQ(-1, resolve_rel("", "a", fs, sizeof fs, &r));
    EXPECT_STREQ("root path empty", r.why);
}

// A path that does not fit is refused, never used cut short: the cut text could name another
// object (here a cut canonical path would name a folder that exists).
TEST_F(Resolve, PathsThatDoNotFitAreRefused) {
    const std::string seg(200, 'd');
    std::string deep_rel;
    for (int i = 0; i < 11; ++i) {
        deep_rel += (i ? "/" : "") + seg;
        make_dir(t / ("root/" + deep_rel));
    }
    write_file(t / ("root/" + deep_rel + "/f"), "f");
    ASSERT_GT(root.size() + 1 + deep_rel.size(), 2200u);
    make_link(deep_rel, t / "root/long");             // short request, long canonical path
    make_link(t / ("root/" + deep_rel), t / "deeplink");
    ASSERT_EQ(0, roots_add(R, "deep", (t / "deeplink").c_str()));   // stored path > 2200
    const std::string ten = deep_rel.substr(0, 10 * 201 - 1);       // 2009 bytes
    const std::string canon_deep = canon_of(root + "/" + deep_rel);
    // Joined lengths around the system's path limit: 4095 goes on, 4096 is refused.
    const std::string fit = std::string(JOIN_BYTES - 1 - root.size() - 1, 'm');
    const std::string over = fit + "m";
    std::string file_rel = "file.txt";
    struct long_case {
        const char* root;
        std::string rel;
        size_t fsn;
        int status;  // 0 or the refusal's code
        std::string msg_or_path;  // the refusal's words, or the path resolved
    };
    const long_case cases[] = {
        {"root", fit, FS_PATH_BYTES, -4, "cannot resolve"},
        {"root", over, FS_PATH_BYTES, -4, "path too long"},
        {"root", std::string(4090, 'a'), FS_PATH_BYTES, -4, "path too long"},
        {"root", "long", FS_PATH_BYTES, 0, canon_deep},
        {"root", "long/f", FS_PATH_BYTES, 0, canon_deep + "/f"},
        {"root", "long", canon_deep.size(), -4, "path too long"},
        {"root", ten, FS_PATH_BYTES, 0, canon_of(root + "/" + ten)},
        {"deep", "", FS_PATH_BYTES, 0, canon_deep},
        {"deep", "f", FS_PATH_BYTES, 0, canon_deep + "/f"},
        {"root", file_rel, root.size() + 1 + file_rel.size() + 1, 0, canon_of(root + "/" + file_rel)},
        {"root", file_rel, root.size() + 1 + file_rel.size(), -4, "path too long"},
        {"root", "", 1, -4, "path too long"},
    };
    for (const long_case& c : cases) {
        std::vector<char> fs(c.fsn + 1, 'u');
        fs[c.fsn] = 0;
        const std::string before(fs.data());
        std::string why;
        int rc = resolve_into(c.root, c.rel.c_str(), fs.data(), c.fsn, nullptr, nullptr, nullptr,
                              &why);
        std::string what = std::string(c.root) + " rel of " + std::to_string(c.rel.size()) +
                           " bytes, fsn " + std::to_string(c.fsn);
        EXPECT_EQ(c.status, rc) << what;
        if (rc == 0) {
            EXPECT_EQ(c.msg_or_path, fs.data()) << what;
        } else {
            EXPECT_EQ(c.msg_or_path, why) << what;
            EXPECT_EQ(before, fs.data()) << what;
        }
    }
}
