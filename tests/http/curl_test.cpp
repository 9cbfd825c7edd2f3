// curl_test: a real client end to end: curl downloads a whole file and byte ranges over one
// kept-alive connection, and every byte matches the file.
#include "http_util.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Output of a shell command and its exit status.
static std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) { *status = -1; return out; }
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    *status = pclose(p);
    return out;
}

static bool have_curl(void) {
    int status = -1;
    run("curl --version >/dev/null 2>&1", &status);
    return status == 0;
}

TEST(Curl, WholeFileAndRangesByteExact) {
    if (!have_curl()) {
        const char* ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) FAIL() << "curl is required in CI";
        GTEST_SKIP() << "curl not found: end-to-end client test skipped";
    }
    TempDir d;
    const std::string bytes = pattern_bytes(3 * CHUNK_BYTES + 4321);
    write_file(d / "movie.mp4", bytes);
    running_server srv;
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/m/movie.mp4";
    struct part { const char* range; size_t first, count; };
    const part parts[] = {
        {nullptr, 0, bytes.size()},
        {"0-99", 0, 100},
        {"262100-262299", 262100, 200},
        {"-4321", bytes.size() - 4321, 4321},
        {"700000-", 700000, bytes.size() - 700000},
    };
    // One curl run with one transfer per part, so they share a connection.
    std::string cmd = "curl -sS --max-time 60 -w '%{http_code}\\n'";
    int i = 0;
    for (const part& p : parts) {
        cmd += i ? " --next -sS --max-time 60 -w '%{http_code}\\n'" : "";
        if (p.range) cmd += std::string(" -r ") + p.range;
        cmd += " -o '" + d / ("out" + std::to_string(i)) + "' '" + url + "'";
        ++i;
    }
    int status = -1;
    std::string codes = run(cmd + " 2>&1", &status);
    ASSERT_EQ(0, status) << codes;
    EXPECT_EQ("200\n206\n206\n206\n206\n", codes);
    i = 0;
    for (const part& p : parts) {
        std::string got = read_file(d / ("out" + std::to_string(i++)));
        EXPECT_EQ(p.count, got.size()) << (p.range ? p.range : "whole");
        EXPECT_TRUE(got == bytes.substr(p.first, p.count)) << (p.range ? p.range : "whole");
    }
}
