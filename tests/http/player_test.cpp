// The player page over HTTP: a folder's media in the listing's order with the subtitles of
// each one's own stem, from a chosen file on, and its script allowed by the hash the page's
// policy names.
#include "http_util.h"
#include "player.h"
#include <cstdio>

namespace {

// The SHA-256 of text in base64, from the system's own tool.
std::string sha256_base64(const std::string& text) {
    TempDir d;
    write_file(d / "script.js", text);
    const std::string cmd = "sha256sum '" + (d / "script.js") + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char hex[65] = {0};
    if (!p || fscanf(p, "%64s", hex) != 1) {
        if (p) pclose(p);
        return "";
    }
    pclose(p);
    unsigned char bin[32];
    for (int i = 0; i < 32; ++i) sscanf(hex + 2 * i, "%2hhx", &bin[i]);
    static const char* const B64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (int i = 0; i < 32; i += 3) {
        unsigned v = bin[i] << 16 | (i + 1 < 32 ? bin[i + 1] << 8 : 0) | (i + 2 < 32 ? bin[i + 2] : 0);
        out += B64[v >> 18 & 63];
        out += B64[v >> 12 & 63];
        out += i + 1 < 32 ? B64[v >> 6 & 63] : '=';
        out += i + 2 < 32 ? B64[v & 63] : '=';
    }
    return out;
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Player, ScriptIsTheOneItsPolicyAllows) {
    EXPECT_EQ(PLAYER_SCRIPT_SHA256, sha256_base64(player_script()));
}

TEST(Player, FolderPlaysItsMediaWithTheirOwnSubtitles) {
    TempDir d;
    make_dir(d / "Show");
    for (const char* name : {"Movie.mkv", "Movie 2.mkv", "Movie.srt", "Movie.en.srt",
                             "Movie.fr.vtt", "Movie.a.b.srt", "movie.srt", "Movie 2.de.srt",
                             "song.mp3", "notes.txt", "cover.jpg"})
        write_file(d / ("Show/" + std::string(name)), "x");
    running_server srv(1);
    ASSERT_EQ(0, tovls_add_root("m", d.path.c_str()));

    const http_resp page = http_get(srv.port, "/m/Show/?view=play");
    ASSERT_EQ(200, page.status);
    EXPECT_EQ(std::string(PLAYER_CSP).substr(25, std::string(PLAYER_CSP).size() - 27),
              page.header("Content-Security-Policy"));
    const std::string& b = page.body;
    EXPECT_EQ(std::to_string(b.size()), page.header("Content-Length"));
    // In the listing's order: "Movie 2.mkv" before "Movie.mkv", the song after; the first shown.
    EXPECT_NE(std::string::npos,
              b.find("data-at=\"0\" src=\"./Movie%202.mkv\"><track kind=\"subtitles\" "
                     "src=\"./Movie%202.de.srt?format=vtt\" srclang=\"de\" label=\"de\" default>"
                     "</video>"))
        << b;
    const size_t m2 = b.find("<li class=\"now\"><a class=\"item\" href=\"./Movie%202.mkv?view=play\"");
    const size_t m1 = b.find("<li><a class=\"item\" href=\"./Movie.mkv?view=play\"");
    const size_t song = b.find("data-src=\"./song.mp3\" data-kind=\"audio\">song.mp3</a></li>");
    EXPECT_TRUE(m2 != std::string::npos && m1 > m2 && song != std::string::npos && song > m1) << b;
    // Movie.mkv's own: the stem alone and with a language, .srt as WebVTT and .vtt as it is;
    // neither another stem's, nor another case's, nor a language with a dot.
    EXPECT_NE(std::string::npos,
              b.find(">Movie.mkv</a> <span class=\"subs\">Subtitles: <a href=\"./Movie.en.srt?format=vtt\" "
                     "data-lang=\"en\">en</a> <a href=\"./Movie.fr.vtt\" data-lang=\"fr\">fr</a> "
                     "<a href=\"./Movie.srt?format=vtt\" data-lang=\"und\">Subtitles</a></span></li>"))
        << b;
    EXPECT_EQ(std::string::npos, b.find("Movie.a.b.srt"));
    EXPECT_EQ(std::string::npos, b.find("movie.srt"));
    EXPECT_EQ(3u, occurrences(b, "class=\"item\""));  // the text and the picture do not play
    EXPECT_EQ(1u, occurrences(b, "<script>"));

    // From a file on, at its own address; the order and filter carried to every entry.
    const std::string from = http_get(srv.port, "/m/Show/song.mp3?view=play&sort=size&q=o").body;
    EXPECT_NE(std::string::npos, from.find("class=\"audio\" controls preload=\"metadata\" playsinline "
                                           "data-at=\"2\" src=\"./song.mp3\"></video>"))
        << from;
    EXPECT_NE(std::string::npos, from.find("href=\"./song.mp3?view=play&amp;sort=size&amp;q=o\""));
    // The byte order, no longer the default, is named; the natural order, the default, is not.
    EXPECT_NE(std::string::npos, http_get(srv.port, "/m/Show/?view=play&sort=name")
                                     .body.find("href=\"./song.mp3?view=play&amp;sort=name\""));
    // At the folder's address without its slash the page's links resolve against a <base>.
    EXPECT_NE(std::string::npos,
              http_get(srv.port, "/m/Show?view=play").body.find("<base href=\"/m/Show/\">"));
    // A file that does not play is itself; a view not known is refused.
    EXPECT_EQ("x", http_get(srv.port, "/m/Show/notes.txt?view=play").body);
    EXPECT_EQ(400, http_get(srv.port, "/m/Show/?view=film").status);
    EXPECT_EQ(400, http_get(srv.port, "/m/Show/Movie.mkv?view=play&sort=bytes").status);
    make_dir(d / "Empty");
    EXPECT_NE(std::string::npos,
              http_get(srv.port, "/m/Empty/?view=play").body.find("Nothing here plays."));
    tovls_remove_root("m");
}
