// dispatch: decides each request's answer. Leans on gate for the checks before routing, query
// for the parameters, upnp_route for the media server's addresses, roots for the /api/ list and
// the page at /, node for the path, listing, playlist and zip for folders,
// config for the listings' budget and response for the answer records.
#include "dispatch.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "config.h"
#include "dates.h"
#include "dirread.h"
#include "gate.h"
#include "facts.h"
#include "listing.h"
#include "listing_stream.h"
#include "listing_json.h"
#include "media_cache.h"
#include "mime.h"
#include "node.h"
#include "pages.h"
#include "player.h"
#include "playlist.h"
#include "query.h"
#include "roots.h"
#include "subtitle_send.h"
#include "text.h"
#include "upnp_route.h"
#include "upnp_search.h"
#include "zip.h"
#include "zip_send.h"
#include "zip_walk.h"
#include <cstring>

// The pages this server makes: their own inline style, and nothing else loaded or run.
#define PAGE_CSP \
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src 'self'\r\n"

// 404: a small page with a link to the roots for a browser's navigation, the text for others.
static void not_found(answer* a) {
    if (!a->wants_page) return answer_text(a, 404, "not found\n");
    answer_add_lines(a, PAGE_CSP, sizeof PAGE_CSP - 1);
    answer_simple(a, 404, "text/html; charset=utf-8", NOT_FOUND_PAGE, NOT_FOUND_PAGE_BYTES,
                  nullptr);
}

// Out of descriptors or memory for a file or folder that may well be there, or the answers made
// from folders in flight at their budget: a client that saw 404 would drop it, so it is told to come back; the
// close gives a descriptor back at once.
static void busy(answer* a) {
    a->keep = 0;
    answer_simple(a, 503, "text/plain", "busy\n", 5, "Retry-After: 1\r\n");
}

// The step that failed with a library code: a code means a little more with it.
enum failed_step {
    OPENING,    // a file or folder the request names: what is missing or refused is 404
    ARCHIVING,  // a folder's archive: past its limits 413, short of descriptors or memory 503,
                // any other failure 500
};

// The one place a library code (rc, not 0) becomes an HTTP status: busy() when descriptors ran
// out, 500 when memory for the answer ran short, 413 for a folder too large or deep for one
// archive, else as step says.
static void not_opened(answer* a, int rc, failed_step step = OPENING) {
    if (rc == NODE_PENDING) {  // no answer yet: the connection asks again once one arrived
        a->pending = 1;
        return;
    }
    if (rc == WORK_AGAIN) {  // the answer's work goes on: asked again in the loop's next turn
        a->again = 1;
        return;
    }
    if (rc == ZIP_OVER_ENTRIES)
        return answer_text(a, 413, "too many entries for one archive: at most 100000\n");
    if (rc == ZIP_OVER_DEPTH)
        return answer_text(a, 413, "folders nested too deep for one archive: at most 64 levels\n");
    if (rc == ZIP_OVER_MEMORY)
        return answer_text(a, 413, "too many or too long names for one archive: its list would "
                                   "need more than the listing memory\n");
    if (rc == TOVLS_ENOMEM && step != ARCHIVING) return answer_500(a);
    if (rc == TOVLS_ENOENT) return not_found(a);
    if (rc == TOVLS_EBUSY || rc == TOVLS_ENOMEM) return busy(a);  // an archive's folders short too
    if (step == ARCHIVING) return answer_500(a);
    not_found(a);
}

// 1 when the folder was asked for without its trailing slash ("/NAME", "/NAME/sub"): a client
// resolves the page's relative links against the folder's parent then. Judged on the target as
// sent, since that is what the client resolves against.
static int addressed_without_slash(const http_req* rq) {
    size_t n = strlen(rq->rawpath);
    return n == 0 || rq->rawpath[n - 1] != '/';
}

// The playlist of a folder's audio and video, made as the socket takes it. Its entries are
// absolute, at the host the request named (its Host checked by the gate: a name of
// allowed_hosts or an address, with its port), so a playlist saved to disk still plays; for a
// request without a Host they are relative, as a player resolves them against the playlist's
// own address: at the address without the slash they lead through the folder's own name (the
// last segment of the target as sent, decoded). key (or "") is the key the request gave as its
// parameter or by Basic authentication: a player keeps no cookie and does not carry an
// address's user and password over to the entries, so every entry carries it as the
// parameter. A HEAD is answered from the sizing pass alone. It is named after the folder, to be
// kept.
static void serve_playlist(answer* a, const http_req* rq, const node* dir, const char* key,
                           const list_query* lq, const char* rootname, const char* rel) {
    sbuf_scope base;
    const char* host = rq->hdr[H_HOST];
    if (host && *host) {
        sb_puts(&base.b, "http://");
        sb_puts(&base.b, host);
        sb_putc(&base.b, '/');
        sb_url_encode(&base.b, rootname);
        sb_putc(&base.b, '/');
        if (rel[0]) {
            sb_url_path(&base.b, rel, 0);
            sb_putc(&base.b, '/');
        }
    } else if (addressed_without_slash(rq)) {
        const char* slash = strrchr(rq->rawpath, '/');
        const char* last = slash ? slash + 1 : rq->rawpath;
        char folder[sizeof rq->path];
        if (url_decode(last, folder, sizeof folder, 0, nullptr) == 0) {
            sb_url_encode(&base.b, folder);
            sb_putc(&base.b, '/');
        }
    }
    if (base.b.failed) return answer_500(a);
    m3u_stream* m = nullptr;
    long long length = 0;
    int rc = m3u_stream_open(dir, base.b.n ? sb_str(&base.b) : nullptr, key, lq,
                             cfg_listing_budget(), &m, &length, rootname, rel);
    if (rc != 0) return not_opened(a, rc);
    sbuf_scope disp;
    const char* slash = strrchr(rel, '/');
    if (sb_disposition(&disp.b, "inline", rel[0] ? (slash ? slash + 1 : rel) : rootname, ".m3u") == 0)
        answer_add_lines(a, sb_str(&disp.b), disp.b.n);
    body_source src = {m3u_stream_read, m3u_stream_close, m};
    answer_stream(a, "audio/x-mpegurl", length, src);
}

// The order and filter a listing's query asks for: sort (name, natural, modified, size), order
// (asc, desc), q (the text names must hold) and view (list, grid, play), letter case of all but
// q ignored. false when one of them is named with a value not among those, or none, or one that
// does not decode (a '%' without two characters after it too) or holds a %00. lq->q points
// into qp; *view is the page's view.
enum page_view { VIEW_LIST, VIEW_GRID, VIEW_PLAY };
static const char BAD_LISTING_QUERY[] =
    "bad listing query: sort is name, natural, modified or size, order asc or desc, q "
    "percent-encoded text, view list, grid or play\n";
static bool listing_query(const req_query* qp, list_query* lq, int* view) {
    lq->sort = SORT_NATURAL;  // without sort: numbers in order, letter case aside
    lq->desc = 0;
    lq->q = nullptr;
    *view = VIEW_LIST;
    if (qp->view.named) {
        if (!qp->view.v || qp->view.n != strlen(qp->view.v)) return false;
        if (str_ieq(qp->view.v, "grid")) *view = VIEW_GRID;
        else if (str_ieq(qp->view.v, "play")) *view = VIEW_PLAY;
        else if (!str_ieq(qp->view.v, "list")) return false;
    }
    if (qp->sort.named) {
        lq->sort = -1;
        if (qp->sort.v && qp->sort.n == strlen(qp->sort.v))  // "name%00x" is no order
            for (int k = 0; k < SORT_KINDS; ++k)
                if (str_ieq(qp->sort.v, sort_word(k))) lq->sort = k;
        if (lq->sort < 0) return false;
    }
    if (qp->order.named) {
        if (!qp->order.v || qp->order.n != strlen(qp->order.v)) return false;
        if (str_ieq(qp->order.v, "desc")) lq->desc = 1;
        else if (!str_ieq(qp->order.v, "asc")) return false;
    }
    if (qp->q.named) {
        if (!qp->q.v || qp->q.n != strlen(qp->q.v)) return false;
        lq->q = qp->q.v;
    }
    return true;
}

// The folder as one stored archive named after it, made as the socket takes it: its length
// and tag are known first, so a range of it is made again from the same entries, and an
// If-Range that names another tag gets the whole new archive.
static void serve_zip(answer* a, const http_req* rq, node* dir, const char* rootname,
                      const char* rel) {
    // The list is made or checked again in slices of the loop's turns: until it is ready the
    // request is asked again in each next turn, its place among those waiting kept.
    zip_list* l = nullptr;
    int rc = zip_list_get(dir, cfg_listing_budget(), &a->ticket, &l);
    if (rc == WORK_AGAIN) {
        a->again = 1;
        return;
    }
    if (rc != 0) return not_opened(a, rc, ARCHIVING);
    zip_archive* z = nullptr;
    rc = zip_archive_of(l, dir, &z);  // the archive holds the list and the folder's handle
    if (rc != 0) return not_opened(a, rc, ARCHIVING);
    char tag[ZIP_TAG_BYTES];
    zip_tag(z, tag, sizeof tag);
    const char* range = rq->hdr[H_RANGE];
    if (range && !if_range_holds(rq->hdr[H_IF_RANGE], tag, nullptr)) range = nullptr;
    const char* slash = strrchr(rel, '/');
    sbuf_scope disp;
    sb_disposition(&disp.b, "attachment", rel[0] ? (slash ? slash + 1 : rel) : rootname, ".zip");
    body_source src = {zip_read, zip_close, z};
    static_assert(ZIP_MAKE == SPAN_MAKE && ZIP_FILE == SPAN_FILE && ZIP_BUSY == SPAN_BUSY, "");
    static const body_span SPAN = {zip_span, zip_sent};  // CRCs read in steps, data by the kernel
    answer_source(a, range, "application/zip", zip_length(z), tag,
                  disp.b.failed ? nullptr : sb_str(&disp.b), src, zip_start, &SPAN);
}

// The player page of the folder dir (at rel in rootname), from the file called start on (NULL:
// its first), held while it is sent as a JSON page is.
static void serve_player(answer* a, const node* dir, const char* rootname, const char* rel,
                         const char* start, int with_base, const list_query* lq) {
    struct args {
        const node* dir;
        const char *rootname, *rel, *start;
        int with_base;
        const list_query* lq;
    } x = {dir, rootname, rel, start, with_base, lq};
    json_page* p = nullptr;
    long long length = 0;
    int rc = page_hold_open(
        cfg_listing_budget(),
        [](sbuf* b, void* v) {
            const args* y = static_cast<const args*>(v);
            return render_player_page(b, y->dir, y->rootname, y->rel, y->start, y->with_base,
                                      y->lq);
        },
        &x, &p, &length);
    if (rc != 0) return not_opened(a, rc);
    answer_add_lines(a, PLAYER_CSP, sizeof PLAYER_CSP - 1);
    body_source src = {json_page_read, json_page_close, p};
    answer_stream(a, "text/html; charset=utf-8", length, src);
}

// "?view=play" on a file that plays: the player of its folder, from it on, in the order and
// filter the query asks for. false when the query is not that (the file is served as it is).
static bool serve_file_player(answer* a, const req_query* qp, const char* rootname,
                              const char* rel, node_table* files, const node* n) {
    if (!qp->view.v || !str_ieq(qp->view.v, "play") || !mime_playable(n->name)) return false;
    list_query lq;
    int view;
    if (!listing_query(qp, &lq, &view)) {
        answer_text(a, 400, BAD_LISTING_QUERY);
        return true;
    }
    const char* slash = strrchr(rel, '/');
    char folder[REL_BYTES];
    size_t fn = slash ? (size_t)(slash - rel) : 0;
    memcpy(folder, rel, fn);
    folder[fn] = 0;
    node_scope d;
    int rc = node_open(files, rootname, folder, &d.n);
    if (rc != 0 || d.n.kind != NODE_DIR) {
        not_opened(a, rc ? rc : TOVLS_ENOENT);
        return true;
    }
    serve_player(a, &d.n, rootname, folder, slash ? slash + 1 : rel, 0, &lq);
    return true;
}

static void serve_folder(answer* a, const http_req* rq, const req_query* qp, node* dir,
                         const char* rootname, const char* rel, const char* key) {
    const char* fmt = qp->format.v ? qp->format.v : "";
    list_query lq;
    int view = VIEW_LIST;
    if (!listing_query(qp, &lq, &view))
        return answer_text(a, 400, BAD_LISTING_QUERY);
    if (str_ieq(fmt, "json")) {  // a page costs what it shows, counted while it is held
        json_page* p = nullptr;
        long long length = 0;
        int rc = json_page_open(dir, query_int(&qp->cursor, 0),
                                query_int(&qp->limit, JSON_PAGE_MAX_ITEMS), &lq,
                                cfg_listing_budget(), &p, &length, rootname, rel);
        if (rc != 0) return not_opened(a, rc);
        body_source src = {json_page_read, json_page_close, p};
        return answer_stream(a, "application/json", length, src);
    }
    if (str_ieq(fmt, "zip")) return serve_zip(a, rq, dir, rootname, rel);
    if (str_ieq(fmt, "m3u")) return serve_playlist(a, rq, dir, key, &lq, rootname, rel);
    if (view == VIEW_PLAY)
        return serve_player(a, dir, rootname, rel, nullptr, addressed_without_slash(rq), &lq);
    // The page in pieces as the socket takes them: never held whole, however large.
    answer_add_lines(a, PAGE_CSP, sizeof PAGE_CSP - 1);
    html_stream* h = nullptr;
    long long length = 0;
    int rc = html_stream_open(dir, rootname, rel, addressed_without_slash(rq), &h, &length, &lq,
                              cfg_listing_budget(), view == VIEW_GRID);
    if (rc != 0) return not_opened(a, rc);
    body_source src = {html_stream_read, html_stream_close, h};
    answer_stream(a, "text/html; charset=utf-8", length, src);
}

// v in lower-case hex, no leading zeros, at p; returns the end.
static char* put_hex(char* p, unsigned long long v) {
    char rev[16];
    int n = 0;
    do {
        rev[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) *p++ = rev[--n];
    return p;
}

// The strong entity tag of an open file: its size, modification time in nanoseconds and
// inode, in hex, quoted; "" when the file cannot be examined. out holds at least 53 bytes.
static void file_tag(const plat_file* f, char* out) {
    plat_ident id;
    out[0] = 0;
    if (plat_fident(f, &id) != 0) return;
    unsigned long long ns = (unsigned long long)id.mtime_s * 1000000000ull + (unsigned long long)id.mtime_ns;
    char* p = out;
    *p++ = '"';
    p = put_hex(p, (unsigned long long)id.size);
    *p++ = '-';
    p = put_hex(p, ns);
    *p++ = '-';
    p = put_hex(p, id.ino);
    *p++ = '"';
    *p = 0;
}

// The open file f (taken over) named name, as the request's validators and Range ask.
static void serve_file(answer* a, const http_req* rq, const char* name, long long size,
                       long long mtime, plat_file* f, const char* bytes = nullptr) {
    char tag[80];
    file_tag(f, tag);
    // RFC 9110 section 13.2.2: If-None-Match first; If-Modified-Since only without it, and only
    // for a date it can read.
    const char* inm = rq->hdr[H_IF_NONE_MATCH];
    long long since = 0;
    bool unchanged = inm ? tag[0] && etag_list_has(inm, tag)
                         : parse_http_date(rq->hdr[H_IF_MODIFIED_SINCE], &since) && mtime <= since;
    upnp_route_file_lines(rq, a, name);  // what a TV asks of a file to stream, when asked
    if (unchanged) {
        plat_fclose(f);
        return answer_not_modified(a, size, mtime, tag[0] ? tag : nullptr);
    }
    // A range of a file that changed since the client's copy would splice two versions: then
    // the whole file instead.
    const char* range = rq->hdr[H_RANGE];
    const char* if_range = rq->hdr[H_IF_RANGE];
    if (range && if_range) {  // compared with the Last-Modified text the file is sent with
        char lm[HTTP_DATE_BYTES];
        http_date_of(mtime, lm);
        if (!if_range_holds(if_range, tag, lm)) range = nullptr;
    }
    answer_file(a, range, name, f, size, mtime, tag[0] ? tag : nullptr, bytes);
}

// The picture f (taken over, its identity id) as the answer to "?thumb", [at, at + len) of it,
// of type ctype, its tag the picture's own (the file's, and where in it the picture lies): 304
// when the client holds it already.
static void serve_picture(answer* a, const http_req* rq, plat_file* f, const plat_ident* id,
                          long long at, long long len, const char* ctype) {
    char tag[80];
    file_tag(f, tag);
    if (tag[0] && at > 0) {  // a picture inside the file: another body than the file's
        size_t n = strlen(tag);
        tag[n - 1] = '-';
        char* end = put_hex(tag + n, (unsigned long long)at);
        end[0] = '"';
        end[1] = 0;
    }
    const char* inm = rq->hdr[H_IF_NONE_MATCH];
    if (inm && tag[0] && etag_list_has(inm, tag)) {
        plat_fclose(f);
        return answer_not_modified(a, len, id->mtime_s, tag);
    }
    answer_part(a, f, at, len, ctype, id->mtime_s, tag[0] ? tag : nullptr);
}

// "?thumb" on the file n at rel in rootname: its picture. The host's thumbnail for it first
// (from the thumbnail folder), else the one its own headers hold (cover art, an EXIF thumbnail:
// a range of the file itself), else the folder's art beside it; 404 when none is known yet.
static void serve_thumb(answer* a, const http_req* rq, const char* rootname, const char* rel,
                        node_table* files, node* n) {
    media_info m;
    char thumb[THUMB_NAME_MAX_BYTES + 1];
    if (media_known(rootname, rel, n->id.size, n->id.mtime_s, 1, &m, thumb, sizeof thumb)) {
        plat_file* f = nullptr;
        const char* type = nullptr;
        plat_ident id;
        if (thumb[0] && facts_thumb_open(thumb, &f, &type) == 0) {
            if (plat_fident(f, &id) == 0) return serve_picture(a, rq, f, &id, 0, id.size, type);
            plat_fclose(f);
        }
        const media_picture& p = m.picture;
        if (p.len > 0 && p.at >= 0 && p.at + p.len <= n->id.size && p.type) {
            f = n->file;
            n->file = nullptr;  // the answer takes the file over
            return serve_picture(a, rq, f, &n->id, p.at, p.len, p.type);
        }
    }
    // The folder's own art, as players name it.
    const char* slash = strrchr(rel, '/');
    size_t dir_n = slash ? (size_t)(slash - rel) + 1 : 0;
    for (const char* art : FOLDER_ART) {
        char path[REL_BYTES];
        if (dir_n + strlen(art) >= sizeof path) break;
        memcpy(path, rel, dir_n);
        strcpy(path + dir_n, art);
        node_scope art_n;
        if (node_open(files, rootname, path, &art_n.n) != 0 || art_n.n.kind != NODE_FILE) continue;
        plat_file* f = art_n.n.file;
        art_n.n.file = nullptr;
        return serve_picture(a, rq, f, &art_n.n.id, 0, art_n.n.id.size, "image/jpeg");
    }
    not_found(a);
}

static void serve_path(answer* a, const http_req* rq, const req_query* qp, const char* rootname,
                       const char* rel, const char* key, node_table* files) {
    // The path is resolved once: a file from the loop's open files or opened without leaving
    // the root, a folder open for its listing; refused and missing look the same.
    node_scope n;
    int rc = node_open(files, rootname, rel, &n.n);
    if (rc != 0) return not_opened(a, rc);
    if (n.n.kind == NODE_DIR) return serve_folder(a, rq, qp, &n.n, rootname, rel, key);
    if (qp->thumb.named) return serve_thumb(a, rq, rootname, rel, files, &n.n);
    const query_param* cs = &qp->charset;  // a %00 in it names no encoding
    if (qp->format.v && str_ieq(qp->format.v, "vtt") &&
        serve_vtt(a, rq, rootname, rel, &n.n, cs->v && cs->n == strlen(cs->v) ? cs->v : nullptr,
                  cs->named))
        return;
    if (serve_file_player(a, qp, rootname, rel, files, &n.n)) return;
    upnp_route_caption_line(rq, a, rootname, rel);  // a TV asks for a video's subtitle
    plat_file* f = n.n.file;
    n.n.file = nullptr;  // the answer takes the file over
    serve_file(a, rq, n.n.name, n.n.id.size, n.n.id.mtime_s, f, n.n.bytes);
}

// "/": a page of links to the roots.
static void serve_roots(answer* a) {
    sbuf_scope b;
    render_roots_page(&b.b);
    answer_add_lines(a, PAGE_CSP, sizeof PAGE_CSP - 1);
    answer_page(a, &b.b, "text/html; charset=utf-8");
}

static void serve_api(answer* a, const http_req* rq) {
    const char* name = rq->path + 5;  // past "/api/"
    if (str_ieq(name, "ping")) return answer_text(a, 200, "i am ok!");
    if (str_ieq(name, "version")) return answer_text(a, 200, "3.1.0.0");
    if (!str_ieq(name, "folders")) return not_found(a);
    sbuf_scope b;
    roots_names_json(&b.b);
    answer_page(a, &b.b, "application/json");
}

// What a route's handler is given.
struct routed {
    const http_req* rq;
    const req_query* qp;   // its query, read once
    const gate_pass* pass;
    node_table* files;     // the loop's open files, or NULL
};

// A root's path, "/NAME" or "/NAME/REL": split, and served from the root.
static void serve_root_path(answer* a, const routed* r) {
    const char* seg = r->rq->path + 1;
    const char* slash = strchr(seg, '/');
    size_t nlen = slash ? (size_t)(slash - seg) : strlen(seg);
    if (nlen >= ROOTNAME_BYTES) return not_found(a);
    char rootname[ROOTNAME_BYTES];
    memcpy(rootname, seg, nlen);
    rootname[nlen] = 0;
    const char* from = slash ? slash + 1 : "";
    size_t rlen = strlen(from);
    if (rlen >= REL_BYTES) return answer_text(a, 400, "bad request\n");
    char rel[REL_BYTES];
    memcpy(rel, from, rlen + 1);
    if (rlen && rel[rlen - 1] == '/') rel[rlen - 1] = 0;  // one slash only: a// stays a/
    serve_path(a, r->rq, r->qp, rootname, rel, r->pass->carried, r->files);
}

// The handlers of the table: 1 when the request was answered, 0 when it was not its own.
static int route_media(answer* a, const routed* r) { return upnp_route(r->rq, a); }
static int route_not_allowed(answer* a, const routed*) {
    answer_simple(a, 405, nullptr, nullptr, 0, "Allow: GET, HEAD\r\n");
    return 1;
}
static int route_api(answer* a, const routed* r) {
    serve_api(a, r->rq);
    return 1;
}
static int route_roots(answer* a, const routed*) {
    serve_roots(a);
    return 1;
}
static int route_root_path(answer* a, const routed* r) {
    serve_root_path(a, r);
    return 1;
}

enum method_rule { M_ANY, M_READ, M_OTHER };  // M_READ: GET or HEAD; M_OTHER: every other
enum path_form {
    P_ANY,
    P_API,   // "/api/NAME", the prefix in any letter case
    P_TOP,   // "/"
    P_ROOT,  // any other path from "/": "/NAME" or "/NAME/REL"
};

// The routes, tried in order: the first whose method rule and path form hold and whose handler
// answers decides; a path no route takes (one not from "/") is 404.
static const struct {
    method_rule methods;
    path_form form;
    int (*serve)(answer* a, const routed* r);
} ROUTES[] = {
    {M_ANY, P_ANY, route_media},          // its exact addresses while upnp is 1, its own methods
    {M_OTHER, P_ANY, route_not_allowed},  // besides those: GET and HEAD only
    {M_READ, P_API, route_api},
    {M_READ, P_TOP, route_roots},
    {M_READ, P_ROOT, route_root_path},
};

static bool form_holds(path_form f, const char* path) {
    switch (f) {
    case P_ANY: return true;
    case P_API: return str_iprefix(path, "/api/") != nullptr;
    case P_TOP: return path[0] == '/' && path[1] == 0;
    case P_ROOT: return path[0] == '/';
    }
    return false;
}

static bool method_holds(method_rule m, bool read) {
    return m == M_ANY || (m == M_READ) == read;
}

int dispatch_tick(long long now_ms) {
    int held = dir_trim_names(now_ms);
    held |= zip_walk_trim(now_ms);
    held |= upnp_search_trim(now_ms);
    held |= subtitle_trim(now_ms);
    return held;
}

void dispatch_turn(void) {
    zip_walk_turn();
    subtitle_turn();
    dir_turn();
    upnp_search_turn();
}

int dispatch_prepare(const http_req* rq, size_t* body) { return upnp_route_prepare(rq, body); }

void dispatch(const http_req* rq, answer* out, node_table* files, unsigned ticket) {
    // Whether the connection stays open starts from the request here: bytes a request announces
    // after its head are never read as the next request, so such a request's answer closes it
    // (the connection then drops them) unless the connection read them as its body; so does the
    // answer to its last request, HTTP/1.0, and a request whose client asked for the close
    // (RFC 9112 section 9.6). An answer may close it still: 403 for a foreign host, 503 busy,
    // a 500 that dropped its pieces.
    int keep = rq->minor == 1 && (!rq->body_announced || rq->body) && !rq->conn_last &&
               !token_list_has(rq->hdr[H_CONNECTION], "close");
    answer_init(out, strcmp(rq->method, "HEAD") == 0, keep);
    out->ticket = ticket;
    out->wants_page = accept_names_html(rq->hdr[H_ACCEPT]);
    req_query qp;
    query_parse(rq->query, &qp);
    gate_pass pass;
    if (gate_check(rq, &qp, out, &pass)) return;
    const routed r = {rq, &qp, &pass, files};
    bool read = out->head_only || strcmp(rq->method, "GET") == 0;
    for (const auto& route : ROUTES)
        if (method_holds(route.methods, read) && form_holds(route.form, rq->path) &&
            route.serve(out, &r))
            return;
    not_found(out);
}
