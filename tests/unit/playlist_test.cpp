// playlist tests: which entries of a real folder its M3U holds (by media type, never folders or
// what no listing shows), in listing order, their titles and URLs, the folder's name leading the
// URLs of a playlist served at the address without the slash, refused allocations, and the
// playlist in pieces against the whole one and the budget.
#include "playlist.h"
#include "budget.h"
#include "tovls.h"
#include "folder_node.h"
#include "support.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

std::string m3u_of(const std::string& dir, const char* folder, const char* key = nullptr) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_m3u(&b, folder_node(dir).get(), folder, key));
    EXPECT_EQ(0, b.failed);
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

std::string entry(const std::string& name) { return "#EXTINF:-1," + name + "\n" + name + "\n"; }

}  // namespace

// Entries come in listing order (bytes, after the folders the playlist leaves out); hidden names,
// pipes and links that are broken or lead out of the folder are left out, as from every listing.
TEST(Playlist, AudioAndVideoByMediaTypeInListingOrder) {
    TempDir t;
    const std::string d = t / "list";
    make_dir(d);
    for (const char* sub : {"film.mp4", "album"}) make_dir(d + "/" + sub);
    const char* playable[] = {"a.MKV", "b.Flac", "c.m4a", "d.opus", "e.ogv", "f.webm",
                              "g.ts",  "h.wav",  "i.3gp", "z.mp3"};
    const char* other[] = {"cover.jpg", "subs.srt", "notes.txt", "old.rm", "README",
                           "trailing.", "mp3",      "page.html", ".hidden.mp3"};
    for (const char* f : playable) write_file(d + "/" + f, "x");
    for (const char* f : other) write_file(d + "/" + f, "x");
    write_file(t / "outside.mp3", "x");
    make_link("../outside.mp3", d + "/out.mp3");
    make_link("nowhere.mp3", d + "/broken.mp3");
    make_link("z.mp3", d + "/in.mp3");
    ASSERT_EQ(0, mkfifo((d + "/pipe.mp3").c_str(), 0644));
    std::string want = "#EXTM3U\n";
    for (const char* f : {"a.MKV", "b.Flac", "c.m4a", "d.opus", "e.ogv", "f.webm", "g.ts",
                          "h.wav", "i.3gp", "in.mp3", "z.mp3"})
        want += entry(f);
    EXPECT_EQ(want, m3u_of(d, nullptr));
    make_dir(t / "empty");
    EXPECT_EQ("#EXTM3U\n", m3u_of(t / "empty", nullptr));
    EXPECT_EQ("#EXTM3U\n", m3u_of(d + "/album", "Holiday 2023"));
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(TOVLS_ENOENT, render_m3u(&b, folder_node((t / "missing")).get(), nullptr, nullptr));
    EXPECT_EQ(0u, b.n);
    sb_free(&b);
}

TEST(Playlist, TitlesKeepTheNameOnOneLineAndUrlsAreEncodedAsLinks) {
    struct line_case { const char* base; const char* name; std::string entry; };
    const line_case cases[] = {
        {nullptr, "a b#%&?.mp3", "#EXTINF:-1,a b#%&?.mp3\na%20b%23%25%26%3F.mp3\n"},
        {nullptr, "it's \"x\" <y>.ogg",
         "#EXTINF:-1,it's \"x\" <y>.ogg\nit%27s%20%22x%22%20%3Cy%3E.ogg\n"},
        {nullptr, "\xc3\xa9t\xc3\xa9.mp4", "#EXTINF:-1,\xc3\xa9t\xc3\xa9.mp4\n%C3%A9t%C3%A9.mp4\n"},
        {nullptr, "line\nfeed\r.mp3", "#EXTINF:-1,line feed .mp3\nline%0Afeed%0D.mp3\n"},
        {nullptr, "tab\tdel\x7f\x01.wav", "#EXTINF:-1,tab del  .wav\ntab%09del%7F%01.wav\n"},
        {nullptr, "bad\xff.mkv", "#EXTINF:-1,bad\xff.mkv\nbad%FF.mkv\n"},
        // The base leads every URL as it stands: the folder's absolute address, or its name.
        {"http://192.168.1.20:3321/Movies/Holiday%202023/", "a b.mp3",
         "#EXTINF:-1,a b.mp3\nhttp://192.168.1.20:3321/Movies/Holiday%202023/a%20b.mp3\n"},
        {"Holiday%202023/", "a.mp3", "#EXTINF:-1,a.mp3\nHoliday%202023/a.mp3\n"},
    };
    TempDir t;
    int k = 0;
    for (const line_case& c : cases) {
        const std::string d = t / std::to_string(k++);
        make_dir(d);
        write_file(d + "/" + c.name, "x");
        EXPECT_EQ("#EXTM3U\n" + c.entry, m3u_of(d, c.base)) << c.entry;
    }
    write_file(t / "0/k.mp3", "x");
    EXPECT_EQ("#EXTM3U\n#EXTINF:-1,a b#%&?.mp3\na%20b%23%25%26%3F.mp3?key=k%20%2B1\n"
              "#EXTINF:-1,k.mp3\nk.mp3?key=k%20%2B1\n",
              m3u_of(t / "0", nullptr, "k +1"));
}

// A file whose name can be read but which cannot be examined is in no listing, so in no
// playlist either.
TEST(Playlist, EntriesThatCannotBeExaminedAreLeftOut) {
    TempDir t;
    make_dir(t / "noexec");
    write_file(t / "noexec/a.mp3", "a");
    chmod((t / "noexec").c_str(), 0444);
    as_unprivileged(t.path, [&] { EXPECT_EQ("#EXTM3U\n", m3u_of(t / "noexec", nullptr)); });
    chmod((t / "noexec").c_str(), 0755);
}

// Every allocation refused in turn: the builder says the playlist failed, or it holds whole
// entries only, each of them one of the folder's, in order.
TEST(Playlist, RefusedAllocationsLeaveWholeEntriesInOrder) {
    TempDir t;
    std::vector<std::string> entries;
    for (int i = 0; i < 70; ++i) {
        const std::string name = "clip " + std::to_string(100 + i) + ".mp3";
        write_file(t / name, "x");
        entries.push_back("#EXTINF:-1," + name + "\nclip%20" + std::to_string(100 + i) + ".mp3\n");
    }
    int failed = 0, short_lists = 0;
    bool completed = false;
    for (int k = 0; k < 400 && !completed; ++k) {
        sbuf b;
        sb_init(&b);
        folder_node opened(t.path);  // opened before the refusals begin
        fail_alloc_after(k);
        int rc = render_m3u(&b, opened.get(), nullptr, nullptr);
        int refused = alloc_failures();
        fail_alloc_after(-1);
        std::string got(sb_str(&b), b.n);
        const bool whole_fail = b.failed != 0;
        sb_free(&b);
        if (rc == TOVLS_ENOENT) continue;  // the folder record itself
        ASSERT_EQ(0, rc) << k;
        if (whole_fail) {
            ++failed;
            continue;
        }
        ASSERT_EQ(0u, got.find("#EXTM3U\n")) << k;
        size_t at = 8, next = 0, held = 0;
        for (; at < got.size() && next < entries.size(); ++next) {
            if (got.compare(at, entries[next].size(), entries[next]) != 0) continue;
            at += entries[next].size();
            ++held;
        }
        EXPECT_EQ(got.size(), at) << k;
        completed = refused == 0;
        if (completed) EXPECT_EQ(entries.size(), held);
        else if (held < entries.size()) ++short_lists;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failed, 0);
    EXPECT_GT(short_lists, 0);
}

namespace {

// The playlist in pieces read to its end in reads of cap bytes; its length into *length.
std::string m3u_streamed(const std::string& dir, const char* folder, const char* key,
                         const list_query* q, long long* length, size_t cap = 7001) {
    m3u_stream* m = nullptr;
    *length = -1;
    EXPECT_EQ(0, open_examined([&] {
                  return m3u_stream_open(folder_node(dir).get(), folder, key, q, 0, &m, length);
              }));
    if (!m) return "";
    std::string got;
    std::vector<char> buf(cap);
    for (size_t k; (k = m3u_stream_read(m, buf.data(), cap)) > 0;) got.append(buf.data(), k);
    m3u_stream_close(m);
    return got;
}

}  // namespace

// A large playlist made in pieces is byte for byte the whole one, of the length announced,
// whatever the order, filter, key and leading name; past the budget it is refused holding
// nothing, and what it held is given back when it closes.
TEST(Playlist, InPiecesIsTheWholePlaylistWithinTheBudget) {
    TempDir t;
    const std::string d = t / "big";
    make_dir(d);
    make_dir(d + "/sub.mp4");
    for (int i = 0; i < 3000; ++i) {
        write_file(d + "/clip & " + std::to_string(10000 + (i * 7919) % 3000) + ".mp4", "x");
        if (i % 10 == 0) write_file(d + "/note " + std::to_string(i) + ".txt", "x");
    }
    set_mtime(d, 1000000000);  // settled: its names may be kept
    dir_trim_names(-1);
    const list_query natural_desc = {SORT_NATURAL, 1, nullptr};
    const list_query filtered = {SORT_NAME, 0, "12"};
    struct row { const char* folder; const char* key; const list_query* q; };
    const row rows[] = {{nullptr, nullptr, nullptr},
                        {"Holiday 2023", "k +1", nullptr},
                        {nullptr, nullptr, &natural_desc},
                        {"big", nullptr, &filtered}};
    for (const row& r : rows) {
        sbuf b;
        sb_init(&b);
        ASSERT_EQ(0, render_m3u(&b, folder_node(d).get(), r.folder, r.key, r.q));
        const std::string whole(sb_str(&b), b.n);
        sb_free(&b);
        long long length = 0;
        EXPECT_EQ(whole, m3u_streamed(d, r.folder, r.key, r.q, &length)) << r.folder;
        EXPECT_EQ((long long)whole.size(), length) << r.folder;
    }
    m3u_stream* held = nullptr;
    long long length = 0;
    ASSERT_EQ(0, open_examined([&] {
                  return m3u_stream_open(folder_node(d).get(), nullptr, nullptr, nullptr, 0, &held,
                                         &length);
              }));
    EXPECT_GT(budget_held(), 0);
    m3u_stream* refused = nullptr;
    const long long room = budget_held() + 1;
    EXPECT_EQ(TOVLS_EBUSY, open_examined([&] {
                  return m3u_stream_open(folder_node(d).get(), nullptr, nullptr, nullptr, room,
                                         &refused, &length);
              }));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(0, length);
    m3u_stream_close(held);
    EXPECT_EQ(0, budget_held());
    dir_trim_names(-1);
}

// Every allocation refused in turn while the playlist in pieces opens and is read: it is
// refused, or it stops short of its length, or it is whole (of names cut short, maybe); never
// more than its length, and nothing is held after.
TEST(Playlist, InPiecesUnderRefusedAllocations) {
    TempDir t;
    for (int i = 0; i < 70; ++i) write_file(t / ("clip " + std::to_string(100 + i) + ".mp3"), "x");
    long long whole_n = 0;
    const std::string whole = m3u_streamed(t.path, nullptr, "k", nullptr, &whole_n);
    bool completed = false;
    int refused_opens = 0;
    for (int k = 0; k < 400 && !completed; ++k) {
        folder_node opened(t.path);
        m3u_stream* m = nullptr;
        long long length = 0;
        fail_alloc_after(k);
        int rc = m3u_stream_open(opened.get(), nullptr, "k", nullptr, 0, &m, &length);
        std::string got;
        char buf[1000];
        if (rc == 0)
            for (size_t n; (n = m3u_stream_read(m, buf, sizeof buf)) > 0;) got.append(buf, n);
        int refused = alloc_failures();
        fail_alloc_after(-1);
        m3u_stream_close(m);
        EXPECT_EQ(0, budget_held()) << k;
        if (rc != 0) {
            EXPECT_TRUE(rc == TOVLS_ENOMEM || rc == TOVLS_ENOENT) << k;
            EXPECT_EQ(nullptr, m);
            ++refused_opens;
            continue;
        }
        EXPECT_LE((long long)got.size(), length) << k;
        if (!got.empty()) {
            EXPECT_EQ(0u, got.find("#EXTM3U\n")) << k;
        }
        completed = refused == 0;
        if (completed) {
            EXPECT_EQ(whole, got);
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(refused_opens, 0);
}
