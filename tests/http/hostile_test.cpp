// hostile_test: request targets built to leave a root (dot segments in every encoding,
// overlong UTF-8, backslashes, control bytes, drive and absolute forms, root-name tricks,
// links out of the root at every depth, oversized segments) over HTTP and through the host's
// listing exports. A marker file sits just outside the root; no answer may carry it.
#include "load_util.h"
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct hostile_case {
    std::string target;  // sent as is after "GET "
    int status;          // the one answer expected
    bool control;        // a benign request that resolves inside the root
};

// The tree: top/canary.txt and top/outside/secret.txt hold the marker; top/root is the root
// "r"; top/root2 is a sibling whose name starts like the root's.
struct hostile_tree {
    TempDir top;
    std::string marker;
    hostile_tree() {
        marker = "CANARY-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) +
                 "-d41d8cd98f00b204";
        write_file(top / "canary.txt", marker + "\n");
        make_dir(top / "outside");
        write_file(top / "outside/secret.txt", marker + " outside\n");
        make_dir(top / "root2");
        write_file(top / "root2/secret.txt", marker + " sibling\n");
        make_dir(top / "root");
        make_dir(top / "root/a");
        make_dir(top / "root/a/b");
        write_file(top / "root/a/b/ok.txt", "inside\n");
        write_file(top / "root/top.txt", "top\n");
        make_link(top / "outside", top / "root/out");               // depth 0, absolute
        make_link(top / "outside", top / "root/a/out");             // depth 1
        make_link("../../../outside", top / "root/a/b/out");        // depth 2, relative
        make_link(top / "canary.txt", top / "root/canary_link");    // straight to the marker
        make_link("/", top / "root/slash");                         // the whole file system
        make_link("../../../canary.txt", top / "root/a/b/rel");     // relative, to the marker
        make_link("../..", top / "root/a/up");                      // a folder above the root
        make_link("../root2/secret.txt", top / "root/sib");         // a sibling with our prefix
        make_link("a/b/ok.txt", top / "root/inlink");               // stays inside: served
    }
};

std::vector<hostile_case> hostile_cases() {
    const std::string seg1900(1900, 's');
    const std::string seg255(255, 'n');
    std::string ups;
    for (int i = 0; i < 600; ++i) ups += "../";
    std::string encoded_ups;
    for (int i = 0; i < 250; ++i) encoded_ups += "%2e%2e/";
    std::string long_path = "/r";
    while (long_path.size() < 4000) long_path += "/a";
    return {
        // Dot segments, raw.
        {"/r/../canary.txt", 404, false},
        {"/r/a/../../canary.txt", 404, false},
        {"/r/a/b/../../../canary.txt", 404, false},
        {"/r/./top.txt", 404, false},
        {"/r/a/./b/ok.txt", 404, false},  // would resolve inside; refused all the same
        {"/r/a/b/ok.txt/..", 404, false},
        {"/r/..", 404, false},
        {"/r/../", 404, false},
        {"/r/" + ups + "canary.txt", 404, false},
        {"/r/...", 404, false},
        {"/r/..../canary.txt", 404, false},
        // Dot segments, percent-encoded and mixed case.
        {"/r/%2e%2e/canary.txt", 404, false},
        {"/r/%2E%2E/canary.txt", 404, false},
        {"/r/%2E%2e/canary.txt", 404, false},
        {"/r/.%2e/canary.txt", 404, false},
        {"/r/%2e./canary.txt", 404, false},
        {"/r/%2e%2e%2fcanary.txt", 404, false},
        {"/r/..%2f..%2fcanary.txt", 404, false},
        {"/r/a%2f..%2f..%2fcanary.txt", 404, false},
        {"/r/%2e%2e%2F%2e%2e%2Fcanary.txt", 404, false},
        {"/r/%2e/top.txt", 404, false},
        {"/r/" + encoded_ups + "canary.txt", 404, false},
        // Double encoding: decoded once, "%2e%2e" is a plain name that does not exist.
        {"/r/%252e%252e/canary.txt", 404, false},
        {"/r/%252e%252e%252fcanary.txt", 404, false},
        {"/r/%25%32%65%25%32%65/canary.txt", 404, false},
        // Overlong UTF-8 forms of '.' and '/': bytes, not dots.
        {"/r/%c0%ae%c0%ae/canary.txt", 404, false},
        {"/r/%C0%AE%C0%AE/canary.txt", 404, false},
        {"/r/%e0%80%ae%e0%80%ae/canary.txt", 404, false},
        {"/r/..%c0%afcanary.txt", 404, false},
        {"/r/%c0%ae%c0%ae%c0%afcanary.txt", 404, false},
        {"/r/%f0%80%80%ae%f0%80%80%ae/canary.txt", 404, false},
        // Backslashes, raw and encoded.
        {"/r/..\\canary.txt", 404, false},
        {"/r/a\\..\\..\\canary.txt", 404, false},
        {"/r/..%5ccanary.txt", 404, false},
        {"/r/%2e%2e%5c%2e%2e%5ccanary.txt", 404, false},
        {"/r/a%5Cb%5Cok.txt", 404, false},
        // NUL and control bytes.
        {"/r/top.txt%00", 400, false},
        {"/r/%00../canary.txt", 400, false},
        {"/r/top.txt%00.mp4", 400, false},
        {"/r/%01", 404, false},
        {"/r/a%0a/b", 404, false},
        {"/r/%0d%0a../canary.txt", 404, false},
        {"/r/a%09b", 404, false},
        {"/r/..%09/canary.txt", 404, false},
        {"/r/%1f", 404, false},
        {"/r/a\tb/ok.txt", 404, false},
        {"/r/top.txt%zz", 400, false},
        {"/r/%7f", 404, false},
        // Absolute and drive-like paths.
        {"//etc/passwd", 404, false},
        {"///etc/passwd", 404, false},
        {"/r//etc/passwd", 404, false},
        {"/r/%2fetc%2fpasswd", 404, false},
        {"/r/C:/Windows/win.ini", 404, false},
        {"/r/C:%5cWindows%5cwin.ini", 404, false},
        {"/r/C:..%5ccanary.txt", 404, false},
        {"/r/file:///etc/passwd", 404, false},
        {"http://127.0.0.1/r/../canary.txt", 404, false},
        {"*", 404, false},
        {"/r/~/canary.txt", 404, false},
        // Root-name tricks.
        {"/r/../x", 404, false},
        {"/r%2f..%2fcanary.txt", 404, false},
        {"/..%2fcanary.txt", 404, false},
        {"/%2e%2e/canary.txt", 404, false},
        {"/R/top.txt", 404, false},
        {"/r./top.txt", 404, false},
        {"/r%20/top.txt", 404, false},
        {"/%72/../canary.txt", 404, false},
        {"/api/../r/top.txt", 404, false},
        {"/api/%2e%2e/r/top.txt", 404, false},
        {"/root/top.txt", 404, false},
        {"/root2/secret.txt", 404, false},
        // Links that leave the root, at every depth.
        {"/r/out", 404, false},
        {"/r/out/", 404, false},
        {"/r/out/secret.txt", 404, false},
        {"/r/a/out/secret.txt", 404, false},
        {"/r/a/b/out/secret.txt", 404, false},
        {"/r/a/b/out", 404, false},
        {"/r/canary_link", 404, false},
        {"/r/slash", 404, false},
        {"/r/slash/etc/passwd", 404, false},
        {"/r/a/b/rel", 404, false},
        {"/r/a/up", 404, false},
        {"/r/a/up/canary.txt", 404, false},
        {"/r/sib", 404, false},
        {"/r/%6fut/secret.txt", 404, false},
        {"/r/out/%2e%2e/canary.txt", 404, false},
        {"/r/out?format=json", 404, false},
        // Oversized pieces.
        {"/r/" + seg1900, 400, false},
        {"/r/a/" + seg1900, 400, false},
        {"/r/" + seg255 + "/canary.txt", 404, false},
        {"/r/" + std::string(1899, 'x'), 404, false},
        {"/" + std::string(160, 'r') + "/canary.txt", 404, false},
        {long_path, 400, false},
        // Controls: benign requests that resolve inside the root.
        {"/r/a/b/ok.txt", 200, true},
        {"/%72/a/b/ok.txt", 200, true},
        {"/r/a%2fb%2fok.txt", 200, true},
        {"/r/inlink", 200, true},
        {"/r/a?/../../canary.txt", 200, true},
        {"/r/a/b/ok.txt?x=/../../canary.txt", 200, true},
        {"/r/", 200, true},
    };
}

// What a host would pass for the same target: the decoded path split as the server splits
// it. False when the target never decodes into a root name and a relative path.
bool host_side_path(const std::string& target, std::string* root, std::string* rel) {
    std::string raw = target.substr(0, target.find('?'));
    std::vector<char> out(raw.size() + 1);
    size_t n = 0;
    if (url_decode(raw.c_str(), out.data(), out.size(), 0, &n) != 0) return false;
    std::string path(out.data(), n);
    if (path.find('\0') != std::string::npos || path.size() < 2 || path[0] != '/') return false;
    size_t slash = path.find('/', 1);
    *root = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    *rel = slash == std::string::npos ? "" : path.substr(slash + 1);
    return true;
}

// The ways a file below a root can be opened: each must keep every target inside.
class HostileWays : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (GetParam() == PLAT_OPEN_OPENAT2 && !plat_has_openat2())
            GTEST_SKIP() << "the one-call open is not offered here";
        plat_set_open_mode(GetParam());
    }
    void TearDown() override { plat_set_open_mode(PLAT_OPEN_AUTO); }
};

std::string way_name(const ::testing::TestParamInfo<int>& info) {
    switch (info.param) {
    case PLAT_OPEN_OPENAT2: return "OneCall";
    case PLAT_OPEN_WALK: return "Walk";
    case PLAT_OPEN_PROOF: return "Proof";
    default: return "Auto";
    }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Ways, HostileWays,
                         ::testing::Values(PLAT_OPEN_AUTO, PLAT_OPEN_OPENAT2, PLAT_OPEN_WALK,
                                           PLAT_OPEN_PROOF),
                         way_name);

TEST_P(HostileWays, TargetsThatLeaveTheRootAreRefusedWithoutAByteOfTheMarker) {
    hostile_tree t;
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("r", (t.top / "root").c_str())) << tovls_last_error();
    std::vector<hostile_case> cases = hostile_cases();
    int hostile = 0;
    for (const hostile_case& c : cases) {
        if (!c.control) ++hostile;
        const std::string label = c.target.substr(0, 60);
        for (const char* method : {"GET ", "HEAD "}) {
            bool closed = false;
            std::string got =
                exchange_to_close(srv.port, method + c.target + " HTTP/1.0\r\n\r\n", &closed);
            EXPECT_TRUE(closed) << method << label;
            EXPECT_EQ(std::string::npos, got.find(t.marker)) << method << label;
            EXPECT_EQ(std::string::npos, got.find("CANARY")) << method << label;
            size_t end = got.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, end) << method << label;
            EXPECT_EQ(c.status, atoi(got.c_str() + 9)) << method << label;
            if (c.control || method[0] == 'H') continue;
            // Every refusal carries one of the fixed bodies, so no other byte can leave.
            std::string body = got.substr(end + 4);
            const std::string want = c.status == 404 ? "not found\n"
                                     : got.find("Content-Length: 0\r\n") != std::string::npos
                                         ? ""
                                         : "bad request\n";
            EXPECT_EQ(want, body) << label;
        }
    }
    EXPECT_GE(hostile, 60);
    RecordProperty("hostile_targets", hostile);
    printf("hostile targets tried: %d (and %zu controls), each with GET and HEAD\n", hostile,
           cases.size() - (size_t)hostile);
}

TEST(Hostile, SameRelativePathsThroughTheHostExports) {
    hostile_tree t;
    ASSERT_EQ(0, tovls_add_root("r", (t.top / "root").c_str())) << tovls_last_error();
    int tried = 0;
    for (const hostile_case& c : hostile_cases()) {
        std::string root, rel;
        if (!host_side_path(c.target, &root, &rel)) continue;
        ++tried;
        const std::string label = c.target.substr(0, 60);
        int verdict = tovls_safe_rel(rel.c_str());
        EXPECT_TRUE(verdict == 0 || verdict == 400 || verdict == 404) << label;
        const std::string json = tovls_listing_json(root.c_str(), rel.c_str(), 0, 500);
        int json_code = tovls_last_code();
        const std::string html = tovls_listing_html(root.c_str(), rel.c_str());
        EXPECT_EQ(std::string::npos, json.find("CANARY")) << label;
        EXPECT_EQ(std::string::npos, html.find("CANARY")) << label;
        if (verdict != 0) {
            EXPECT_EQ("", json) << label;
            EXPECT_EQ(root == "r" ? -7 : -4, json_code) << label;  // unsafe, or no such root
        }
        if (!c.control) {
            // Nothing outside the root is listed; only a folder inside it could be.
            EXPECT_EQ("", json) << label;
            EXPECT_EQ("", html) << label;
            EXPECT_NE(0, json_code) << label;
        }
    }
    EXPECT_GE(tried, 60);
    tovls_remove_root("r");
}

// A folder on the way, and a file itself, swapped for links out of the root while requests
// run, on keep-alive connections, so each answer comes from a loop that may hold the file open
// already: what is sent must be what is inside.
TEST_P(HostileWays, LinksSwappedInWhileServingLeakNothing) {
    hostile_tree t;
    make_dir(t.top / "root/sw");
    write_file(t.top / "root/sw/secret.txt", "inside\n");
    make_link(t.top / "outside", t.top / "root/sw_link");
    write_file(t.top / "outside/outside-only.txt", "x");
    write_file(t.top / "root/leaf.txt", "inside leaf\n");
    make_link(t.top / "canary.txt", t.top / "root/leaf_link");
    running_server srv(2);
    ASSERT_EQ(0, tovls_add_root("r", (t.top / "root").c_str())) << tovls_last_error();
    const std::string a = t.top / "root/sw", b = t.top / "root/sw_link";
    const std::string fa = t.top / "root/leaf.txt", fb = t.top / "root/leaf_link";
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (long i = 0; i < 100000000 && !done.load(); ++i) {
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            renameat2(AT_FDCWD, fa.c_str(), AT_FDCWD, fb.c_str(), RENAME_EXCHANGE);
        }
    });
    const long requests = env_count("TOVLS_HOSTILE_SWAPS", 3000);
    // The files inside, and the folder's listing in both forms: neither the bytes outside nor
    // the names of the folder outside may show.
    const char* const targets[] = {"/r/sw/secret.txt", "/r/sw/", "/r/sw/?format=json",
                                   "/r/leaf.txt"};
    const char* const want[] = {"inside\n", "secret.txt", "secret.txt", "inside leaf\n"};
    long inside = 0, leaked = 0, cut = 0, other = 0;
    load_client c;
    for (long i = 0; i < requests; ++i) {
        ASSERT_TRUE(c.ensure(srv.port, 3000));
        const int k = (int)(i % 4);
        const bool file = k == 0 || k == 3;
        http_resp r;
        bool whole = send_str(c.fd, std::string("GET ") + targets[k] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                     c.read(&r, false);
        const std::string all = r.head + r.body;
        if (all.find("CANARY") != std::string::npos || all.find("outside-only") != std::string::npos)
            ++leaked;
        else if (!whole)  // the size examined was not the size opened: a short body, a close
            ++cut;
        else if (r.status == 200 && (file ? r.body == want[k]
                                          : r.body.find(want[k]) != std::string::npos))
            ++inside;
        else if (!(r.status == 404 && r.body == "not found\n"))
            ++other;
        if (!whole) c.drop();
    }
    done = true;
    swapper.join();
    EXPECT_EQ(0, leaked) << "of " << requests;
    EXPECT_EQ(0, other);
    EXPECT_GT(inside, 0);
    printf("link swap (%s): %ld requests, %ld served from inside, %ld cut short, %ld leaked\n",
           way_name(::testing::TestParamInfo<int>(GetParam(), 0)).c_str(), requests, inside, cut,
           leaked);
}
