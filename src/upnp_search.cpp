// upnp_search: the criteria reader and matcher, the sort keys, and the walk below a container
// in slices, its results kept by identity. Leans on node for every folder's handle, dirread for
// the one folder reader (its records made a slice at a time), roots for the registry,
// media_cache for what is known of a file, upnp_didl for the records, budget for what the
// results hold, plat for the clock and text for the builder and the natural order.
#include "upnp_search.h"
#include "../include/tovls.h"  // the result codes
#include "bounds.h"
#include "budget.h"
#include "codes.h"
#include "dirread.h"
#include "media_cache.h"
#include "node.h"
#include "plat.h"
#include "roots.h"
#include "upnp_didl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// The criteria

// Names in arrays of their own, not pointers: tables without relocations.
static const struct { char name[26]; unsigned char prop; } PROPS[] = {
    {"dc:title", SP_TITLE},     {"dc:creator", SP_CREATOR}, {"upnp:class", SP_CLASS},
    {"upnp:artist", SP_ARTIST}, {"upnp:album", SP_ALBUM},   {"upnp:genre", SP_GENRE},
    {"dc:date", SP_DATE},       {"upnp:originalTrackNumber", SP_TRACK},
};

static const struct { char word[16]; unsigned char op; } WORD_OPS[] = {
    {"contains", SO_CONTAINS}, {"doesNotContain", SO_NOT_CONTAINS},
    {"derivedfrom", SO_DERIVED}, {"exists", SO_EXISTS},
};

// The property called name[0, n), compared byte for byte: SP_UNKNOWN for any other.
static search_prop prop_of(const char* name, size_t n) {
    for (const auto& x : PROPS)
        if (strlen(x.name) == n && memcmp(x.name, name, n) == 0) return (search_prop)x.prop;
    return SP_UNKNOWN;
}

struct reader {
    const char* p;
    search_expr* e;
    char* out;  // where the next value is decoded to, inside e->text
    int nest;
};

static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static void skip_blanks(reader* r) {
    while (is_blank(*r->p)) ++r->p;
}

// A property name's bytes: everything up to a blank, a quote, a parenthesis or a relation sign.
static bool name_byte(char c) {
    return c && !is_blank(c) && c != '"' && c != '(' && c != ')' && c != '=' && c != '!' &&
           c != '<' && c != '>';
}

// The word w at the cursor, ASCII case ignored, followed by a byte that ends a word: moves
// past it.
static bool take_word(reader* r, const char* w) {
    size_t n = strlen(w);
    if (!str_ieq_n(r->p, n, w) || strlen(r->p) < n) return false;
    char after = r->p[n];
    if (after && !is_blank(after) && after != '(' && after != ')' && after != '"') return false;
    r->p += n;
    return true;
}

static bool emit(reader* r, search_op op, search_prop prop, int yes, const char* value) {
    if (r->e->n >= SEARCH_TERMS_MAX) return false;
    search_term* t = &r->e->t[r->e->n++];
    t->op = (unsigned char)op;
    t->prop = (unsigned char)prop;
    t->yes = (unsigned char)yes;
    t->value = value;
    return true;
}

// A quoted value at the cursor, decoded into r->out: its start, or NULL.
static const char* read_quoted(reader* r) {
    if (*r->p != '"') return nullptr;
    ++r->p;
    char* start = r->out;
    for (;;) {  // never past the terminator: the caller looks at what follows
        char c = *r->p;
        if (!c) return nullptr;
        ++r->p;
        if (c == '"') break;
        if (c == '\\') {
            c = *r->p;
            if (c != '"' && c != '\\') return nullptr;
            ++r->p;
        }
        *r->out++ = c;
    }
    *r->out++ = 0;
    return start;
}

static bool read_or(reader* r);

// A relation, or a parenthesized expression.
static bool read_primary(reader* r) {
    skip_blanks(r);
    if (*r->p == '(') {
        if (++r->nest > SEARCH_NEST_MAX) return false;
        ++r->p;
        if (!read_or(r)) return false;
        skip_blanks(r);
        if (*r->p != ')') return false;
        ++r->p;
        r->nest -= 1;
        return true;
    }
    const char* name = r->p;
    while (name_byte(*r->p)) ++r->p;
    size_t nn = (size_t)(r->p - name);
    if (nn == 0) return false;
    search_prop prop = prop_of(name, nn);
    skip_blanks(r);
    search_op op;
    const char* p = r->p;
    if (p[0] == '!' && p[1] == '=') op = SO_NE, r->p += 2;
    else if (p[0] == '<' && p[1] == '=') op = SO_LE, r->p += 2;
    else if (p[0] == '>' && p[1] == '=') op = SO_GE, r->p += 2;
    else if (p[0] == '=') op = SO_EQ, r->p += 1;
    else if (p[0] == '<') op = SO_LT, r->p += 1;
    else if (p[0] == '>') op = SO_GT, r->p += 1;
    else {
        if (p == name + nn) return false;  // a word operator needs blanks before it
        int found = -1;
        for (size_t k = 0; k < sizeof WORD_OPS / sizeof WORD_OPS[0]; ++k)
            if (take_word(r, WORD_OPS[k].word)) {
                found = (int)k;
                break;
            }
        if (found < 0) return false;
        op = (search_op)WORD_OPS[found].op;
        if (!is_blank(*r->p)) return false;
    }
    skip_blanks(r);
    if (op == SO_EXISTS) {
        int yes;
        if (take_word(r, "true")) yes = 1;
        else if (take_word(r, "false")) yes = 0;
        else return false;
        return emit(r, op, prop, yes, nullptr);
    }
    const char* v = read_quoted(r);
    return v && emit(r, op, prop, 0, v);
}

// A logical word after blanks ("and" or "or"), with blanks or a parenthesis after it.
static bool take_logical(reader* r, const char* w) {
    const char* save = r->p;
    if (!is_blank(*r->p) && r->p[-1] != ')' && r->p[-1] != '"') return false;
    skip_blanks(r);
    if (take_word(r, w) && (is_blank(*r->p) || *r->p == '(')) return true;
    r->p = save;
    return false;
}

static bool read_and(reader* r) {
    if (!read_primary(r)) return false;
    while (take_logical(r, "and"))
        if (!read_primary(r) || !emit(r, SO_AND, SP_UNKNOWN, 0, nullptr)) return false;
    return true;
}

static bool read_or(reader* r) {
    if (!read_and(r)) return false;
    while (take_logical(r, "or"))
        if (!read_and(r) || !emit(r, SO_OR, SP_UNKNOWN, 0, nullptr)) return false;
    return true;
}

int search_parse(const char* criteria, search_expr* out) {
    out->n = 0;
    out->text = static_cast<char*>(malloc(strlen(criteria) + 1));
    if (!out->text) return UPNP_ACTION_FAILED;
    reader r = {criteria, out, out->text, 0};
    skip_blanks(&r);
    bool ok;
    if (*r.p == 0 || *r.p == '*') {  // every object
        if (*r.p) ++r.p;
        ok = emit(&r, SO_ALL, SP_UNKNOWN, 0, nullptr);
    } else {
        ok = read_or(&r);
    }
    if (ok) skip_blanks(&r);
    if (ok && *r.p == 0) return 0;
    search_expr_free(out);
    return UPNP_BAD_CRITERIA;
}

void search_expr_free(search_expr* e) {
    free(e->text);
    e->text = nullptr;
    e->n = 0;
}

// ---------------------------------------------------------------------------------------
// Matching and ordering

// strcmp with ASCII letter case ignored.
static int icmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int x = (unsigned char)*a, y = (unsigned char)*b;
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y || !x) return x - y;
    }
}

// s as a number when it is digits alone (at most 18 of them).
static bool as_number(const char* s, long long* v) {
    unsigned long long x = 0;
    if (!*s || dec_read(s, strlen(s), 999999999999999999ull, &x) != 0) return false;
    *v = (long long)x;
    return true;
}

static int value_cmp(search_prop prop, const char* a, const char* b) {
    long long x, y;
    if (prop == SP_TRACK && as_number(a, &x) && as_number(b, &y)) return x < y ? -1 : x > y;
    return icmp(a, b);
}

static bool relation_holds(const search_term* t, const search_obj* o) {
    const char* v = t->prop == SP_UNKNOWN ? nullptr : o->v[t->prop];
    if (t->op == SO_EXISTS) return (v != nullptr) == (t->yes != 0);
    if (!v) return false;
    switch (t->op) {
    case SO_EQ: return value_cmp((search_prop)t->prop, v, t->value) == 0;
    case SO_NE: return value_cmp((search_prop)t->prop, v, t->value) != 0;
    case SO_LT: return value_cmp((search_prop)t->prop, v, t->value) < 0;
    case SO_LE: return value_cmp((search_prop)t->prop, v, t->value) <= 0;
    case SO_GT: return value_cmp((search_prop)t->prop, v, t->value) > 0;
    case SO_GE: return value_cmp((search_prop)t->prop, v, t->value) >= 0;
    case SO_CONTAINS: return name_holds(v, t->value) != 0;
    case SO_NOT_CONTAINS: return name_holds(v, t->value) == 0;
    case SO_DERIVED: {
        const char* rest = str_iprefix(v, t->value);
        return rest && (*rest == 0 || *rest == '.' || !*t->value);
    }
    default: return false;
    }
}

bool search_match(const search_expr* e, const search_obj* o) {
    bool st[SEARCH_TERMS_MAX];
    int top = 0;
    for (int i = 0; i < e->n; ++i) {
        const search_term* t = &e->t[i];
        if (t->op == SO_ALL) return true;
        if (t->op == SO_AND || t->op == SO_OR) {  // the reader left two beneath each
            bool b = st[--top], a = st[--top];
            st[top++] = t->op == SO_AND ? a && b : a || b;
        } else {
            st[top++] = relation_holds(t, o);
        }
    }
    return top == 1 && st[0];
}

int sort_parse(const char* criteria, sort_key* keys) {
    int n = 0;
    const char* p = criteria ? criteria : "";
    while (*p) {
        while (*p == ',' || is_blank(*p)) ++p;
        if (!*p) break;
        int desc = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        const char* name = p;
        while (*p && *p != ',' && !is_blank(*p)) ++p;
        search_prop prop = prop_of(name, (size_t)(p - name));
        if (prop != SP_UNKNOWN && n < SORT_KEYS_MAX) {
            keys[n].prop = (unsigned char)prop;
            keys[n].desc = (unsigned char)desc;
            n += 1;
        }
    }
    return n;
}

int sort_compare(const sort_key* keys, int n, const search_obj* a, const search_obj* b) {
    for (int i = 0; i < n; ++i) {
        search_prop prop = (search_prop)keys[i].prop;
        const char* x = a->v[prop];
        const char* y = b->v[prop];
        int c;
        if (!x || !y) c = !x && !y ? 0 : x ? -1 : 1;  // without it after those with it
        else c = prop == SP_TITLE ? natural_cmp(x, y) : value_cmp(prop, x, y);
        if (c) return keys[i].desc && x && y ? -c : c;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// The walk and its results

#define NO_TEXT ((size_t)-1)
#define CLOCK_EVERY 16  // entries between looks at the clock

// A match, by identity: where it lies and what it was when seen. Its record is made again
// from these when a page shows it.
struct search_hit {
    size_t root;     // its root's name, in the arena
    size_t rel;      // its path in the root ("" for a root's top), in the arena
    long long size;  // bytes; -1 for a folder
    long long mtime; // seconds since 1970 UTC
    int kind;        // 0 folder (a root's top with rel ""), 1 a file in a folder, 2 a file root
    size_t key[SORT_KEYS_MAX];  // the sort keys' values, in the arena, or NO_TEXT
};

// A folder being walked: its names, their records made, the next one to look at.
struct search_frame {
    node dir;              // while the records are made; closed after
    dir_listing l;
    const dir_stat* st;    // NULL until made
    int open;              // 1: l holds names
    int next;
    size_t rel_n;          // the folder's path's length in the job's rel
    unsigned long long dev, ino;
    long long charged;     // its names and records counted in the budget while it is walked
};

enum job_phase { J_WALK, J_SORT, J_DONE };

struct search_job {
    char* key;               // what was asked: the request's arguments and the update count
    search_expr expr;
    sort_key keys[SORT_KEYS_MAX];
    int nkeys;
    int children_only;
    long long limit;         // the budget's bound
    char (*roots)[ROOTNAME_BYTES];  // the roots to walk, copied
    int* root_file;          // 1: a file root
    int nroots, root_at;
    size_t root_name;        // the root walked now, in the arena
    char root[ROOTNAME_BYTES];
    char rel[REL_BYTES];     // the innermost folder's path in its root
    search_frame fr[SEARCH_MAX_LEVELS + 1];
    int depth;
    long long seen;          // entries looked at
    search_hit* hit;
    int n;
    size_t cap;
    char* arena;
    size_t arena_n, arena_cap;
    int* order;              // the hits in the order asked, once sorted
    int* tmp;
    size_t w, lo, i, j, k;   // the merge's place: run width, pair start, both heads, output
    job_phase phase;
    int rc;                  // once done: 0, or what failed
    long long charged;       // counted in the budget
    unsigned sliced;         // the turn of its last slice
    long long used_ms;
};

struct search_store {
    search_job* job[SEARCH_KEPT];
    unsigned turn;
};

static thread_local search_store t_store;

// Grows *p (of *cap elements of elem bytes) to hold need, counted: 0, or UPNP_ACTION_FAILED
// past the budget or when memory is short.
static int grow(search_job* j, void** p, size_t* cap, size_t need, size_t elem, size_t first) {
    if (need <= *cap) return 0;
    size_t c = *cap ? *cap * 2 : first;
    while (c < need) c *= 2;
    long long more = (long long)((c - *cap) * elem);
    if (!budget_take(more, j->limit)) return UPNP_ACTION_FAILED;
    void* q = realloc(*p, c * elem);
    if (!q) {
        budget_give(more);
        return UPNP_ACTION_FAILED;
    }
    *p = q;
    *cap = c;
    j->charged += more;
    return 0;
}

// s[0, n) and a terminator added to the arena: its offset into *at.
static int arena_add(search_job* j, const char* s, size_t n, size_t* at) {
    int rc = grow(j, reinterpret_cast<void**>(&j->arena), &j->arena_cap, j->arena_n + n + 1, 1,
                  4096);
    if (rc != 0) return rc;
    *at = j->arena_n;
    memcpy(j->arena + j->arena_n, s, n);
    j->arena[j->arena_n + n] = 0;
    j->arena_n += n + 1;
    return 0;
}

static void frame_free(search_frame* f) {
    budget_give(f->charged);
    if (f->open) dir_close(&f->l);
    node_close(&f->dir);
    memset(f, 0, sizeof *f);
    f->dir.fd = -1;
}

static void job_free(search_job* j) {
    if (!j) return;
    while (j->depth > 0) frame_free(&j->fr[--j->depth]);
    budget_give(j->charged);
    search_expr_free(&j->expr);
    free(j->key);
    free(j->roots);
    free(j->root_file);
    free(j->hit);
    free(j->arena);
    free(j->order);
    free(j->tmp);
    free(j);
}

// What an object shows for matching and ordering, into *o: title is the tags' title or the
// name without its extension (title holds LIST_NAME_MAX_BYTES + 1), m what is known (NULL:
// nothing), track the scratch for its digits.
static void object_of(const char* name, int is_dir, const media_info* m, char* title,
                      char* track, search_obj* o) {
    memset(o, 0, sizeof *o);
    if (is_dir) {
        o->v[SP_TITLE] = name;
        o->v[SP_CLASS] = "object.container.storageFolder";
        return;
    }
    if (m && m->title[0]) {
        o->v[SP_TITLE] = m->title;
    } else {
        const char* dot = strrchr(name, '.');
        size_t n = dot && dot != name ? (size_t)(dot - name) : strlen(name);
        if (n > LIST_NAME_MAX_BYTES) n = LIST_NAME_MAX_BYTES;
        memcpy(title, name, n);
        title[n] = 0;
        o->v[SP_TITLE] = title;
    }
    o->v[SP_CLASS] = upnp_class_of(upnp_media_of(name, nullptr));
    if (!m) return;
    if (m->artist[0]) o->v[SP_ARTIST] = o->v[SP_CREATOR] = m->artist;
    if (m->album[0]) o->v[SP_ALBUM] = m->album;
    if (m->genre[0]) o->v[SP_GENRE] = m->genre;
    if (m->date[0]) o->v[SP_DATE] = m->date;
    if (m->track > 0) {
        snprintf(track, 24, "%d", m->track);
        o->v[SP_TRACK] = track;
    }
}

enum look_kind { L_FOLDER, L_FILE, L_FILE_ROOT, L_ROOT_TOP };

// The object called name (in the folder at the job's rel, its first rel_n bytes; a file root's
// one name; a root's top) looked at: kept when it matches. 0, or a code that ends the search.
static int look_at(search_job* j, const char* name, look_kind kind, long long size,
                   long long mtime, size_t rel_n) {
    media_info m;
    int known = 0;
    bool is_dir = kind == L_FOLDER || kind == L_ROOT_TOP;
    if (!is_dir) {
        char saved = j->rel[rel_n];
        j->rel[rel_n] = 0;
        known = media_known_in(j->root, kind == L_FILE_ROOT ? "" : j->rel, name, size, mtime, 1,
                               &m, nullptr, 0);
        j->rel[rel_n] = saved;
    }
    char title[LIST_NAME_MAX_BYTES + 1], track[24];
    search_obj o;
    object_of(name, is_dir, known ? &m : nullptr, title, track, &o);
    if (!search_match(&j->expr, &o)) return 0;
    int rc = grow(j, reinterpret_cast<void**>(&j->hit), &j->cap,
                  (size_t)j->n + 1, sizeof(search_hit), 64);
    if (rc != 0) return rc;
    search_hit h;
    h.root = j->root_name;
    h.size = is_dir ? -1 : size;
    h.mtime = mtime;
    h.kind = is_dir ? 0 : kind == L_FILE ? 1 : 2;
    for (int k = 0; k < SORT_KEYS_MAX; ++k) h.key[k] = NO_TEXT;
    if (kind == L_FILE_ROOT) {
        rc = arena_add(j, name, strlen(name), &h.rel);
    } else if (kind == L_ROOT_TOP) {
        rc = arena_add(j, "", 0, &h.rel);
    } else {
        char path[REL_BYTES];
        int pn = snprintf(path, sizeof path, "%.*s%s%s", (int)rel_n, j->rel, rel_n ? "/" : "",
                          name);
        if (pn < 0 || (size_t)pn >= sizeof path) return 0;  // no request could name it
        rc = arena_add(j, path, (size_t)pn, &h.rel);
    }
    for (int k = 0; rc == 0 && k < j->nkeys; ++k) {
        const char* v = o.v[j->keys[k].prop];
        if (v) rc = arena_add(j, v, strlen(v), &h.key[k]);
    }
    if (rc != 0) return rc;
    j->hit[j->n++] = h;
    return 0;
}

// The folder at the job's rel (its first rel_n bytes) as the next frame: 0, 1 when it is left
// out (it cannot be read, or it is a folder the walk is in already), 2 when it is a file, or a
// code.
static int frame_push(search_job* j, size_t rel_n) {
    search_frame* f = &j->fr[j->depth];
    memset(f, 0, sizeof *f);
    f->dir.fd = -1;
    j->rel[rel_n] = 0;
    int rc = node_open(nullptr, j->root, j->rel, &f->dir);
    if (rc == TOVLS_EBUSY || rc == TOVLS_ENOMEM) return UPNP_ACTION_FAILED;
    if (rc != 0 || f->dir.kind != NODE_DIR) {
        frame_free(f);
        return rc == 0 ? 2 : 1;
    }
    for (int k = 0; k < j->depth; ++k)
        if (j->fr[k].dev == f->dir.id.dev && j->fr[k].ino == f->dir.id.ino) {
            frame_free(f);  // a link back to a folder above it
            return 1;
        }
    static const list_query NATURAL = {SORT_NATURAL, 0, nullptr};
    rc = dir_open_query(&f->dir, 1, &NATURAL, &f->l);
    if (rc == TOVLS_EBUSY || rc == TOVLS_ENOMEM) {
        frame_free(f);
        return UPNP_ACTION_FAILED;
    }
    if (rc != 0) {
        frame_free(f);
        return 1;
    }
    f->open = 1;
    f->dev = f->dir.id.dev;
    f->ino = f->dir.id.ino;
    f->rel_n = rel_n;
    j->depth += 1;
    return 0;
}

// The next root to walk as the job's top: 0, or 1 when none is left, or a code.
static int next_root(search_job* j) {
    while (j->root_at < j->nroots) {
        int at = j->root_at++;
        snprintf(j->root, sizeof j->root, "%s", j->roots[at]);
        int rc = arena_add(j, j->root, strlen(j->root), &j->root_name);
        if (rc != 0) return rc;
        j->rel[0] = 0;
        if (j->root_file[at]) {  // the one item of a file root, as the root of roots shows it
            char path[ROOT_COPY_BYTES], served[SERVED_NAME_BYTES];
            int is_file = 0;
            if (roots_find(j->root, path, sizeof path, &is_file) != 0 || !is_file) continue;
            root_key_of(path, served, sizeof served);
            node_scope n;
            if (node_open(nullptr, j->root, served, &n.n) != 0 || n.n.kind != NODE_FILE) continue;
            j->seen += 1;
            rc = look_at(j, served, L_FILE_ROOT, n.n.id.size, n.n.id.mtime_s, 0);
            if (rc != 0) return rc;
            continue;
        }
        j->seen += 1;  // the root's own container, a child of "0"
        rc = look_at(j, j->root, L_ROOT_TOP, -1, 0, 0);
        if (rc != 0) return rc;
        if (j->children_only) continue;
        rc = frame_push(j, 0);
        if (rc <= 0) return rc;
    }
    return 1;
}

// One step of the walk (an entry looked at, a folder begun or ended): 0, 1 when the walk is
// over, 2 when this turn's slice of the folder reader is spent, or a code.
static int walk_step(search_job* j) {
    if (j->depth == 0) return j->seen >= SEARCH_MAX_ENTRIES ? 1 : next_root(j);
    search_frame* f = &j->fr[j->depth - 1];
    if (!f->st) {  // the folder's records, a slice a turn
        if (!dir_stats_step(&f->l)) return 2;
        f->st = dir_stats(&f->l);
        if (!f->st) return UPNP_ACTION_FAILED;
        dir_close_folder(&f->l);
        node_close(&f->dir);
        long long own = dir_own_bytes(&f->l, 1);
        if (!budget_take(own, j->limit)) return UPNP_ACTION_FAILED;
        f->charged = own;
        return 0;
    }
    if (f->next >= f->l.n || j->seen >= SEARCH_MAX_ENTRIES) {
        j->depth -= 1;
        frame_free(f);
        return 0;
    }
    int i = f->next++;
    const dir_entry* e = dir_ent(&f->l, i);
    if (!upnp_shown(e)) return 0;
    const dir_stat* s = &f->st[dir_index(&f->l, i)];
    if (!s->listed) return 0;
    j->seen += 1;
    int rc = look_at(j, e->name, e->is_dir ? L_FOLDER : L_FILE, s->size, s->mtime, f->rel_n);
    if (rc != 0 || !e->is_dir || j->children_only || j->depth > SEARCH_MAX_LEVELS) return rc;
    size_t nn = strlen(e->name);
    size_t at = f->rel_n ? f->rel_n + 1 : 0;
    if (at + nn + 1 > sizeof j->rel) return 0;  // a path no request could name
    if (f->rel_n) j->rel[f->rel_n] = '/';
    memcpy(j->rel + at, e->name, nn + 1);
    rc = frame_push(j, at + nn);
    return rc == 1 || rc == 2 ? 0 : rc;
}

static search_obj keys_of(const search_job* j, const search_hit* h) {
    search_obj o;
    memset(&o, 0, sizeof o);
    for (int k = 0; k < j->nkeys; ++k)
        if (h->key[k] != NO_TEXT) o.v[j->keys[k].prop] = j->arena + h->key[k];
    return o;
}

static bool hit_first(const search_job* j, int a, int b) {
    search_obj x = keys_of(j, &j->hit[a]);
    search_obj y = keys_of(j, &j->hit[b]);
    return sort_compare(j->keys, j->nkeys, &x, &y) <= 0;  // ties in walk order
}

// One step of the merge sort of the hits: 0, 1 once they are in order, or a code.
static int sort_step(search_job* j) {
    size_t n = (size_t)j->n;
    if (!j->order) {
        long long bytes = (long long)(2 * (n ? n : 1) * sizeof(int));
        if (!budget_take(bytes, j->limit)) return UPNP_ACTION_FAILED;
        j->charged += bytes;
        j->order = static_cast<int*>(malloc((n ? n : 1) * sizeof(int)));
        j->tmp = static_cast<int*>(malloc((n ? n : 1) * sizeof(int)));
        if (!j->order || !j->tmp) return UPNP_ACTION_FAILED;
        for (size_t i = 0; i < n; ++i) j->order[i] = (int)i;
        j->w = 1;
        j->lo = j->i = j->k = 0;
        j->j = n < 1 ? n : 1;
    }
    if (j->w >= n) return 1;
    size_t mid = j->lo + j->w < n ? j->lo + j->w : n;
    size_t hi = j->lo + 2 * j->w < n ? j->lo + 2 * j->w : n;
    if (j->k == hi) {  // this pair merged: the next, or the next width over the whole
        j->lo = hi;
        if (j->lo >= n) {
            int* t = j->order;
            j->order = j->tmp;
            j->tmp = t;
            j->w *= 2;
            j->lo = 0;
        }
        j->i = j->k = j->lo;
        j->j = j->lo + j->w < n ? j->lo + j->w : n;
        return 0;
    }
    if (j->i < mid && (j->j >= hi || hit_first(j, j->order[j->i], j->order[j->j])))
        j->tmp[j->k++] = j->order[j->i++];
    else
        j->tmp[j->k++] = j->order[j->j++];
    return 0;
}

// One slice of j's work, until the clock passes the slice's end.
static void job_slice(search_job* j) {
    long long end = plat_mono_ms() + LOOP_SLICE_MS;
    for (int steps = 1; j->phase != J_DONE; ++steps) {
        int rc = j->phase == J_WALK ? walk_step(j) : sort_step(j);
        if (rc == 2) return;  // the folder reader's slice: the next turn
        if (rc == 1 && j->phase == J_WALK) {
            while (j->depth > 0) frame_free(&j->fr[--j->depth]);
            j->phase = j->nkeys && j->n > 1 ? J_SORT : J_DONE;
        } else if (rc == 1) {
            j->phase = J_DONE;
        } else if (rc != 0) {
            j->rc = rc;
            j->phase = J_DONE;
            while (j->depth > 0) frame_free(&j->fr[--j->depth]);
        }
        if (steps % CLOCK_EVERY == 0 && plat_mono_ms() >= end) return;
    }
}

// The roots under "0" into the job: 0, or UPNP_ACTION_FAILED when memory is short.
struct root_fill {
    search_job* j;
    int cap;
};

static int fill_root(const tovls_root* r, void* user) {
    root_fill* f = static_cast<root_fill*>(user);
    search_job* j = f->j;
    if (j->nroots >= f->cap) return 1;
    if (r->is_file) {
        char served[SERVED_NAME_BYTES];
        root_key_of(r->path, served, sizeof served);
        if (upnp_media_of(served, nullptr) == MEDIA_NONE) return 0;  // not shown
    }
    snprintf(j->roots[j->nroots], sizeof j->roots[0], "%s", r->name);
    j->root_file[j->nroots] = r->is_file;
    j->nroots += 1;
    return 0;
}

// A new job for what key asks: 0 with *out, or a fault's code.
static int job_new(const char* key, const char* container_id, const char* criteria,
                   const char* sort, int children_only, long long limit, search_job** out) {
    *out = nullptr;
    object_ref o;
    if (!object_parse(container_id, &o)) return UPNP_NO_SUCH_OBJECT;
    search_job* j = static_cast<search_job*>(calloc(1, sizeof *j));
    if (!j) return UPNP_ACTION_FAILED;
    for (auto& f : j->fr) f.dir.fd = -1;
    j->limit = limit;
    j->children_only = children_only;
    int rc = search_parse(criteria, &j->expr);
    if (rc != 0) {
        job_free(j);
        return rc;
    }
    j->nkeys = sort_parse(sort, j->keys);
    j->key = x_strdup(key);
    int cap = o.top ? roots_count() : 1;
    j->roots = static_cast<char(*)[ROOTNAME_BYTES]>(
        calloc((size_t)(cap ? cap : 1), sizeof j->roots[0]));
    j->root_file = static_cast<int*>(calloc((size_t)(cap ? cap : 1), sizeof(int)));
    if (!j->key || !j->roots || !j->root_file) {
        job_free(j);
        return UPNP_ACTION_FAILED;
    }
    if (o.top) {
        root_fill f = {j, cap};
        roots_each(fill_root, &f);
    } else {  // one folder inside a root: walked from there
        char path[ROOT_COPY_BYTES];
        int is_file = 0;
        rc = roots_find(o.root, path, sizeof path, &is_file) != 0 ? UPNP_NO_SUCH_OBJECT : 0;
        if (rc == 0 && is_file) rc = *o.rel ? UPNP_NO_SUCH_OBJECT : UPNP_NO_SUCH_CONTAINER;
        snprintf(j->root, sizeof j->root, "%s", o.root);
        if (rc == 0) rc = arena_add(j, j->root, strlen(j->root), &j->root_name);
        size_t rn = strlen(o.rel);
        if (rc == 0) {
            memcpy(j->rel, o.rel, rn + 1);
            rc = frame_push(j, rn);  // a file of a media type is an item: no container
            if (rc == 2) rc = upnp_media_of(o.rel, nullptr) == MEDIA_NONE ? UPNP_NO_SUCH_OBJECT
                                                                          : UPNP_NO_SUCH_CONTAINER;
            if (rc == 1) rc = UPNP_NO_SUCH_OBJECT;
        }
        if (rc != 0) {
            job_free(j);
            return rc;
        }
    }
    *out = j;
    return 0;
}

// The store's job for key, or a new one in the slot used longest ago: 0 with *out, or a code.
static int job_for(const char* key, const char* container_id, const char* criteria,
                   const char* sort, int children_only, long long limit, search_job** out) {
    search_store* s = &t_store;
    int free_at = -1;
    for (int i = 0; i < SEARCH_KEPT; ++i) {
        search_job* j = s->job[i];
        if (j && strcmp(j->key, key) == 0) {
            *out = j;
            return 0;
        }
        if (!j) free_at = i;
        else if (free_at < 0 || (s->job[free_at] && j->used_ms < s->job[free_at]->used_ms))
            free_at = i;
    }
    int rc = job_new(key, container_id, criteria, sort, children_only, limit, out);
    if (rc != 0) return rc;
    job_free(s->job[free_at]);
    s->job[free_at] = *out;
    (*out)->sliced = s->turn - 1;
    return 0;
}

// The hit h as the DIDL-Lite record a Browse makes of it; a folder among a folder's children
// counts its own, within *names_left, as a Browse of them does.
static void put_hit(sbuf* b, const search_job* j, const search_hit* h, const upnp_ctx* ctx,
                    long long* names_left) {
    const char* root = j->arena + h->root;
    const char* rel = j->arena + h->rel;
    sbuf id, parent;
    sb_init(&id);
    sb_init(&parent);
    put_id(&id, root, h->kind == 2 ? "" : rel);
    put_parent_id(&parent, id.s ? id.s : "", id.n);
    const char* slash = strrchr(rel, '/');
    const char* name = h->kind == 2 ? rel : slash ? slash + 1 : *rel ? rel : root;
    if (h->kind == 0)
        put_container(b, sb_str(&id), sb_str(&parent), name,
                      j->children_only ? upnp_child_count(root, rel, names_left) : -1);
    else
        put_file_item(b, sb_str(&id), sb_str(&parent), root, rel, h->size, h->mtime,
                      h->kind == 1, ctx);
    if (id.failed || parent.failed) b->failed = 1;
    sb_free(&id);
    sb_free(&parent);
}

int upnp_search(sbuf* didl, const char* container_id, const char* criteria, const char* sort,
                int children_only, long long start, long long count, const upnp_ctx* ctx,
                long long budget, int* returned, int* total) {
    *returned = 0;
    *total = 0;
    sbuf_scope key;
    sb_printf(&key.b, "%u %d ", ctx->update_id, children_only);
    sb_puts(&key.b, container_id);
    sb_putc(&key.b, '\n');
    sb_puts(&key.b, criteria);
    sb_putc(&key.b, '\n');
    sb_puts(&key.b, sort ? sort : "");
    if (key.b.failed) return UPNP_ACTION_FAILED;
    search_job* j = nullptr;
    int rc = job_for(sb_str(&key.b), container_id, criteria, sort, children_only, budget, &j);
    if (rc != 0) return rc;
    j->used_ms = plat_mono_ms();
    if (j->phase != J_DONE && j->sliced != t_store.turn) {
        j->sliced = t_store.turn;
        job_slice(j);
    }
    if (j->phase != J_DONE) return WORK_AGAIN;
    if (j->rc != 0) {  // asked again, it is made again
        rc = j->rc;
        for (auto& x : t_store.job)
            if (x == j) x = nullptr;
        job_free(j);
        return rc;
    }
    int from, to;
    dir_window(j->n, start, count, BROWSE_MAX_ITEMS, &from, &to);
    didl_head(didl);
    long long names_left = BROWSE_COUNT_NAMES;
    for (int i = from; i < to; ++i)
        put_hit(didl, j, &j->hit[j->order ? j->order[i] : i], ctx, &names_left);
    didl_tail(didl);
    *returned = to - from;
    *total = j->n;
    return 0;
}

void upnp_search_turn(void) { t_store.turn += 1; }

int upnp_search_trim(long long now_ms) {
    int held = 0;
    for (auto& j : t_store.job) {
        if (j && (now_ms < 0 || now_ms - j->used_ms > SEARCH_KEPT_IDLE_MS)) {
            job_free(j);
            j = nullptr;
        }
        held |= j != nullptr;
    }
    return held;
}
