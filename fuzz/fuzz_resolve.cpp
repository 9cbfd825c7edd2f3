// fuzz_resolve: the relative-path test, the proof by canonical path and the handles a request's
// path opens, on a small tree made once per run: files, a subfolder, links that stay inside the
// root and links that leave it, a sibling folder whose name extends the root's, a canary file
// just outside, and links to objects whose canonical paths just fit or just miss the result
// buffer. Whatever the path, a success must name an existing object inside the canonical root,
// the very object the path names, and never the canary; the exported verdict must agree with
// path_is_safe.
#include "node.h"
#include "plat_fs.h"
#include "plat_open.h"
#include "resolve.h"
#include "roots.h"
#include "error.h"
#include "tovls.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char* what) {
    fprintf(stderr, "fuzz_resolve: %s\n", what);
    __builtin_trap();
}
#define CHECK(c) do { if (!(c)) fail(#c); } while (0)

static std::string s_base;     // the temp folder holding everything
static std::string s_root;     // canonical path of the folder root "r"
static std::string s_file;     // canonical path of the file root "f"
static std::string s_canary;   // canonical path of the file just outside the root
static std::string s_outside;  // a folder outside the root, reached by a link
static std::string s_sibling;  // base/rootx: shares the root's path as a prefix

static void put_file(const std::string& p, const char* text) {
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) { perror(p.c_str()); abort(); }
    fputs(text, f);
    fclose(f);
}

static void put_dir(const std::string& p) {
    if (mkdir(p.c_str(), 0755) != 0) { perror(p.c_str()); abort(); }
}

static void put_link(const std::string& target, const std::string& p) {
    if (symlink(target.c_str(), p.c_str()) != 0) { perror(p.c_str()); abort(); }
}

static std::string canon(const std::string& p) {
    char* c = realpath(p.c_str(), nullptr);
    if (!c) return std::string();
    std::string r(c);
    free(c);
    return r;
}

static int rm_one(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }
static void rm_fixture(void) {
    if (!s_base.empty()) nftw(s_base.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/tovls-fuzz-resolve-XXXXXX";
    if (!mkdtemp(tmpl)) { perror("mkdtemp"); abort(); }
    s_base = tmpl;
    atexit(rm_fixture);
    const std::string root = s_base + "/root";
    put_dir(root);
    put_file(root + "/a.txt", "alpha\n");
    put_file(root + "/b c.mkv", "bc");
    put_file(root + "/.hidden", "");
    put_file(root + "/%41 #x.txt", "odd");
    put_file(root + "/\xc3\xa9t\xc3\xa9.srt", "utf8");
    put_dir(root + "/sub");
    put_file(root + "/sub/x.bin", "0123456789");
    put_dir(root + "/sub/deeper");
    put_dir(root + "/empty");
    put_link("sub", root + "/in");                       // inside, relative
    put_link(root + "/sub/x.bin", root + "/in_abs");     // inside, absolute
    put_link("../outside", root + "/out");                // leaves the root
    put_link("../canary.txt", root + "/to_c");            // leaves the root, to a file
    put_link("..", root + "/up");                         // the root's parent
    put_link("../rootx", root + "/sib");                  // a folder whose path extends the root's
    put_link(s_base + "/outside/secret.txt", root + "/sub/abs_out");
    put_link("loop", root + "/loop");                     // never resolves
    put_link("nowhere", root + "/dangling");
    if (mkfifo((root + "/pipe").c_str(), 0644) != 0) { perror("mkfifo"); abort(); }
    put_file(s_base + "/canary.txt", "canary\n");
    put_dir(s_base + "/outside");
    put_file(s_base + "/outside/secret.txt", "secret\n");
    put_dir(s_base + "/rootx");
    put_file(s_base + "/rootx/secret.txt", "secret\n");

    s_root = canon(root);
    if (s_root.empty() || s_root.size() > 1000) { fprintf(stderr, "fuzz_resolve: odd temp root\n"); abort(); }
    // Canonical paths at the system's limit: chain/<six> is 4094 bytes, chain/<seven> 4095, the
    // longest a path may be; short links inside the root reach both.
    std::string chain = s_root + "/deep";
    put_dir(chain);
    while (chain.size() < FS_PATH_BYTES - 9 - 202) {
        chain += "/" + std::string(200, 'd');
        put_dir(chain);
    }
    chain += "/" + std::string(FS_PATH_BYTES - 9 - chain.size() - 1, 'e');
    put_dir(chain);
    put_file(chain + "/abcdef", "fits");
    put_file(chain + "/abcdefg", "fits at the limit");
    put_link(chain, root + "/chain");
    put_link(chain + "/abcdef", root + "/fit");
    put_link(chain + "/abcdefg", root + "/nofit");
    s_file = canon(root + "/a.txt");
    s_canary = canon(s_base + "/canary.txt");
    s_outside = canon(s_base + "/outside");
    s_sibling = canon(s_base + "/rootx");
    if (s_root.empty() || tovls_add_root("r", root.c_str()) != 0 ||
        tovls_add_root("f", (root + "/a.txt").c_str()) != 0) {
        fprintf(stderr, "fuzz_resolve: fixture roots refused: %s\n", tovls_last_error());
        abort();
    }
    return 0;
}

static void check_folder_root(const std::string& rel) {
    char fs[FS_PATH_BYTES];
    memset(fs, 0x55, sizeof fs);
    resolved r;
    r.is_dir = 7;
    r.size = r.mtime = 7;
    set_ok();
    int rc = resolve_rel(s_root.c_str(), rel.c_str(), fs, sizeof fs, &r);
    CHECK(t_code_get() == 0);  // a resolution records nothing
    int is_dir = r.is_dir;
    long long size = r.size, mtime = r.mtime;
    int safe = path_is_safe(rel.c_str());
    CHECK(safe == 0 || safe == TOVLS_EINVAL || safe == TOVLS_EUNSAFE);
    CHECK(tovls_safe_rel(rel.c_str()) == (safe == 0 ? 0 : safe == TOVLS_EUNSAFE ? 404 : 400));
    CHECK(rc == 0 || rc == TOVLS_EINVAL || rc == TOVLS_ENOENT || rc == TOVLS_EUNSAFE);
    if (safe != 0) CHECK(rc == TOVLS_EUNSAFE);  // refused before the disk
    if (rc != 0) {
        CHECK(r.why && *r.why);
        CHECK(is_dir == 7 && size == 7 && mtime == 7);  // outputs untouched on failure
    }

    // What the path names, resolved here without any length limit.
    std::string joined = rel.empty() ? s_root : s_root + "/" + rel;
    std::string want = safe == 0 ? canon(joined) : std::string();
    bool inside = !want.empty() && (want == s_root || want.compare(0, s_root.size() + 1, s_root + "/") == 0);
    struct stat st;
    bool servable = inside && stat(want.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));

    if (rc == 0) {
        CHECK(memchr(fs, 0, sizeof fs) != nullptr);
        CHECK(plat_path_under(fs, s_root.c_str()));
        CHECK(s_canary != fs);
        CHECK(!plat_path_under(fs, s_outside.c_str()) && !plat_path_under(fs, s_sibling.c_str()));
        CHECK(canon(fs) == fs);  // canonical, and it exists
        CHECK(want == fs);       // the object the path names, not a cut-short one
        CHECK(servable);
        CHECK(is_dir == (S_ISDIR(st.st_mode) ? 1 : 0));
        CHECK(size == (is_dir ? -1 : (long long)st.st_size));
        CHECK(mtime == (long long)st.st_mtime);
    } else if (servable && want.size() < FS_PATH_BYTES && joined.size() < FS_PATH_BYTES) {
        CHECK(rc == 0 || !"a servable path was refused");
    }
}

// The handle a loop opens for the same path, on the way way: it may open only what the proof
// finds (or, where only the length of a canonical path stood in the proof's way, an object
// inside the root), and refuse only what the proof refuses. One table across inputs, so paths
// asked for again are served from it after their examination.
static void check_open(const std::string& rel, int way) {
    static node_table* table = node_table_new();
    static const int one_call = plat_has_openat2();
    int mode = way & 3;
    plat_set_open_mode(mode == PLAT_OPEN_OPENAT2 && !one_call ? PLAT_OPEN_AUTO : mode);
    node n;
    int rc = node_open(way & 4 ? nullptr : table, "r", rel.c_str(), &n);
    plat_set_open_mode(PLAT_OPEN_AUTO);
    CHECK(rc == 0 || rc == TOVLS_ENOENT || rc == TOVLS_EUNSAFE || rc == NODE_UNREADABLE);
    CHECK((rc == 0) == (n.ops != nullptr));
    char fs[FS_PATH_BYTES];
    resolved r;
    int by_path = resolve_rel(s_root.c_str(), rel.c_str(), fs, sizeof fs, &r);
    if (rc != 0) {
        CHECK(n.why && *n.why);
        CHECK(by_path != 0 || !"the proof found it, the open refused it");
        return;
    }
    plat_ident id = n.id;
    int kind = n.kind;
    node_close(&n);
    std::string want = canon(rel.empty() ? s_root : s_root + "/" + rel);
    struct stat st;
    CHECK(!want.empty() && plat_path_under(want.c_str(), s_root.c_str()));
    CHECK(want != s_canary);
    CHECK(stat(want.c_str(), &st) == 0);
    CHECK(kind == (S_ISDIR(st.st_mode) ? NODE_DIR : NODE_FILE));
    CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    CHECK(id.ino == (unsigned long long)st.st_ino && id.dev == (unsigned long long)st.st_dev);
    if (kind == NODE_FILE) CHECK(id.size == (long long)st.st_size);
    if (by_path == 0) CHECK(want == fs);
    else CHECK(want.size() >= FS_PATH_BYTES - 1 || s_root.size() + 1 + rel.size() >= FS_PATH_BYTES - 1);
}

static void check_file_root(const std::string& rel) {
    node n;
    int rc = node_open(nullptr, "f", rel.c_str(), &n);
    CHECK(rc == 0 || rc == TOVLS_ENOENT);
    CHECK((rc == 0) == (rel == "a.txt"));
    if (rc == 0) CHECK(n.kind == NODE_FILE && n.id.size == 6 && !strcmp(n.name, "a.txt"));
    node_close(&n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    std::string rel(reinterpret_cast<const char*>(d), n);
    rel = rel.substr(0, rel.find('\0'));  // what a C caller can pass
    check_folder_root(rel);
    check_file_root(rel);
    check_open(rel, n ? (d[n - 1] >> 1) & 7 : 0);  // every way, with and without a table

    // The host-side listing goes through the same gate: nothing from outside may show.
    if (n && (d[0] & 1)) {
        const char* page = tovls_listing_json("r", rel.c_str(), 0, 0);
        CHECK(page && !strstr(page, "secret.txt") && !strstr(page, "canary.txt"));
    }
    return 0;
}
