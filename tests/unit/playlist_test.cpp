// playlist tests: which entries a folder's M3U holds (by media type, folders never), in the
// order given, their titles and URLs, and the folder's name leading the URLs of a playlist
// served at the address without the slash.
#include "playlist.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

tovls_dent dent(const char* name, int is_dir) {
    tovls_dent d;
    d.name = const_cast<char*>(name);
    d.is_dir = is_dir;
    d.size = is_dir ? -1 : 10;
    d.mtime = 0;
    return d;
}

std::string m3u_of(const char* folder, const std::vector<tovls_dent>& e) {
    sbuf b;
    sb_init(&b);
    EXPECT_EQ(0, render_m3u(&b, folder, nullptr, e.data(), (int)e.size()));
    EXPECT_EQ(0, b.failed);
    std::string s(sb_str(&b), b.n);
    sb_free(&b);
    return s;
}

}  // namespace

TEST(Playlist, AudioAndVideoByMediaTypeInTheGivenOrder) {
    struct pick { const char* name; int is_dir; bool listed; };
    const pick rows[] = {
        {"film.mp4", 1, false},      {"album", 1, false},        {"z.mp3", 0, true},
        {"a.MKV", 0, true},          {"b.Flac", 0, true},        {"c.m4a", 0, true},
        {"d.opus", 0, true},         {"e.ogv", 0, true},         {"f.webm", 0, true},
        {"g.ts", 0, true},           {"h.wav", 0, true},         {"i.3gp", 0, true},
        {"cover.jpg", 0, false},     {"subs.srt", 0, false},     {"notes.txt", 0, false},
        {"old.rm", 0, false},        {"README", 0, false},       {"trailing.", 0, false},
        {"mp3", 0, false},           {"page.html", 0, false},
    };
    std::vector<tovls_dent> e;
    std::string want = "#EXTM3U\n";
    for (const pick& p : rows) {
        e.push_back(dent(p.name, p.is_dir));
        if (p.listed) want += std::string("#EXTINF:-1,") + p.name + "\n" + p.name + "\n";
    }
    EXPECT_EQ(want, m3u_of(nullptr, e));
    EXPECT_EQ("#EXTM3U\n", m3u_of(nullptr, {}));
    EXPECT_EQ("#EXTM3U\n", m3u_of("Holiday 2023", {dent("x.txt", 0)}));
}

TEST(Playlist, TitlesKeepTheNameOnOneLineAndUrlsAreEncodedAsLinks) {
    struct line_case { const char* folder; const char* name; std::string entry; };
    const line_case cases[] = {
        {nullptr, "a b#%&?.mp3", "#EXTINF:-1,a b#%&?.mp3\na%20b%23%25%26%3F.mp3\n"},
        {nullptr, "it's \"x\" <y>.ogg",
         "#EXTINF:-1,it's \"x\" <y>.ogg\nit%27s%20%22x%22%20%3Cy%3E.ogg\n"},
        {nullptr, "\xc3\xa9t\xc3\xa9.mp4", "#EXTINF:-1,\xc3\xa9t\xc3\xa9.mp4\n%C3%A9t%C3%A9.mp4\n"},
        {nullptr, "line\nfeed\r.mp3", "#EXTINF:-1,line feed .mp3\nline%0Afeed%0D.mp3\n"},
        {nullptr, "tab\tdel\x7f\x01.wav", "#EXTINF:-1,tab del  .wav\ntab%09del%7F%01.wav\n"},
        {nullptr, "bad\xff.mkv", "#EXTINF:-1,bad\xff.mkv\nbad%FF.mkv\n"},
        {"Holiday 2023", "a.mp3", "#EXTINF:-1,a.mp3\nHoliday%202023/a.mp3\n"},
        {"Movies", "b c.mkv", "#EXTINF:-1,b c.mkv\nMovies/b%20c.mkv\n"},
        {"a/b", "c.mp3", "#EXTINF:-1,c.mp3\na%2Fb/c.mp3\n"},
        {"\xc3\xa9 #1", "d.mp3", "#EXTINF:-1,d.mp3\n%C3%A9%20%231/d.mp3\n"},
    };
    for (const line_case& c : cases)
        EXPECT_EQ("#EXTM3U\n" + c.entry, m3u_of(c.folder, {dent(c.name, 0)})) << c.entry;
}
