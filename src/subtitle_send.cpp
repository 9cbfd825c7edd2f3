// subtitle_send: the WebVTT answer of a SubRip file: each loop's store of the lengths counted
// (by root, path and the file's identity, with the encoding read), the counts made in slices,
// and the body source converting again from the file's start. Leans on subtitle, response,
// http_parse for the validators, node for the file, plat for the clock.
#include "subtitle_send.h"
#include "../include/tovls.h"  // the result codes
#include "codes.h"
#include "plat.h"
#include "subtitle.h"
#include <cstdlib>
#include <cstring>

#define VTT_TYPE "text/vtt; charset=utf-8"

// A count under way: the file read from its start, through one converter, or (the encoding
// to be guessed) through two: UTF-8 until it meets bytes that are none, and Windows-1252.
struct count_job {
    plat_file* f;     // a holder of its own
    long long off;    // the next byte to read
    int guess;        // 1: the two converters; 0: one[0] alone
    int sniffed;      // the first bytes were looked at for a byte-order mark
    sub_conv one[2];
};

// One kept count.
struct kept_count {
    char* key;           // "ROOT/REL" (heap), NULL for a free slot
    plat_ident id;       // the file's, as the count began
    int asked;           // SUB_GUESS, or the encoding named
    int enc;             // the encoding the text is read in, once counted
    long long length;    // the WebVTT's bytes; -1 while counting
    count_job* job;      // while counting
    long long used_ms;   // last asked for (monotonic)
};

struct count_store {
    kept_count k[SUB_KEPT];
    unsigned turn;       // the loop's turns, counted
    unsigned sliced;     // the turn the last slice was done in
};

static thread_local count_store* t_counts = nullptr;

static void job_free(count_job* j) {
    if (!j) return;
    plat_fclose(j->f);
    free(j);
}

static void kept_clear(kept_count* k) {
    job_free(k->job);
    free(k->key);
    memset(k, 0, sizeof *k);
}

static bool same_file(const plat_ident* a, const plat_ident* b) {
    return a->size == b->size && a->mtime_s == b->mtime_s && a->mtime_ns == b->mtime_ns &&
           a->dev == b->dev && a->ino == b->ino;
}

// The slot of key and id read as asked: found, or made in a free one or the least recently
// used one with no count under way (NULL with *full when every slot counts, NULL alone when
// memory is short).
static kept_count* slot_of(count_store* s, const char* key, const plat_ident* id, int asked,
                           long long now, bool* full) {
    *full = false;
    kept_count* pick = nullptr;
    for (kept_count& k : s->k) {
        if (k.key && k.asked == asked && same_file(&k.id, id) && strcmp(k.key, key) == 0)
            return &k;
        if (k.job && k.used_ms >= now - SUB_IDLE_MS) continue;  // asked for at every turn
        if (!pick || (pick->key && (!k.key || k.used_ms < pick->used_ms))) pick = &k;
    }
    if (!pick) {
        *full = true;
        return nullptr;
    }
    size_t n = strlen(key);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, key, n + 1);
    kept_clear(pick);
    pick->key = copy;
    pick->id = *id;
    pick->asked = asked;
    pick->length = -1;
    pick->used_ms = now;
    return pick;
}

// One slice of k's count, until deadline_ms: 1 when it ended (k->length, or -1 when the file
// could not be read or changed meanwhile), 0 while it goes on.
static int count_slice(kept_count* k, long long deadline_ms) {
    count_job* j = k->job;
    char buf[SUB_READ_BYTES];
    for (;;) {
        long long left = k->id.size - j->off;
        size_t want = left < (long long)sizeof buf ? (size_t)left : sizeof buf;
        long long got = want ? plat_fread_at(j->f, j->off, buf, want) : 0;
        if (got < 0 || (want && got == 0)) return 1;  // unreadable, or shorter than it was
        if (!j->sniffed) {
            j->sniffed = 1;
            int bom = k->asked == SUB_GUESS ? sub_sniff(buf, (size_t)got) : k->asked;
            j->guess = bom == SUB_GUESS;
            sub_init(&j->one[0], j->guess ? SUB_UTF8 : bom, nullptr, 0);
            if (j->guess) sub_init(&j->one[1], SUB_CP1252, nullptr, 0);
        }
        if (got == 0) break;
        j->off += got;
        if (!j->guess || !j->one[0].bad) sub_feed(&j->one[0], buf, (size_t)got);
        if (j->guess) sub_feed(&j->one[1], buf, (size_t)got);
        if (plat_mono_ms() >= deadline_ms) return 0;
    }
    sub_end(&j->one[0]);
    bool utf8 = !j->guess || !j->one[0].bad;
    if (j->guess && !utf8) sub_end(&j->one[1]);
    plat_ident now;
    if (plat_fident(j->f, &now) != 0 || !same_file(&now, &k->id)) return 1;
    k->enc = utf8 ? j->one[0].enc : SUB_CP1252;
    k->length = utf8 ? j->one[0].made : j->one[1].made;
    return 1;
}

// The count of f (id its identity) read as asked, kept under key: 0 with *enc and *length;
// WORK_AGAIN while it goes on; TOVLS_ENOMEM; SUB_UNREADABLE when the file could not be read whole.
static int count_get(const char* key, plat_file* f, const plat_ident* id, int asked, int* enc,
                     long long* length) {
    if (!t_counts) t_counts = static_cast<count_store*>(calloc(1, sizeof(count_store)));
    count_store* s = t_counts;
    if (!s) return TOVLS_ENOMEM;
    long long now = plat_mono_ms();
    bool full = false;
    kept_count* k = slot_of(s, key, id, asked, now, &full);
    if (!k) return full ? WORK_AGAIN : TOVLS_ENOMEM;
    k->used_ms = now;
    if (k->length < 0) {
        if (s->sliced == s->turn) return WORK_AGAIN;  // this turn's slice is done
        if (!k->job) {
            k->job = static_cast<count_job*>(calloc(1, sizeof(count_job)));
            if (!k->job) return TOVLS_ENOMEM;
            k->job->f = plat_file_share(f);
        }
        s->sliced = s->turn;
        if (!count_slice(k, now + LOOP_SLICE_MS)) return WORK_AGAIN;
        job_free(k->job);
        k->job = nullptr;
        if (k->length < 0) {
            kept_clear(k);
            return SUB_UNREADABLE;
        }
    }
    *enc = k->enc;
    *length = k->length;
    return 0;
}

// A WebVTT body as the socket takes it: the file converted again from its start, what the
// converter made and the socket has not taken yet in pend.
struct vtt_body {
    plat_file* f;
    long long off;      // the next byte of the file to read
    long long size;     // the file's bytes, as counted
    int enc;
    int ended;          // the file was read to its end (or could not be read further)
    sbuf pend;          // made, not yet sent: pend.s[at, pend.n)
    size_t at;
    sub_conv c;
};

// Converts more of the file until want bytes wait to be sent, the file ends, or budget bytes of
// it were read.
static void vtt_fill(vtt_body* v, size_t want, size_t budget) {
    if (v->at) {  // what was sent makes room: the block stays about one piece and a read long
        memmove(v->pend.s, v->pend.s + v->at, v->pend.n - v->at);
        v->pend.n -= v->at;
        v->at = 0;
    }
    size_t fed = 0;
    char buf[SUB_READ_BYTES];
    while (!v->ended && v->pend.n - v->at < want && fed < budget && !v->pend.failed) {
        long long left = v->size - v->off;
        size_t n = left < (long long)sizeof buf ? (size_t)left : sizeof buf;
        long long got = n ? plat_fread_at(v->f, v->off, buf, n) : 0;
        if (got <= 0) {
            if (got == 0) sub_end(&v->c);
            v->ended = 1;  // a file cut short ends the answer short, which the writer sees
            break;
        }
        v->off += got;
        fed += (size_t)got;
        sub_feed(&v->c, buf, (size_t)got);
    }
}

static size_t vtt_read(void* st, char* buf, size_t cap) {
    vtt_body* v = static_cast<vtt_body*>(st);
    vtt_fill(v, cap, SUB_STEP_BYTES);
    size_t n = v->pend.n - v->at;
    if (n > cap) n = cap;
    if (v->pend.failed) n = 0;
    memcpy(buf, v->pend.s + v->at, n);
    v->at += n;
    return n;
}

static void vtt_close(void* st) {
    vtt_body* v = static_cast<vtt_body*>(st);
    plat_fclose(v->f);
    sb_free(&v->pend);
    free(v);
}

// A range from first: the bytes before it are made and dropped, a step a turn (vtt_next).
static void vtt_start(void* st, long long first) {
    vtt_body* v = static_cast<vtt_body*>(st);
    v->pend.n = v->at = 0;
    sub_init(&v->c, v->enc, &v->pend, first);
}

// Bytes are ready, or the end: made by read; else a step of the work went by (busy).
static int vtt_next(void* st, int, int*, long long*, long long*) {
    vtt_body* v = static_cast<vtt_body*>(st);
    if (v->pend.n == v->at) vtt_fill(v, 1, SUB_STEP_BYTES);
    return v->pend.n > v->at || v->ended || v->pend.failed ? SPAN_MAKE : SPAN_BUSY;
}

static void vtt_sent(void*, size_t) {}

static char* put_hex(char* p, unsigned long long v) {
    char d[16];
    int k = 0;
    do d[k++] = "0123456789abcdef"[v & 15]; while ((v >>= 4) != 0);
    while (k) *p++ = d[--k];
    return p;
}

// The WebVTT's own strong tag: the file's identity and the encoding it was read in.
static void vtt_tag(const plat_ident* id, int enc, char* out) {
    unsigned long long ns = (unsigned long long)id->mtime_s * 1000000000ull + (unsigned long long)id->mtime_ns;
    char* p = out;
    *p++ = '"';
    p = put_hex(p, (unsigned long long)id->size);
    *p++ = '-';
    p = put_hex(p, ns);
    *p++ = '-';
    p = put_hex(p, id->ino);
    memcpy(p, "-vtt", 4);
    p += 4;
    *p++ = (char)('0' + enc);
    *p++ = '"';
    *p = 0;
}

int serve_vtt(answer* a, const http_req* rq, const char* rootname, const char* rel, node* n,
              const char* charset, bool named) {
    const char* dot = strrchr(n->name, '.');
    if (n->kind != NODE_FILE || !dot || !str_ieq(dot, ".srt")) return 0;
    int asked = SUB_GUESS;
    if (named) {
        asked = sub_charset(charset);
        if (asked < 0) {
            answer_text(a, 400, "unknown charset: utf-8, utf-16le, utf-16be, windows-1252 or "
                                "iso-8859-1\n");
            return 1;
        }
    }
    sbuf_scope key;
    sb_puts(&key.b, rootname);
    sb_putc(&key.b, '/');
    sb_puts(&key.b, rel);
    if (key.b.failed) {
        answer_500(a);
        return 1;
    }
    int enc = 0;
    long long length = 0;
    int rc = count_get(sb_str(&key.b), n->file, &n->id, asked, &enc, &length);
    if (rc == WORK_AGAIN) {
        a->again = 1;
        return 1;
    }
    if (rc == TOVLS_ENOMEM || rc == SUB_UNREADABLE) {
        answer_500(a);
        return 1;
    }
    char tag[96];
    vtt_tag(&n->id, enc, tag);
    const char* inm = rq->hdr[H_IF_NONE_MATCH];
    if (inm && etag_list_has(inm, tag)) {
        answer_not_modified(a, length, n->id.mtime_s, tag);
        return 1;
    }
    const char* range = rq->hdr[H_RANGE];
    if (range && !if_range_holds(rq->hdr[H_IF_RANGE], tag, nullptr)) range = nullptr;
    vtt_body* v = static_cast<vtt_body*>(malloc(sizeof(vtt_body)));
    if (!v) {
        answer_500(a);
        return 1;
    }
    v->f = n->file;
    n->file = nullptr;  // the body takes the file over
    v->off = 0;
    v->size = n->id.size;
    v->enc = enc;
    v->ended = 0;
    sb_init(&v->pend);
    v->at = 0;
    sub_init(&v->c, enc, &v->pend, 0);
    body_source src = {vtt_read, vtt_close, v};
    static const body_span SPAN = {vtt_next, vtt_sent};  // made in steps, never by the kernel
    answer_source(a, range, VTT_TYPE, length, tag, nullptr, src, vtt_start, &SPAN);
    return 1;
}

void subtitle_turn(void) {
    if (t_counts) t_counts->turn += 1;
}

int subtitle_trim(long long now_ms) {
    count_store* s = t_counts;
    if (!s) return 0;
    int held = 0;  // counts under way, let go by time; the counts made are kept as they are
    for (kept_count& k : s->k) {
        if (k.key && (now_ms < 0 || (k.job && k.used_ms < now_ms - SUB_IDLE_MS))) kept_clear(&k);
        held |= k.key && k.job;
    }
    if (now_ms >= 0) return held;
    free(s);
    t_counts = nullptr;
    return 0;
}
