// dirread: the one reader of a folder. Every listing form is made from what it gives: the
// folder's listed entries in order, and the folder held open so that the entries a form shows
// are examined relative to it.
#ifndef TOVLS_DIRREAD_H
#define TOVLS_DIRREAD_H

#include "bounds.h"
#include "text.h"
#include <cstring>

struct node;
struct node_ops;
struct dir_names;
struct dir_view;

struct dir_entry {
    const char* name;  // bytes as the file system gives them; held by the listing
    int is_dir;        // 1 folder (of the target, for a link)
};

// An entry as examined (see dir_examine).
struct dir_stat {
    long long size;    // bytes; -1 for a folder
    long long mtime;   // seconds since 1970 UTC
    int listed;        // 0: vanished or unexaminable since the names were read
};

// The orders a listing comes in. Folders always come first; within each group the entries go by
// the names' bytes (SORT_NAME), by the names with each run of digits compared as a number
// (SORT_NATURAL), by time of last change or by size (folders by name then), ties by name.
enum list_sort { SORT_NAME, SORT_NATURAL, SORT_MODIFIED, SORT_SIZE, SORT_KINDS };
// The word an order goes by in a listing's query and links ("sort=natural"), 0 <= sort < SORT_KINDS.
inline const char* sort_word(int sort) {
    static const char* const WORDS[SORT_KINDS] = {"name", "natural", "modified", "size"};
    return WORDS[sort];
}

struct list_query {
    int sort;       // list_sort
    int desc;       // 1: each group in the reverse of that order
    const char* q;  // only names holding this text, ASCII case ignored; NULL or "" for all
};

// A folder open for listing. Its entries are the folder's names but hidden ones (a leading
// '.'), names past LIST_NAME_MAX_BYTES, pipes, sockets and devices, and links whose target
// lies outside the folder itself; at most LIST_MAX_ENTRIES of them, folders first, each group
// in strcmp order.
// With a query, the entries shown are a view of them: dir_ent(l, i) is the i-th of the n shown.
struct dir_listing {
    const dir_entry* ent;
    int n;             // entries shown
    int truncated;     // 1 when entries were left out for the caps or for memory
    void* d;           // the folder's stream (ops'); NULL once let go
    const node_ops* ops;  // the kind of root the folder lies in
    dir_names* names;  // holds ent
    const int* pos;    // the shown entries' indices into ent, in the order asked; NULL: ent itself
    dir_view* view;    // a filter's entries, pos among them, held by the listing; else NULL
    int dirs;          // folders among the n shown (they come first)
    int desc;          // 1: each group read backwards
    const dir_stat* stats;  // from dir_stats, by dir_index; NULL before; held with the names
};

// The i-th entry shown (0 <= i < l->n).
inline int dir_index(const dir_listing* l, int i) {
    int k = i;
    if (l->desc) k = i < l->dirs ? l->dirs - 1 - i : l->dirs + (l->n - 1 - i);
    return l->pos ? l->pos[k] : k;
}
inline const dir_entry* dir_ent(const dir_listing* l, int i) { return &l->ent[dir_index(l, i)]; }

// The entries of the folder the handle holds (read from its descriptor; nothing is opened by
// name): the names kept from an earlier listing while the folder is unchanged, else read now
// and, with keep, kept when the folder is large. The handle stays the caller's. 0;
// TOVLS_ENOENT when the folder cannot be read (or the handle holds none), TOVLS_EBUSY when
// that was for lack of descriptors or memory (it may read a moment later), TOVLS_ENOMEM when
// memory is short, all with nothing held. Memory that runs out while the names are read cuts
// them short instead.
int dir_open(const node* folder, int keep, dir_listing* out);
// The same, showing the entries query (NULL: all, in name order) asks for. The orders are kept
// with the names, so a large folder is examined once for an order by time or size, not at every
// page; so is the last filter's view, so the pages after the first of a filtered listing cost
// what they show. TOVLS_ENOMEM when an order or the
// filter's view cannot be made.
int dir_open_query(const node* folder, int keep, const list_query* query, dir_listing* out);
// dir_open_query for a page made into page: memory short marks the page failed, so the page's
// builder says it cannot be delivered, and gives 0 with nothing held; 1 with *out open;
// TOVLS_ENOENT or TOVLS_EBUSY when the folder cannot be opened.
int dir_open_page(const node* folder, int keep, dir_listing* out, sbuf* page,
                  const list_query* query = nullptr);
// Entry i (as shown) as it is now, links followed: 0 with its size (bytes; -1 for a folder) and
// time (seconds since 1970 UTC), either pointer NULL for none; -1 when it vanished, can no
// longer be examined or is no folder or file any more since the names were read. Needs the
// folder.
int dir_examine(const dir_listing* l, int i, long long* size, long long* mtime);
// Every entry of l's names examined, by dir_index, shared by every listing that holds the same
// names at the same time: the first that asks examines them (relative to the folder it holds),
// the others take those records, which go with the last of them. NULL for a filter's view
// (its entries are its own), when memory is short, or when the folder was let go first.
const dir_stat* dir_stats(dir_listing* l);
// The same records made a slice at a time, for an answer made in a loop: 1 when dir_stats now
// gives them without examining the whole folder at once (made, being shared, or a folder small
// or changed too recently, which dir_stats examines whole); 0 when more is left after this
// call's slice (at most LOOP_SLICE_MS, one slice per loop turn: dir_turn), to be asked again in
// the loop's next turn. Records no listing took within a second are made again.
int dir_stats_step(dir_listing* l);
void dir_turn(void);  // a new turn of the calling loop: its next dir_stats_step may work
// The records dir_stats gives when another listing of the same names holds them already,
// else NULL: nothing is examined, so a form that examines only a few entries takes them when
// they are there and examines its own few otherwise.
const dir_stat* dir_stats_made(dir_listing* l);
// The bytes l holds for itself alone: names read for this listing only (a small folder's, one
// too large to keep, one changed too recently), with with_stats their records as dir_stats
// makes them; 0 for names kept and shared. What an answer counts against the budget for them.
long long dir_own_bytes(const dir_listing* l, int with_stats);
void dir_close_folder(dir_listing* l);  // lets go of the folder; the entries stay
void dir_close(dir_listing* l);         // lets go of everything; again, nothing more
// Lets go of kept names unused for a while (now_ms monotonic); -1: of all that no listing uses.
// 1 while names are kept still (a later trim has work), else 0.
int dir_trim_names(long long now_ms);
// Lets go of the names kept for the folder at the canonical path, every folder below it and
// its parent (a change of what path names changes its folder's listing): the next listing of
// each reads it again. A listing in progress keeps its names to its end.
void dir_forget_names(const char* path);

// ---------------------------------------------------------------------------------------
// Finding a name and paging, for every form that shows a listing

// The index by dir_index (into l->ent) of the entry called name among those l shows, or -1
// when it shows none of that name: a search of the names' own order (folders first, each
// group in strcmp order), so no caller leans on that order itself.
inline int dir_find(const dir_listing* l, const char* name) {
    if (l->view) {  // a filter's entries: only the shown ones count
        for (int i = 0; i < l->n; ++i)
            if (strcmp(dir_ent(l, i)->name, name) == 0) return dir_index(l, i);
        return -1;
    }
    for (int group = 0; group < 2; ++group) {  // the folders, then the files
        int lo = group ? l->dirs : 0, hi = group ? l->n : l->dirs;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = strcmp(l->ent[mid].name, name);
            if (c == 0) return mid;
            if (c < 0) lo = mid + 1;
            else hi = mid;
        }
    }
    return -1;
}

// The window [*from, *to) of n entries that a page from offset of at most limit entries shows
// (a JSON page, a Browse): a limit below 1 or past max reads as max, an offset before the
// start as 0, and one at or past the end gives the empty window at n.
inline void dir_window(int n, long long offset, long long limit, int max, int* from, int* to) {
    long long take = limit < 1 || limit > max ? max : limit;
    long long s = offset < 0 ? 0 : offset > n ? n : offset;
    *from = (int)s;
    *to = (int)(s + take > n ? n : s + take);
}

// How many of the entries l shows pass pred. Without a filter it is counted once for the names
// a listing holds and kept with them while they are kept (the counts of the last two tests
// asked), so every later listing of the same names gets it without asking pred again (pred
// must give the same answer for the same entry).
int dir_count_of(const dir_listing* l, bool (*pred)(const dir_entry*));

#endif  // TOVLS_DIRREAD_H
