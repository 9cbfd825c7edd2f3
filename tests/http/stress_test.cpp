// stress_test: many keep-alive clients at once against one server, each request a random pick
// of listings (HTML and JSON pages), whole files and byte ranges, every body checked byte for
// byte; afterwards the server's threads and descriptors are all gone.
// TOVLS_STRESS_REQUESTS sets the total (default 20000, 4000 under a sanitizer).
#include "load_util.h"
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct served_file {
    std::string name;
    std::string bytes;  // as read back from the disk
};

struct page {
    std::string target;
    std::string body;  // computed through the host exports before the load starts
};

// One instance is shared by every client thread, so the counters are atomic. The reported count
// covers errors and mismatches together.
struct tally {
    std::atomic<long> requests{0};
    std::atomic<long long> bytes{0};
    std::atomic<long> errors{0};
    std::atomic<long> mismatches{0};
    std::atomic<int> reported{0};
};

// Notes the first few failures with enough to find them; counts all of them.
void note(tally* t, std::atomic<long>* which, const std::string& what) {
    which->fetch_add(1);
    // fetch_add returns the old value, so only the callers that see 0 to 4 print, however many
    // threads fail at once.
    if (t->reported.fetch_add(1) < 5) ADD_FAILURE() << what;
}

// Filled before the client threads start and only read by them afterwards, which is why it needs
// no lock.
struct stress_set {
    TempDir d;
    std::vector<served_file> files;
    std::vector<page> pages;
};

void build_set(stress_set* s) {
    // The order matters: run_client picks by index, taking 0 to 2 as small files, 3 as the 300 KiB
    // one and 4 as the 3 MiB one.
    const size_t sizes[] = {0, 1, 4096, 300 * 1024, 3 * 1024 * 1024};
    make_dir(s->d / "sub");
    for (int i = 0; i < 40; ++i)
        write_file(s->d / ("sub/entry " + std::to_string(i) + ".txt"), std::string((size_t)i, 'e'));
    unsigned seed = 7;
    for (size_t n : sizes) {
        std::string name = "f" + std::to_string(n) + ".bin";
        write_file(s->d / name, seeded_bytes(n, seed++));
        s->files.push_back({name, read_file(s->d / name)});
    }
}

// Needs the root "s" to be added already. The last two JSON arguments are cursor and limit, and
// must agree with the query: 0 and 500 stand where the target leaves them out.
void add_pages(stress_set* s) {
    s->pages.push_back({"/s/", tovls_listing_html("s", "")});
    s->pages.push_back({"/s/sub/", tovls_listing_html("s", "sub")});
    s->pages.push_back({"/s?format=json", tovls_listing_json("s", "", 0, 500)});
    s->pages.push_back({"/s/sub?format=JSON&limit=7&cursor=3", tovls_listing_json("s", "sub", 3, 7)});
    s->pages.push_back({"/s/sub?format=json&cursor=35", tovls_listing_json("s", "sub", 35, 500)});
}

// One client's share: random requests, some sent two at a time on one connection.
void run_client(int port, const stress_set* s, long count, unsigned seed, tally* t) {
    std::mt19937 g(seed);
    load_client c;
    long done = 0;
    while (done < count) {
        // The limit is on the errors of all clients together, so a broken server ends the run
        // early; mismatches do not count towards it.
        if (t->errors.load() > 20) return;
        if (!c.ensure(port)) {
            note(t, &t->errors, "connect failed");
            return;
        }
        // About one batch in eight is a pair, and only when two requests are still owed, so done
        // never passes count.
        int depth = (g() % 8 == 0 && count - done >= 2) ? 2 : 1;
        struct want {
            std::string expect;  // whole expected body
            int status;
            bool head;
        } w[2];
        std::string out;
        for (int k = 0; k < depth; ++k) {
            unsigned pick = g() % 100;
            std::string target, range;
            w[k].head = g() % 20 == 0;
            w[k].status = 200;
            // Of 100 picks, 0-24 are listings, 25-44 a small whole file, 45-59 the 300 KiB file,
            // 60-61 the 3 MiB file, and 62-99 a range of any file.
            if (pick < 25) {
                const page& p = s->pages[g() % s->pages.size()];
                target = p.target;
                w[k].expect = p.body;
            } else {
                // Small files often, large ones rarely whole, every file in ranges.
                size_t fi = pick < 45 ? g() % 3 : pick < 60 ? 3 : pick < 62 ? 4 : g() % 5;
                const served_file& f = s->files[fi];
                target = "/s/" + f.name;
                w[k].expect = f.bytes;
                long long n = (long long)f.bytes.size();
                // An empty file has no satisfiable range, and n is a divisor below, so it stays a
                // whole request with status 200.
                if (pick >= 62 && n > 0) {
                    long long a, b;
                    unsigned shape = g() % 4;
                    if (shape == 0 && n > CHUNK_BYTES) {  // across a chunk boundary
                        // The start falls in the last 4096 bytes of the first chunk. Draws of 100
                        // and 5000 give an end of CHUNK_BYTES + 4900, inside the second chunk.
                        a = CHUNK_BYTES - 1 - (long long)(g() % 4096);
                        b = a + (long long)(g() % 8192) + 1;
                    } else {
                        a = (long long)(g() % (unsigned long)n);
                        b = a + (long long)(g() % 65536);
                    }
                    if (b >= n) b = n - 1;
                    if (shape == 1) {
                        // A suffix longer than the file means the whole file, still as 206: with n
                        // 4096, suffix 5000 gives 0-4095 and suffix 100 gives 3996-4095.
                        long long suffix = (long long)(g() % 65536) + 1;
                        range = "bytes=-" + std::to_string(suffix);
                        a = suffix >= n ? 0 : n - suffix;
                        b = n - 1;
                    } else if (shape == 2 && n - a <= 65536) {
                        // The open form is used only with at most 64 KiB left to the end;
                        // otherwise this shape sends both ends, which keeps the answer small.
                        range = "bytes=" + std::to_string(a) + "-";
                        b = n - 1;
                    } else {
                        range = "bytes=" + std::to_string(a) + "-" + std::to_string(b);
                    }
                    // Both ends are inclusive, hence the + 1: 10-19 is ten bytes.
                    w[k].expect = f.bytes.substr((size_t)a, (size_t)(b - a + 1));
                    w[k].status = 206;
                }
            }
            out += (w[k].head ? "HEAD " : "GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n";
        }
        if (!send_str(c.fd, out)) {
            // Nothing of this batch was added to done, so the loop makes up for it with new picks
            // on a new connection.
            note(t, &t->errors, "send failed");
            c.drop();
            continue;
        }
        for (int k = 0; k < depth; ++k) {
            http_resp r;
            // The reader must know about HEAD, whose answer announces a length but carries no
            // body. Answers are matched to w in the order sent.
            if (!c.read(&r, w[k].head)) {
                note(t, &t->errors, "no whole response after " + std::to_string(c.answered));
                c.drop();
                break;
            }
            // A mismatched answer counts as done too; only requests without a whole answer are
            // replaced.
            ++done;
            t->requests.fetch_add(1);
            bool length_ok = r.header("Content-Length") == std::to_string(w[k].expect.size());
            if (r.status != w[k].status || !length_ok ||
                (!w[k].head && r.body != w[k].expect)) {
                note(t, &t->mismatches, "mismatch: " + r.head.substr(0, 200));
            } else if (!w[k].head) {
                t->bytes.fetch_add((long long)r.body.size());
            }
        }
    }
}

}  // namespace

TEST(ConcurrencyStress, KeepAliveClientsMixListingsFilesAndRanges) {
    const long dflt = load_emulated() ? 1000 : LOAD_SANITIZED ? 4000 : 20000;
    const long total = env_count("TOVLS_STRESS_REQUESTS", dflt);
    const int clients = (int)env_count("TOVLS_STRESS_CLIENTS", 16);
    stress_set s;
    build_set(&s);
    // Taken before the server starts, to be compared once the inner block has destroyed it.
    resource_mark mark;
    {
        running_server srv(WORKERS_MAX);
        ASSERT_EQ(0, tovls_add_root("s", s.d.path.c_str()));
        add_pages(&s);
        // A fatal assertion returns from the test, so it belongs before the threads: destroying a
        // joinable std::thread terminates the process.
        for (const page& p : s.pages) ASSERT_FALSE(p.body.empty()) << p.target;
        tally t;
        std::vector<std::thread> pool;
        for (int i = 0; i < clients; ++i) {
            // The remainder goes to the first clients: 1000 over 16 gives eight of them 63 and
            // eight 62.
            long share = total / clients + (i < total % clients ? 1 : 0);
            pool.emplace_back(run_client, srv.port, &s, share, 1000u + (unsigned)i, &t);
        }
        // The clients hold pointers to s and t, so they must finish before the totals are read and
        // the block ends.
        for (std::thread& th : pool) th.join();
        EXPECT_EQ(0, t.errors.load());
        EXPECT_EQ(0, t.mismatches.load());
        // Holds only if no client gave up early, since each one stops exactly at its share.
        EXPECT_EQ(total, t.requests.load());
        RecordProperty("requests", (int)t.requests.load());
        RecordProperty("bytes_verified", std::to_string(t.bytes.load()));
        printf("stress: %d clients, %ld requests, %lld body bytes verified, %ld errors, "
               "%ld mismatches\n",
               clients, t.requests.load(), t.bytes.load(), t.errors.load(),
               t.mismatches.load());
    }
    EXPECT_EQ(0, tovls_is_running());
    mark.expect_back("after the stop");
}
