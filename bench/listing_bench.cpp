// listing_bench: what a listing costs next to the system calls it cannot avoid. For folders of
// 1000, 10000 and 100000 entries it times the folder reader with every entry examined, the
// whole HTML page (render_html_page) and the page in pieces as the server sends it, and the
// tests' reference listing with one 500-entry JSON page cut from it, against a bare loop that
// only reads the folder and examines every entry with lstat and stat, and prints the ratios.
// Then what a JSON page costs as the server makes it (render_json_page): the first page of a
// folder (its names read and ordered), a following page (the names kept), and the walk over
// every page, with the cost of each against the 1000-entry folder's; and the same middle page in
// the order by time (first: every entry examined to order them; next: the order kept), in
// natural order and filtered, with the names kept. Before timing, each
// folder's pages are compared with the reference's, and a difference ends the run. Beside the
// JSON pages, a 500-object Browse page of the same folder in DIDL-Lite (upnp_browse, the media
// server's listing), first and following, through the same names cache.
#include "dirread.h"
#include "listing.h"
#include "listing_stream.h"
#include "upnp.h"
#include "folder_node.h"
#include "listing_ref.h"
#include "tovls.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int SIZES[] = {1000, 10000, 100000};

std::string g_base;                   // the temporary folder holding one folder per size
std::string folder_of(int n) { return g_base + "/n" + std::to_string(n); }

// Names like a media library: mostly files with long, varied names, one folder in ten.
void make_folder(int n) {
    const std::string d = folder_of(n);
    if (mkdir(d.c_str(), 0755) != 0) { perror(d.c_str()); exit(1); }
    char name[256];
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 0) {
            snprintf(name, sizeof name, "%s/Season %05d", d.c_str(), i);
            if (mkdir(name, 0755) != 0) { perror(name); exit(1); }
            continue;
        }
        snprintf(name, sizeof name, "%s/Some Film Title %07d (20%02d) 1080p & more.mkv", d.c_str(),
                 (i * 7919) % 10000000, i % 100);
        int fd = open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) { perror(name); exit(1); }
        close(fd);
    }
}

void remove_tree(const std::string& p) {
    DIR* d = opendir(p.c_str());
    if (d) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
        for (const std::string& n : names) {
            std::string c = p + "/" + n;
            if (unlink(c.c_str()) != 0) remove_tree(c);
        }
    }
    rmdir(p.c_str());
}

// A bare loop over the folder of state.range(0) entries: read every name and examine it with
// lstat and, when follow, with stat as well. follow is fixed at compile time, so each loop
// holds only its own calls.
template <bool follow>
void bare_examine(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    char path[4096];
    for (auto _ : state) {
        DIR* dir = opendir(d.c_str());
        long long sum = 0;
        while (dirent* e = readdir(dir)) {
            snprintf(path, sizeof path, "%s/%s", d.c_str(), e->d_name);
            struct stat a;
            if constexpr (follow) {
                struct stat b;
                if (lstat(path, &a) == 0 && stat(path, &b) == 0)
                    sum += (long long)b.st_size + b.st_mtime;
            } else {
                if (lstat(path, &a) == 0) sum += (long long)a.st_size + a.st_mtime;
            }
        }
        closedir(dir);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: every name examined twice (lstat, then stat to follow a link).
void BM_bare_lstat_stat(benchmark::State& state) { bare_examine<true>(state); }

// The same with one examination per entry, for reference.
void BM_bare_lstat(benchmark::State& state) { bare_examine<false>(state); }

// The folder reader on the folder of state.range(0) entries, every entry examined: what any
// whole listing of it costs before a byte is written.
void BM_read(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    folder_node dir(d);  // the folder open as a request opens it
    for (auto _ : state) {
        dir_listing l;
        dir_open(dir.get(), 0, &l);
        long long sum = 0, size = 0, mtime = 0;
        for (int i = 0; i < l.n; ++i)
            if (dir_examine(&l, i, &size, &mtime) == 0) sum += size + mtime;
        dir_close(&l);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The whole HTML page of the folder, as the host's export makes it.
void BM_html_page(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    folder_node dir(d);  // the folder open as a request opens it
    for (auto _ : state) {
        sbuf b;
        sb_init(&b);
        render_html_page(&b, dir.get(), "Movies", "Library", 0);
        benchmark::DoNotOptimize(b.s);
        sb_free(&b);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same page in pieces, opened and read to its end as the server sends it.
void BM_html_stream(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    folder_node dir(d);  // the folder open as a request opens it
    static char buf[65536];
    for (auto _ : state) {
        html_stream* h = nullptr;
        long long length = 0;
        html_stream_open(dir.get(), "Movies", "Library", 0, &h, &length);
        while (h && html_stream_read(h, buf, sizeof buf) > 0) {}
        html_stream_close(h);
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference listing of the folder, then one 500-entry JSON page cut from it.
void BM_list_json(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    for (auto _ : state) {
        tovls_dent* e = nullptr;
        int n = 0, trunc = 0;
        list_dir(d.c_str(), &e, &n, &trunc);
        sbuf b;
        sb_init(&b);
        render_json(&b, e, n, 0, 0, trunc);
        benchmark::DoNotOptimize(b.s);
        sb_free(&b);
        free_dents(e, n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One 500-entry JSON page from the middle of the folder, as the server makes it; with cold set
// the kept names are let go first, so every page reads and orders the folder's names.
void json_page(benchmark::State& state, bool cold, const list_query* query = nullptr) {
    const std::string d = folder_of((int)state.range(0));
    folder_node dir(d);  // the folder open as a request opens it
    const int mid = (int)state.range(0) / 2;
    for (auto _ : state) {
        if (cold) dir_trim_names(-1);
        sbuf b;
        sb_init(&b);
        render_json_page(&b, dir.get(), mid, 500, query);
        benchmark::DoNotOptimize(b.s);
        sb_free(&b);
    }
}

void BM_json_page_first(benchmark::State& state) { json_page(state, true); }
void BM_json_page_next(benchmark::State& state) { json_page(state, false); }
const list_query BY_TIME = {SORT_MODIFIED, 1, nullptr};
const list_query NATURAL = {SORT_NATURAL, 0, nullptr};
const list_query FILTERED = {SORT_NAME, 0, "5"};
void BM_json_page_by_time_first(benchmark::State& state) { json_page(state, true, &BY_TIME); }
void BM_json_page_by_time_next(benchmark::State& state) { json_page(state, false, &BY_TIME); }
void BM_json_page_natural_next(benchmark::State& state) { json_page(state, false, &NATURAL); }
void BM_json_page_filtered_next(benchmark::State& state) { json_page(state, false, &FILTERED); }

// One 500-object Browse page from the middle of the folder (root "nN"), as a TV asks for it.
void browse_page(benchmark::State& state, bool cold) {
    const std::string id = "0/n" + std::to_string(state.range(0));
    const long long mid = state.range(0) / 2;
    const upnp_ctx ctx = {"http://192.168.1.5:3321", "bench", 1};
    for (auto _ : state) {
        if (cold) dir_trim_names(-1);
        sbuf b;
        sb_init(&b);
        int returned = 0, total = 0;
        if (upnp_browse(&b, id.c_str(), 1, mid, 500, &ctx, &returned, &total) != 0 ||
            returned != 500)
            state.SkipWithError("browse failed");
        benchmark::DoNotOptimize(b.s);
        sb_free(&b);
    }
}

void BM_browse_page_first(benchmark::State& state) { browse_page(state, true); }
void BM_browse_page_next(benchmark::State& state) { browse_page(state, false); }

// Every 500-entry page of the folder in turn, as a client walks the cursors.
void BM_json_walk(benchmark::State& state) {
    const std::string d = folder_of((int)state.range(0));
    folder_node dir(d);  // the folder open as a request opens it
    for (auto _ : state) {
        dir_trim_names(-1);
        for (int cursor = 0; cursor < state.range(0); cursor += 500) {
            sbuf b;
            sb_init(&b);
            render_json_page(&b, dir.get(), cursor, 500);
            benchmark::DoNotOptimize(b.s);
            sb_free(&b);
        }
    }
}

// The text a builder holds, and the builder let go of.
std::string taken(sbuf* b) {
    std::string s(sb_str(b), b->n);
    sb_free(b);
    return s;
}

// 1 when the library's pages of the folder of n entries (the whole HTML page, the same page in
// pieces, a first and a middle JSON page) are those the reference listing gives.
bool pages_match_reference(int n) {
    const std::string d = folder_of(n);
    folder_node dir(d);  // the folder open as a request opens it
    tovls_dent* e = nullptr;
    int count = 0, trunc = 0;
    if (list_dir(d.c_str(), &e, &count, &trunc) != 0) return false;
    sbuf b;
    sb_init(&b);
    render_html(&b, "Movies", "Library", e, count, trunc, 0);
    const std::string html = taken(&b);
    render_html_page(&b, dir.get(), "Movies", "Library", 0);
    bool same = taken(&b) == html;
    html_stream* h = nullptr;
    long long length = 0;
    std::string streamed;
    static char buf[65536];
    html_stream_open(dir.get(), "Movies", "Library", 0, &h, &length);
    for (size_t k; h && (k = html_stream_read(h, buf, sizeof buf)) > 0;) streamed.append(buf, k);
    html_stream_close(h);
    same = same && streamed == html && length == (long long)html.size();
    for (int cursor : {0, count / 2}) {
        render_json(&b, e, count, cursor, 500, trunc);
        const std::string want = taken(&b);
        render_json_page(&b, dir.get(), cursor, 500);
        same = same && taken(&b) == want;
    }
    free_dents(e, count);
    return same;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : SIZES) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_bare_lstat_stat)->Apply(sizes);
BENCHMARK(BM_bare_lstat)->Apply(sizes);
BENCHMARK(BM_read)->Apply(sizes);
BENCHMARK(BM_html_page)->Apply(sizes);
BENCHMARK(BM_html_stream)->Apply(sizes);
BENCHMARK(BM_list_json)->Apply(sizes);
BENCHMARK(BM_json_page_first)->Apply(sizes);
BENCHMARK(BM_json_page_next)->Apply(sizes);
BENCHMARK(BM_json_walk)->Apply(sizes);
BENCHMARK(BM_json_page_by_time_first)->Apply(sizes);
BENCHMARK(BM_json_page_by_time_next)->Apply(sizes);
BENCHMARK(BM_json_page_natural_next)->Apply(sizes);
BENCHMARK(BM_json_page_filtered_next)->Apply(sizes);
BENCHMARK(BM_browse_page_first)->Apply(sizes);
BENCHMARK(BM_browse_page_next)->Apply(sizes);

// Prints as usual and keeps every run's time per iteration for the ratios at the end.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovls-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) { perror("mkdtemp"); return 1; }
    g_base = buf.data();
    for (int n : SIZES) {
        make_folder(n);
        // A folder last changed a while ago: its names may be kept between pages.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, folder_of(n).c_str(), old, 0);
        if (tovls_add_root(("n" + std::to_string(n)).c_str(), folder_of(n).c_str()) != 0) {
            fprintf(stderr, "listing_bench: %s\n", tovls_last_error());
            return 1;
        }
    }

    for (int n : SIZES) {
        if (pages_match_reference(n)) continue;
        fprintf(stderr, "listing_bench: the pages of %d entries differ from the reference\n", n);
        remove_tree(g_base);
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratio to the bare readdir + lstat + stat loop (real time per listing):\n");
    for (int n : SIZES) {
        const std::string arg = "/" + std::to_string(n) + "/real_time";
        double bare = rep.ms["BM_bare_lstat_stat" + arg];
        if (bare <= 0) continue;
        printf("  %6d entries: read %.2fx  HTML page %.2fx  HTML in pieces %.2fx  "
               "reference+JSON cut %.2fx  (bare lstat only %.2fx)\n",
               n, rep.ms["BM_read" + arg] / bare, rep.ms["BM_html_page" + arg] / bare,
               rep.ms["BM_html_stream" + arg] / bare, rep.ms["BM_list_json" + arg] / bare,
               rep.ms["BM_bare_lstat" + arg] / bare);
    }
    printf("\none 500-entry JSON page as the server makes it (ms; x = against 1000 entries):\n");
    const std::string k1 = "/1000/real_time";
    for (int n : SIZES) {
        const std::string arg = "/" + std::to_string(n) + "/real_time";
        double first = rep.ms["BM_json_page_first" + arg], next = rep.ms["BM_json_page_next" + arg];
        printf("  %6d entries: first page %.3f (%.1fx)  next page %.3f (%.1fx)  "
               "every page %.1f  (cut from the reference %.3f)\n",
               n, first, first / rep.ms["BM_json_page_first" + k1], next,
               next / rep.ms["BM_json_page_next" + k1], rep.ms["BM_json_walk" + arg],
               rep.ms["BM_list_json" + arg]);
    }
    printf("\none 500-object Browse page in DIDL-Lite (ms):\n");
    for (int n : SIZES) {
        const std::string arg = "/" + std::to_string(n) + "/real_time";
        printf("  %6d entries: first page %.3f  next page %.3f\n", n,
               rep.ms["BM_browse_page_first" + arg], rep.ms["BM_browse_page_next" + arg]);
    }
    tovls_stop();  // forgets the roots
    dir_trim_names(-1);
    remove_tree(g_base);
    benchmark::Shutdown();
    return 0;
}
