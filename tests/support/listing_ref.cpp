// listing_ref: the reference listing. Reads with opendir, lstat, stat and realpath, so that it
// shares nothing with the library's folder reader but the caps.
#include "listing_ref.h"
#include "dirread.h"
#include "mime.h"
#include "tovls.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// 1 when the canonical path of the link at path names dir itself or something below it.
static bool leads_inside(const std::string& path, const std::string& dir) {
    // The comparison below is on text, so dir must already be canonical and, unless it is "/",
    // have no trailing slash. A link that realpath cannot resolve counts as leading outside.
    char* canon = realpath(path.c_str(), nullptr);
    if (!canon) return false;
    const std::string c(canon);
    free(canon);
    if (dir == "/") return true;
    // The '/' right after the prefix is what keeps a sibling out: for dir "/a/b", "/a/b/c" is
    // inside but "/a/bc" is not.
    return c == dir || (c.size() > dir.size() && c.compare(0, dir.size(), dir) == 0 &&
                        c[dir.size()] == '/');
}

int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated) {
    *out = nullptr;
    *count = 0;
    *truncated = 0;
    DIR* d = opendir(dirpath);
    if (!d) return TOVLS_ENOENT;
    const std::string dir(dirpath);
    std::vector<tovls_dent> rows;
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (name[0] == '.') continue;  // hidden, and the folder and its parent
        if (strlen(name) > LIST_NAME_MAX_BYTES) {
            *truncated = 1;
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat self, target;
        // lstat describes the entry itself, stat what it leads to. A dangling link, or an entry
        // gone since readdir, fails here and is left out without setting *truncated.
        if (lstat(path.c_str(), &self) != 0 || stat(path.c_str(), &target) != 0) continue;
        if (!S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode)) continue;
        if (S_ISLNK(self.st_mode) && !leads_inside(path, dir)) continue;
        // Tested after the filters, so only entries that would be listed count: exactly
        // LIST_MAX_ENTRIES of them leave *truncated at 0. The rows kept are the first that readdir
        // gave, as sorting comes later.
        if ((int)rows.size() >= LIST_MAX_ENTRIES) {
            *truncated = 1;
            break;
        }
        tovls_dent x;
        // Copied because readdir may reuse its entry on the next call.
        x.name = strdup(name);
        x.is_dir = S_ISDIR(target.st_mode) ? 1 : 0;
        x.size = x.is_dir ? -1 : (long long)target.st_size;
        x.mtime = (long long)target.st_mtime;
        rows.push_back(x);
    }
    closedir(d);
    if (rows.empty()) return 0;
    std::sort(rows.begin(), rows.end(),
              [](const tovls_dent& a, const tovls_dent& b) { return dent_cmp(&a, &b) < 0; });
    *out = static_cast<tovls_dent*>(malloc(rows.size() * sizeof(tovls_dent)));
    if (!*out) {
        // The vector does not free the names its rows point to.
        for (tovls_dent& x : rows) free(const_cast<char*>(x.name));
        return TOVLS_ENOMEM;
    }
    // Copies the name pointers, not the text, so the names now belong to the caller's block.
    memcpy(*out, rows.data(), rows.size() * sizeof(tovls_dent));
    *count = (int)rows.size();
    return 0;
}

void free_dents(tovls_dent* e, int n) {
    if (!e) return;
    for (int i = 0; i < n; ++i) free(const_cast<char*>(e[i].name));
    free(e);
}

int dent_cmp(const void* a, const void* b) {
    const tovls_dent* x = static_cast<const tovls_dent*>(a);
    const tovls_dent* y = static_cast<const tovls_dent*>(b);
    // Decided before the names, so a folder "z" sorts ahead of a file "a".
    if (x->is_dir != y->is_dir) return x->is_dir ? -1 : 1;
    return strcmp(x->name, y->name);
}

int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated, int with_base) {
    int media = 0, pictures = 0;  // Play all for a file a player plays, the grid for pictures
    for (int i = 0; i < n; ++i) {
        // A folder named like a film, "x.mp4", must not set either flag.
        if (e[i].is_dir) continue;
        media |= mime_playable(e[i].name);
        const char* t = mime_of(e[i].name);
        pictures |= strncmp(t, "image/", 6) == 0 || strncmp(t, "video/", 6) == 0;
    }
    put_html_head(b, rootname, relpath, with_base, nullptr, media, pictures);
    for (int i = 0; i < n; ++i) put_html_row(b, &e[i]);
    put_html_tail(b, truncated);
    return 0;
}

int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit, int truncated) {
    int start, end;
    // Rows from start up to but not including end are written.
    dir_window(n, offset, limit, JSON_PAGE_MAX_ITEMS, &start, &end);
    put_json_head(b);
    for (int i = start; i < end; ++i) put_json_item(b, &e[i], i == start);
    put_json_tail(b, end, n, truncated);
    return 0;
}
