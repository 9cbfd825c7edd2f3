// playlist: the M3U renderer. Leans on dirread for the folder's entries, mime for the media type
// of a name and text for the builder and the percent-encoding.
#include "playlist.h"
#include "../include/tovls.h"  // the result codes
#include "dirread.h"
#include "mime.h"
#include <cstring>

// The title after "#EXTINF:-1,": the name as it is, but a line feed or other control byte in
// it would end the line and start another entry, so each becomes a space.
static void put_title(sbuf* b, const char* name) {
    for (const char* p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        sb_putc(b, c < 0x20 || c == 0x7f ? ' ' : (char)c);
    }
}

int render_m3u(sbuf* b, const node* dir, const char* folder, const char* key,
               const list_query* query) {
    dir_listing l;
    int rc = dir_open_page(dir, 0, &l, b, query);
    if (rc != 1) return rc;
    sb_puts(b, "#EXTM3U\n");
    for (int i = 0; i < l.n; ++i) {
        const char* name = dir_ent(&l, i)->name;
        // A file that vanished or cannot be examined is left out, as from every listing.
        if (dir_ent(&l, i)->is_dir || !mime_playable(name) ||
            dir_examine(&l, i, nullptr, nullptr) != 0)
            continue;
        sb_puts(b, "#EXTINF:-1,");
        put_title(b, name);
        sb_putc(b, '\n');
        if (folder) {
            sb_url_encode(b, folder);
            sb_putc(b, '/');
        }
        sb_url_encode(b, name);
        if (key && *key) sb_key_query(b, key);
        sb_putc(b, '\n');
    }
    dir_close(&l);
    return 0;
}
