// mime_test: the media type of a name by its extension.
#include "mime.h"
#include "support.h"
#include <gtest/gtest.h>
#include <string>

// ---------------------------------------------------------------------------------------
// Media types

struct mime_case { const char* name; const char* want; };
// Only the text after the last dot of the last path component counts. "archive.tar.gz" is looked
// up as "gz", "a.b/movie" has its dot in the folder name and so has no extension, and ".mp3" is
// all extension yet still matches. The whole extension must match, in either case: "a.mp" and
// "a.mp4x" both fall to the default.
static const mime_case MIME_CASES[] = {
    { "a.mp4", "video/mp4" },           { "A.MP4", "video/mp4" },
    { "a.Mp4", "video/mp4" },           { "movie.tar.mkv", "video/x-matroska" },
    { "archive.tar.gz", MIME_DEFAULT }, { ".mp3", "audio/mpeg" },
    { "movie.", MIME_DEFAULT },         { "a.b/movie", MIME_DEFAULT },
    { "a.b\\movie", MIME_DEFAULT },     { "dir.x/clip.webm", "video/webm" },
    { "noext", MIME_DEFAULT },          { "a.mp4x", MIME_DEFAULT },
    { "a.mp", MIME_DEFAULT },           { "a.sub", "text/plain; charset=utf-8" },
    { "a.smi", "application/smil" },    { "a.HEIF", "image/heic" },
    { "a.oga", "audio/ogg" },           { "a.opus", "audio/ogg" },
    { "a.ts", "video/mp2t" },           { "a.pdfx", MIME_DEFAULT },
    { "a.srt", "application/x-subrip; charset=utf-8" }, { "a.3gp", "video/3gpp" },
    { "a.rmvb", "application/vnd.rn-realmedia" },
    // Text says its encoding; playlists are their own types, not audio a player plays.
    { "a.txt", "text/plain; charset=utf-8" },        { "a.css", "text/css; charset=utf-8" },
    { "a.js", "text/javascript; charset=utf-8" },    { "a.vtt", "text/vtt; charset=utf-8" },
    { "a.ASS", "text/x-ass; charset=utf-8" },        { "a.md", "text/markdown; charset=utf-8" },
    { "a.markdown", "text/markdown; charset=utf-8" }, { "a.html", "text/html" },
    { "a.m3u", "audio/x-mpegurl" },                  { "a.M3U8", "application/vnd.apple.mpegurl" } };

TEST(MimeLookup, WhatPlays) {
    struct row { const char* name; int plays; };
    // The type's family alone does not decide this: "a.m3u" maps to an audio type in the table
    // above and still must give 0. The uppercase "a.MKV" shows that case is ignored here too.
    const row rows[] = { { "a.mp3", 1 }, { "a.MKV", 1 }, { "a.opus", 1 }, { "a.m3u", 0 },
                         { "a.m3u8", 0 }, { "a.srt", 0 }, { "a.jpg", 0 }, { "a", 0 },
                         { "a.rmvb", 0 } };
    for (const row& r : rows) EXPECT_EQ(r.plays, mime_playable(r.name)) << r.name;
}

TEST(MimeOf, LastDotOfTheFinalName) {
    // The strings are compared by content, so the lookup is free to return any pointer to the
    // right text.
    for (const mime_case& c : MIME_CASES) EXPECT_STREQ(c.want, mime_of(c.name)) << c.name;
    // A null name gets the default type, not a null result.
    EXPECT_STREQ(MIME_DEFAULT, mime_of(nullptr));
}
