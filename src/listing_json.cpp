// listing_json: the JSON pages. Leans on listing for the row record, dirread for the entries
// and their shared records, media_cache for what is known of a file, mime for its kind, budget
// for what a page held while it is sent counts, and text for the builder and JSON strings.
#include "listing_json.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "budget.h"
#include "dirread.h"
#include "media_cache.h"
#include "mime.h"
#include <cstdlib>
#include <cstring>

void put_json_head(sbuf* b) { sb_puts(b, "{\"items\":["); }

// The "media" member: the facts known, each only when known.
static void put_json_media(sbuf* b, const media_info* m) {
    sb_puts(b, ",\"media\":{");
    bool any = false;
    auto name = [&](const char* key) {  // ,"key":
        if (any) sb_putc(b, ',');
        sb_putc(b, '"');
        sb_puts(b, key);
        sb_putn(b, "\":", 2);
        any = true;
    };
    auto num = [&](const char* key, long long v) {
        name(key);
        sb_put_dec(b, v);
    };
    auto text = [&](const char* key, const char* v) {
        if (!v[0]) return;
        name(key);
        sb_putc(b, '"');
        sb_json_str(b, v);
        sb_putc(b, '"');
    };
    if (m->duration_ms >= 0) num("duration_ms", m->duration_ms);
    if (m->width > 0 && m->height > 0) {
        num("width", m->width);
        num("height", m->height);
    }
    if (m->bitrate > 0) num("bitrate", m->bitrate);
    if (m->sample_rate > 0) num("sample_rate", m->sample_rate);
    if (m->channels > 0) num("channels", m->channels);
    if (m->track > 0) num("track", m->track);
    text("title", m->title);
    text("artist", m->artist);
    text("album", m->album);
    text("genre", m->genre);
    text("date", m->date);
    sb_putc(b, '}');
}

// A literal's bytes, its length known here: a row is made of many, on every page.
template <size_t N>
static void put_lit(sbuf* b, const char (&s)[N]) {
    sb_putn(b, s, N - 1);
}

// The same at p in a row's own block; the end of them.
template <size_t N>
static char* lit_at(char* p, const char (&s)[N]) {
    memcpy(p, s, N - 1);
    return p + N - 1;
}

// The decimal digits of v at p; the end of them.
static char* dec_at(char* p, long long v) {
    char d[DEC_BYTES];
    const char* at = dec_digits(v, d);
    size_t n = (size_t)(d + DEC_BYTES - at);
    memcpy(p, at, n);
    return p + n;
}

void put_json_item(sbuf* b, const tovls_dent* x, int first, const media_info* m) {
    if (first)
        put_lit(b, "{\"name\":\"");
    else
        put_lit(b, ",{\"name\":\"");
    sb_json_str(b, x->name);
    // The kind, the numbers and the start of the link in one append.
    char mid[64 + 2 * DEC_BYTES];
    char* p = mid;
    if (x->is_dir) {
        p = lit_at(p, "\",\"kind\":\"dir\",\"mtime_unix\":");
    } else {
        p = lit_at(p, "\",\"kind\":\"file\",\"size\":");
        p = dec_at(p, x->size);
        p = lit_at(p, ",\"mtime_unix\":");
    }
    p = dec_at(p, x->mtime);
    p = lit_at(p, ",\"href\":\"");
    sb_putn(b, mid, (size_t)(p - mid));
    sb_url_encode(b, x->name);
    if (m) {
        if (x->is_dir)
            put_lit(b, "/\"");
        else
            put_lit(b, "\"");
        put_json_media(b, m);
        sb_putc(b, '}');
    } else if (x->is_dir) {
        put_lit(b, "/\"}");
    } else {
        put_lit(b, "\"}");
    }
}

void put_json_tail(sbuf* b, int end, int n, int truncated) {
    sb_puts(b, "],\"next\":");
    if (end < n)
        sb_printf(b, "\"%d\"", end);
    else
        sb_puts(b, "null");
    if (truncated) sb_puts(b, ",\"truncated\":true");
    sb_puts(b, "}");
}

// What is known of the file t at relpath/NAME in rootname, into *m: 1, or 0 when it is no
// audio, video or image file or nothing is known of it yet (it is then wished for).
static int media_of(const char* rootname, const char* relpath, const tovls_dent* t,
                    media_info* m) {
    if (!rootname || t->is_dir) return 0;
    const char* type = mime_of(t->name);
    if (strncmp(type, "video/", 6) != 0 && strncmp(type, "audio/", 6) != 0 &&
        strncmp(type, "image/", 6) != 0)
        return 0;
    return media_known_in(rootname, relpath, t->name, t->size, t->mtime, 1, m, nullptr, 0);
}

int render_json_page(sbuf* b, const node* folder, int offset, int limit,
                     const list_query* query, const char* rootname, const char* relpath) {
    dir_listing l;
    int rc = dir_open_page(folder, 1, &l, b, query);
    if (rc != 1) return rc;
    int start, end;
    dir_window(l.n, offset, limit, JSON_PAGE_MAX_ITEMS, &start, &end);
    const dir_stat* shared = dir_stats_made(&l);
    put_json_head(b);
    bool first = true;
    for (int i = start; i < end; ++i) {
        // An entry that vanished or cannot be examined since the names were read is left out
        // of its page; the cursors stay positions in the names.
        tovls_dent t;
        if (shared) {
            const dir_stat* r = &shared[dir_index(&l, i)];
            if (!r->listed) continue;
            t.name = dir_ent(&l, i)->name;
            t.is_dir = dir_ent(&l, i)->is_dir;
            t.size = r->size;
            t.mtime = r->mtime;
        } else if (dent_of(&l, i, &t) != 0) {
            continue;
        }
        media_info m;
        put_json_item(b, &t, first, media_of(rootname, relpath, &t, &m) ? &m : nullptr);
        first = false;
    }
    put_json_tail(b, end, l.n, l.truncated);
    dir_close(&l);
    return 0;
}

struct json_page {
    sbuf page;
    size_t at;          // bytes of it already handed out
    long long charged;  // counted in the budget
};

namespace {
struct json_args {
    const node* folder;
    int offset, limit;
    const list_query* query;
    const char* rootname;
    const char* relpath;
};
}  // namespace

int json_page_open(const node* folder, int offset, int limit, const list_query* query,
                   long long budget, json_page** out, long long* length, const char* rootname,
                   const char* relpath) {
    json_args args = {folder, offset, limit, query, rootname, relpath};
    return page_hold_open(
        budget,
        [](sbuf* b, void* x) {
            const json_args* a = static_cast<const json_args*>(x);
            return render_json_page(b, a->folder, a->offset, a->limit, a->query, a->rootname,
                                    a->relpath);
        },
        &args, out, length);
}

int page_hold_open(long long budget, int (*make)(sbuf* b, void* ctx), void* ctx,
                   json_page** out, long long* length) {
    *out = nullptr;
    *length = 0;
    // The fixed part first, so a full budget refuses the page before the folder is read; then
    // the page itself once its size is known.
    long long charge = (long long)(sizeof(json_page) + SOURCE_PIECE_BYTES);
    if (!budget_take(charge, budget)) return TOVLS_EBUSY;
    json_page* p = static_cast<json_page*>(calloc(1, sizeof(json_page)));
    if (!p) {
        budget_give(charge);
        return TOVLS_ENOMEM;
    }
    p->charged = charge;
    sb_init(&p->page);
    int rc = make(&p->page, ctx);
    if (rc == 0 && p->page.failed) rc = TOVLS_ENOMEM;
    if (rc == 0 && p->page.cap > p->page.n + 1) {  // held while it is sent: no room to spare
        char* fit = static_cast<char*>(realloc(p->page.s, p->page.n + 1));
        if (fit) {
            p->page.s = fit;
            p->page.cap = p->page.n + 1;
        }
    }
    if (rc == 0 && !budget_take((long long)p->page.cap, budget)) rc = TOVLS_EBUSY;
    if (rc != 0) {
        json_page_close(p);
        return rc;
    }
    p->charged += (long long)p->page.cap;
    *out = p;
    *length = (long long)p->page.n;
    return 0;
}

size_t json_page_read(void* st, char* buf, size_t cap) {
    json_page* p = static_cast<json_page*>(st);
    size_t k = p->page.n - p->at;
    if (k > cap) k = cap;
    if (k) memcpy(buf, sb_str(&p->page) + p->at, k);
    p->at += k;
    return k;
}

void json_page_close(void* st) {
    json_page* p = static_cast<json_page*>(st);
    if (!p) return;
    budget_give(p->charged);
    sb_free(&p->page);
    free(p);
}

