// playlist: the M3U renderer, whole or in pieces. Leans on dirread for the folder's entries and
// their shared records, mime for the media type of a name, text for the builder and the
// percent-encoding and budget for what a playlist in pieces holds of its own.
#include "playlist.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "budget.h"
#include "codes.h"
#include "dirread.h"
#include "media_cache.h"
#include "mime.h"
#include <cstdlib>
#include <cstring>

// The title after "#EXTINF:-1,": the name as it is, but a line feed or other control byte in
// it would end the line and start another entry, so each becomes a space.
static void put_title(sbuf* b, const char* name) {
    for (const char* p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        sb_putc(b, c < 0x20 || c == 0x7f ? ' ' : (char)c);
    }
}

static const char M3U_HEAD[] = "#EXTM3U\n";

#define EXTINF_UNKNOWN "#EXTINF:-1,"  // the information line of a file nothing is known of

// One file's two lines: info (NULL: EXTINF_UNKNOWN and the name) and its URL.
static void put_entry(sbuf* b, const char* name, const char* base, const char* key,
                      const char* info = nullptr) {
    if (info) {
        sb_puts(b, info);
    } else {
        sb_puts(b, EXTINF_UNKNOWN);
        put_title(b, name);
    }
    sb_putc(b, '\n');
    if (base) sb_puts(b, base);
    sb_url_encode(b, name);
    if (key && *key) sb_key_query(b, key);
    sb_putc(b, '\n');
}

// 1 when entry i of l is a file the playlist may hold, by its name (nothing is examined).
static int plays(const dir_listing* l, int i) {
    return !dir_ent(l, i)->is_dir && mime_playable(dir_ent(l, i)->name);
}

int render_m3u(sbuf* b, const node* dir, const char* base, const char* key,
               const list_query* query) {
    dir_listing l;
    int rc = dir_open_page(dir, 0, &l, b, query);
    if (rc != 1) return rc;
    sb_puts(b, M3U_HEAD);
    for (int i = 0; i < l.n; ++i) {
        // A file that vanished or cannot be examined is left out, as from every listing.
        if (!plays(&l, i) || dir_examine(&l, i, nullptr, nullptr) != 0) continue;
        put_entry(b, dir_ent(&l, i)->name, base, key);
    }
    dir_close(&l);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The playlist in pieces
//
// As the HTML page in pieces: every entry examined once, the length counted entry by entry,
// then the pieces made from the same records as the socket takes them.

#define M3U_PIECE_BYTES 32768  // entries are added to a piece until it holds this much

struct m3u_stream {
    dir_listing list;        // the folder itself let go once every entry was examined
    const dir_stat* shared;  // the records shared with the folder's other listings, by dir_index
    unsigned char* ok;       // else its own: 1 for an entry the playlist holds, by position
    long long charged;       // what this playlist holds of its own, counted in the budget
    char* base;              // NULL, or the text leading every URL
    char* key;               // NULL, or the key every URL ends with
    char** info;             // NULL, or by position each entry's information line made of what
                             // is known of its file when the playlist was opened (NULL: none)
    int head_done;
    int next;                // the next entry to make
    sbuf piece;              // the piece being handed out
    size_t piece_at;         // bytes of it already handed out
};

// 1 when entry i (as shown) is in the playlist, by the records.
static int holds(const m3u_stream* m, int i) {
    if (!plays(&m->list, i)) return 0;
    return m->shared ? m->shared[dir_index(&m->list, i)].listed : m->ok[i];
}

// Makes the next piece; false at the end or when memory ran out, which ends the playlist short
// of its length: a piece not made whole is never handed out.
static bool m3u_piece(m3u_stream* m) {
    sb_free(&m->piece);
    m->piece_at = 0;
    if (!m->head_done) {
        sb_puts(&m->piece, M3U_HEAD);
        m->head_done = 1;
    } else {
        while (m->next < m->list.n && m->piece.n < M3U_PIECE_BYTES) {
            if (holds(m, m->next))
                put_entry(&m->piece, dir_ent(&m->list, m->next)->name, m->base, m->key,
                          m->info ? m->info[m->next] : nullptr);
            m->next += 1;
        }
    }
    if (m->piece.n > 0 && !m->piece.failed) return true;
    sb_free(&m->piece);
    m->next = m->list.n;
    return false;
}

size_t m3u_stream_read(void* st, char* buf, size_t cap) {
    m3u_stream* m = static_cast<m3u_stream*>(st);
    return sb_pieces_read(&m->piece, &m->piece_at, buf, cap,
                          [](void* x) { return m3u_piece(static_cast<m3u_stream*>(x)); }, m);
}

void m3u_stream_close(void* st) {
    m3u_stream* m = static_cast<m3u_stream*>(st);
    if (!m) return;
    if (m->info)  // by position in the list, before the list lets go of its entries
        for (int i = 0; i < m->list.n; ++i) free(m->info[i]);
    free(m->info);
    dir_close(&m->list);
    free(m->ok);
    free(m->base);
    free(m->key);
    sb_free(&m->piece);
    budget_give(m->charged);
    free(m);
}

// The information line of the file called name at relpath/NAME in rootname from what is known
// of it: "#EXTINF:SECONDS,ARTIST - TITLE" (-1 for no duration, the name for no title, control
// bytes as spaces), in a block of the caller's; NULL when nothing is known (or memory is short).
static char* info_of(const char* rootname, const char* relpath, const char* name,
                     long long size, long long mtime) {
    media_info m;
    if (!media_known_in(rootname, relpath, name, size, mtime, 1, &m, nullptr, 0)) return nullptr;
    if (m.duration_ms < 0 && !m.title[0]) return nullptr;
    sbuf b;
    sb_init(&b);
    sb_printf(&b, "#EXTINF:%lld,", m.duration_ms < 0 ? -1 : (m.duration_ms + 500) / 1000);
    if (m.title[0] && m.artist[0]) {
        put_title(&b, m.artist);
        sb_puts(&b, " - ");
    }
    put_title(&b, m.title[0] ? m.title : name);
    char* line = b.failed ? nullptr : x_strdup(sb_str(&b));
    sb_free(&b);
    return line;
}

int m3u_stream_open(const node* dir, const char* base, const char* key,
                    const list_query* query, long long budget, m3u_stream** out,
                    long long* length, const char* rootname, const char* relpath) {
    *out = nullptr;
    *length = 0;
    dir_listing l;
    int rc = dir_open_query(dir, 1, query, &l);  // a large folder's names kept and shared
    if (rc != 0) return rc;
    if (!dir_stats_step(&l)) {  // a large folder is examined a slice a loop turn
        dir_close(&l);
        return WORK_AGAIN;
    }
    // Its own: its records (or its share of names no other listing holds), a piece (one entry
    // past the mark at most, grown by doubling) and the bytes the writer makes from it. Past
    // the budget the playlist is refused before any of it is made.
    long long charge = (long long)(sizeof(m3u_stream) + 2 * M3U_PIECE_BYTES + SOURCE_PIECE_BYTES) +
                       dir_own_bytes(&l, !l.view) + (l.view ? l.n : 0);
    if (!budget_take(charge, budget)) {
        dir_close(&l);
        return TOVLS_EBUSY;
    }
    m3u_stream* m = static_cast<m3u_stream*>(calloc(1, sizeof(m3u_stream)));
    if (!m) {
        budget_give(charge);
        dir_close(&l);
        return TOVLS_ENOMEM;
    }
    m->charged = charge;
    m->list = l;
    sb_init(&m->piece);
    bool short_of = false;
    if (base) short_of |= !(m->base = x_strdup(base));
    if (key && *key) short_of |= !(m->key = x_strdup(key));
    m->shared = dir_stats(&m->list);
    if (!m->shared) {
        m->ok = static_cast<unsigned char*>(calloc((size_t)(l.n ? l.n : 1), 1));
        short_of |= !m->ok;
    }
    if (short_of) {
        m3u_stream_close(m);
        return TOVLS_ENOMEM;
    }
    // The length from the records the pieces are made of.
    sbuf scratch;
    sb_init(&scratch);
    long long total = (long long)(sizeof M3U_HEAD - 1);
    // Every entry's lines are its name twice (as the title, one byte for one, and
    // percent-encoded) around the same fixed parts: the base and the key's, made once.
    put_entry(&scratch, "", m->base, m->key);
    const long long fixed = (long long)scratch.n;
    bool failed = scratch.failed != 0;
    // What is known of the files is looked up for a playlist of a few thousand at most: a
    // longer one would cost its loop that many lookups in one go.
    int playing = 0;
    for (int i = 0; i < l.n && rootname && playing <= M3U_FACTS_MAX; ++i)
        playing += plays(&l, i);  // counted only up to one past the mark
    if (rootname && playing <= M3U_FACTS_MAX)
        m->info = static_cast<char**>(calloc((size_t)(l.n ? l.n : 1), sizeof(char*)));
    for (int i = 0; i < l.n; ++i) {
        long long size = 0, mtime = 0;
        if (m->shared) {
            size = m->shared[dir_index(&l, i)].size;
            mtime = m->shared[dir_index(&l, i)].mtime;
        } else if (plays(&l, i)) {
            m->ok[i] = dir_examine(&m->list, i, &size, &mtime) == 0;
        }
        if (!holds(m, i)) continue;
        const char* name = dir_ent(&l, i)->name;
        char* info = m->info ? info_of(rootname, relpath, name, size, mtime) : nullptr;
        if (info) {
            m->info[i] = info;
            long long held = (long long)strlen(info) + 1;
            budget_take(held, 0);  // counted, never refused: a few thousand short lines at most
            m->charged += held;
            total += fixed - (long long)(sizeof EXTINF_UNKNOWN - 1) + (long long)strlen(info) +
                     (long long)url_encoded_len(name);
        } else {
            total += fixed + (long long)(strlen(name) + url_encoded_len(name));
        }
    }
    sb_free(&scratch);
    dir_close_folder(&m->list);
    if (failed) {
        m3u_stream_close(m);
        return TOVLS_ENOMEM;
    }
    *out = m;
    *length = total;
    return 0;
}
