// upnp_search: the Search of the shared tree and the ordering of its objects: the criteria
// read into a small program run over each object's properties, the sort keys, and the walk
// below a container made in slices of a loop's turn, its results kept by identity (root, path,
// size, time) in each loop's store, so the pages after the first cost what they show.
#ifndef TOVLS_UPNP_SEARCH_H
#define TOVLS_UPNP_SEARCH_H

#include "upnp_browse.h"

#define SEARCH_TERMS_MAX 64        // relations and operators of one criteria
#define SEARCH_NEST_MAX 32         // parentheses within one another
#define SEARCH_MAX_ENTRIES 100000  // entries one search examines; past them the total is cut
#define SEARCH_MAX_LEVELS 64       // folders nested below the container; deeper ones unseen
#define SORT_KEYS_MAX 4            // keys of one SortCriteria honoured; later ones ignored
#define SEARCH_KEPT 8              // searches one loop keeps (being made or made)
#define SEARCH_KEPT_IDLE_MS 10000  // a search no request asked for this long is let go

// What GetSearchCapabilities and GetSortCapabilities answer.
#define UPNP_SEARCH_CAPS "dc:title,dc:creator,upnp:class,upnp:artist,upnp:album,upnp:genre"
#define UPNP_SORT_CAPS "dc:title,dc:date,upnp:class,upnp:originalTrackNumber"

// The properties a criteria or a sort key may name; every other reads as SP_UNKNOWN, which
// no object has.
enum search_prop { SP_UNKNOWN, SP_TITLE, SP_CREATOR, SP_CLASS, SP_ARTIST, SP_ALBUM, SP_GENRE,
                   SP_DATE, SP_TRACK, SP_KINDS };

enum search_op { SO_EQ, SO_NE, SO_LT, SO_LE, SO_GT, SO_GE, SO_CONTAINS, SO_NOT_CONTAINS,
                 SO_DERIVED, SO_EXISTS, SO_AND, SO_OR, SO_ALL };

struct search_term {
    unsigned char op;    // search_op
    unsigned char prop;  // search_prop, for a relation
    unsigned char yes;   // SO_EXISTS: 1 "true", 0 "false"
    const char* value;   // a relation's value, decoded; inside the expression's text
};

// A criteria as a program in postfix order: relations push their truth, SO_AND and SO_OR take
// two, SO_ALL ("*") is the whole program.
struct search_expr {
    int n;
    search_term t[SEARCH_TERMS_MAX];
    char* text;  // the values, owned
};

// Reads criteria (the ContentDirectory's grammar: "*", or relations `property op "value"` and
// `property exists true|false` joined by "and" (binding first) and "or", with parentheses;
// values quoted, \" and \\ their only escapes; blanks around every word; the words' letter
// case ignored; only blanks reads as "*"). 0 with *out (freed by search_expr_free);
// UPNP_BAD_CRITERIA for any other form, or past SEARCH_TERMS_MAX or SEARCH_NEST_MAX;
// UPNP_ACTION_FAILED when memory is short. Nothing held on failure.
int search_parse(const char* criteria, search_expr* out);
void search_expr_free(search_expr* e);

// What an object shows of each property, as text (NULL: not known, so not existing): v[prop].
// The track number as decimal digits.
struct search_obj {
    const char* v[SP_KINDS];
};

// Whether o satisfies e. Strings compare with ASCII case ignored; a track number with digits
// compares as a number; derivedfrom holds for the class itself and every class below it; a
// relation on a property o does not have is false, whatever its operator.
bool search_match(const search_expr* e, const search_obj* o);

struct sort_key {
    unsigned char prop;  // search_prop
    unsigned char desc;  // 1: '-'
};
// The keys of a SortCriteria ("+dc:title,-dc:date"; a key without a sign ascends) into keys
// (SORT_KEYS_MAX of room): how many; keys of no known property are left out, so "" and a
// criteria of only unknown ones give 0.
int sort_parse(const char* criteria, sort_key* keys);
// <0, 0, >0 as a goes before, with or after b by the n keys: titles in the natural order of
// names, track numbers as numbers, other text with ASCII case ignored, an object without the
// property after those with it.
int sort_compare(const sort_key* keys, int n, const search_obj* a, const search_obj* b);

// One Search: the objects below the container named by container_id that satisfy criteria,
// in walk order (each folder's entries in the listing's order, a folder's objects after the
// folder itself) or as sort asks, the page from start of at most count (0: BROWSE_MAX_ITEMS,
// and never more) as a DIDL-Lite document into didl, made as a Browse makes them. With
// children_only, the container's own children alone: a Browse in the order sort asks.
// *returned the objects in the page, *total the matches in all: those among the first
// SEARCH_MAX_ENTRIES entries and SEARCH_MAX_LEVELS levels below the container (past them the
// count stops there). The walk runs in slices: WORK_AGAIN until the results are made (ask
// again in a later turn of the same loop, with the same arguments); the results are kept and
// shared by every request of the loop asking the same, and counted against budget (0: no
// bound). 0; UPNP_BAD_CRITERIA; UPNP_NO_SUCH_OBJECT; UPNP_NO_SUCH_CONTAINER for an item;
// UPNP_ACTION_FAILED when a folder could not be read now, memory ran short or the results
// would pass the budget.
int upnp_search(sbuf* didl, const char* container_id, const char* criteria, const char* sort,
                int children_only, long long start, long long count, const upnp_ctx* ctx,
                long long budget, int* returned, int* total);
void upnp_search_turn(void);             // a new turn of the calling loop: one more slice
// Lets go of the calling loop's searches unused since now_ms - SEARCH_KEPT_IDLE_MS
// (monotonic); -1: of all of them. 1 while some are kept (a later trim has work), else 0.
int upnp_search_trim(long long now_ms);

#endif  // TOVLS_UPNP_SEARCH_H
