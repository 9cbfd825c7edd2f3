// mime: the 56-row media-type table, read-only and unlocked, and the lookup by extension.
// Leans on text for the case-blind comparison.
#include "mime.h"
#include "text.h"
#include <cstdio>
#include <cstring>

// Text is written in UTF-8 here: every text type but HTML (whose pages say their own) names it,
// so a browser never guesses another encoding.
struct mime_row { const char* ext; const char* mime; };
static constexpr mime_row MIMES[] = {
    {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"}, {"webm", "video/webm"}, {"mov", "video/quicktime"},
    {"ts", "video/mp2t"}, {"m2ts", "video/mp2t"}, {"mts", "video/mp2t"},
    {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"}, {"vob", "video/mpeg"},
    {"flv", "video/x-flv"}, {"f4v", "video/x-flv"}, {"wmv", "video/x-ms-wmv"},
    {"ogv", "video/ogg"}, {"3gp", "video/3gpp"}, {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia"}, {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"},
    {"aac", "audio/aac"}, {"flac", "audio/flac"}, {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
    {"opus", "audio/ogg"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
    {"png", "image/png"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
    {"heic", "image/heic"}, {"heif", "image/heic"}, {"webp", "image/webp"},
    {"srt", "application/x-subrip; charset=utf-8"}, {"ass", "text/x-ass; charset=utf-8"},
    {"ssa", "text/x-ass; charset=utf-8"}, {"vtt", "text/vtt; charset=utf-8"},
    {"sub", "text/plain; charset=utf-8"}, {"smi", "application/smil"},
    {"txt", "text/plain; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"},
    {"markdown", "text/markdown; charset=utf-8"}, {"htm", "text/html"}, {"html", "text/html"},
    {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
    {"m3u", "audio/x-mpegurl"}, {"m3u8", "application/vnd.apple.mpegurl"},
    {"json", "application/json"},
    {"xml", "application/xml"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"pdfx", "application/octet-stream"},
};
static_assert(sizeof(MIMES) / sizeof(MIMES[0]) == 56, "the media table has 56 rows");

// The longest extension of a row: a longer one names no row.
static constexpr size_t longest_ext() {
    size_t most = 0;
    for (const mime_row& r : MIMES) {
        size_t n = 0;
        while (r.ext[n]) ++n;
        if (n > most) most = n;
    }
    return most;
}

// Whether every row's extension is lower case, as an extension folded once needs.
static constexpr bool rows_lower() {
    for (const mime_row& r : MIMES)
        for (const char* c = r.ext; *c; ++c)
            if (*c >= 'A' && *c <= 'Z') return false;
    return true;
}
static_assert(rows_lower(), "the rows' extensions are lower case");

const char* mime_of(const char* name) {
    if (!name) return MIME_DEFAULT;
    const char* dot = strrchr(name, '.');
    if (!dot || !dot[1]) return MIME_DEFAULT;
    // One pass over the extension (every row of a listing asks): its separators, its length,
    // and its lower-case copy, which the rows (lower case) then match byte for byte.
    const char* ext = dot + 1;
    char low[longest_ext() + 1];
    size_t n = 0;
    for (; ext[n]; ++n) {
        if (ext[n] == '/' || ext[n] == '\\') return MIME_DEFAULT;  // the dot is a folder's
        if (n < sizeof low - 1) low[n] = fold_ascii(ext[n]);
    }
    if (n > sizeof low - 1) return MIME_DEFAULT;
    low[n] = 0;
    for (const mime_row& r : MIMES)
        if (r.ext[0] == low[0] && strcmp(r.ext, low) == 0) return r.mime;
    return MIME_DEFAULT;
}

int mime_playable(const char* name) {
    const char* type = mime_of(name);
    if (strcmp(type, "audio/x-mpegurl") == 0) return 0;
    return strncmp(type, "audio/", 6) == 0 || strncmp(type, "video/", 6) == 0;
}

const char* const FOLDER_ART[FOLDER_ART_COUNT] = {"cover.jpg", "folder.jpg", "Cover.jpg",
                                                  "Folder.jpg"};

int mime_folder_art(const char* name) {
    for (const char* art : FOLDER_ART)
        if (strcmp(name, art) == 0) return 1;
    return 0;
}
