// node: the one way a request's path reaches the disk. A root name and a client-chosen
// relative path are resolved once into a handle (its kind of root, a descriptor of its own, the
// kind, the identity, the name) that every later step reads: the file answer, the folder reader and so
// every listing form, the archive, the media server's browse and the exports. Each loop keeps a
// table of the files it has open, so a file asked for again costs one examination instead of an
// open; a root's folder is checked against its path at most once a loop turn and once per
// 100 ms, so a root is its path.
#ifndef TOVLS_NODE_H
#define TOVLS_NODE_H

#include "bounds.h"
#include "codes.h"
#include "plat_fs.h"

struct root_dir;
struct node;

#define NODE_FILE 1  // a regular file, open for reading
#define NODE_DIR 2   // a folder, open for reading its entries

// What a kind of root does for the handles below it. A folder on the file system is the only
// kind today; another kind (a tree the host serves through its own calls) supplies the same
// operations and identities of its own (what ETags and kept CRCs are built from).
struct node_ops {
    // A stream over the folder's entries, of the kind's own; NULL with errno when it cannot be
    // read. Released by close.
    void* (*entries)(const node* folder);
    // The stream's next name but "." and "..", with its kind as the folder tells it without an
    // examination (PLAT_KIND_*); NULL at the end.
    const char* (*next)(void* entries, int* kind);
    // The entry name of the stream's folder examined, links followed (st->is_link tells whether
    // it is one itself), with its identity: 0, or -1 when it cannot be (gone, a broken link).
    int (*examine)(void* entries, const char* name, plat_stat_t* st, plat_ident* id);
    void (*close)(void* entries);  // NULL ignored
    // rel (verdict-checked, "" for the folder itself) below the folder, opened as a handle
    // without leaving it: 0, or a code as node_open gives.
    int (*open_below)(const node* folder, const char* rel, node* out);
};

struct node {
    const node_ops* ops;  // the kind of root it lies in; NULL for a handle holding nothing
    int kind;             // NODE_FILE or NODE_DIR
    plat_file* file;      // NODE_FILE: one holder, released by node_close
    int fd;               // NODE_DIR: the folder's descriptor, owned; else -1
    plat_ident id;        // as examined when it was opened
    char* path;           // NODE_DIR: its canonical path (owned), what links inside are judged by
    char name[256];       // its own name: the path's last component, or, where that was a link
                          // inside the root, the last component of what it leads to ("" for a
                          // root's top)
    const char* why;      // on failure: what was refused, in words, for a message
    const char* bytes;    // NODE_FILE from a loop's table: the whole file (id.size bytes) as
                          // read from it, while it has not changed since; valid until the
                          // table is next used; else NULL
};

// A loop's table of open files and of the roots they lie below; one loop's thread alone uses it.
struct node_table;
// A table holding nothing, or NULL when memory is short (every file is then opened anew).
node_table* node_table_new(void);
// Lets go of every file and root it holds; an answer still sending from one keeps it open
// until it ends. NULL ignored.
void node_table_free(node_table* t);
// A new turn of the loop: every path is examined again before it is served from the table, and
// every root's own path too once 100 ms have passed since it last was.
void node_table_turn(node_table* t);
// Once roots were added or removed: the files below roots that are gone, and the copies of the
// roots, are let go (an answer still sending from such a file keeps it until it ends).
void node_table_sweep(node_table* t);

// rel (the target's relative path, decoded; "" for the root's top) of the root named rootname,
// as a handle: a file from the table when the path still names the file it holds, else by the
// confined open (a file kept in the table), else, where a link lies on the way, as the proof by
// canonical path decides: a link is followed only while it stays inside the root. A file root
// serves only its own name. 0 with *out (released by node_close); TOVLS_ENOENT (no such root,
// nothing servable there, a path that does not fit), NODE_UNREADABLE (something is there that
// may not be opened), NODE_PENDING (the answer comes later: see node_answer_arrived), TOVLS_EUNSAFE (the verdict refused the path, or a link leads out of the
// root), TOVLS_EBUSY (no descriptor was left to look: it may open a moment later) or
// TOVLS_ENOMEM (memory was short), with only out->why written. t NULL opens without a table.
int node_open(node_table* t, const char* rootname, const char* rel, node* out);
// The folder open as dir's entry rel (verdict-checked, no link on the way), as a handle below
// the same root: 0, or a code as node_open gives.
int node_open_below(const node* dir, const char* rel, node* out);
// Lets go of what the handle holds; it then holds nothing. Again: nothing more.
void node_close(node* n);
// What n holds, handed on: n is left holding nothing.
node node_take(node* n);
// Answers that come later. A kind whose answers come from another thread (the host's) answers
// NODE_PENDING when it has none yet, and calls node_answer_arrived once it has one: the loops,
// woken, ask again for every request that waited. node_answer_gen is the count of answers
// arrived, read before a request is opened: a request that waited since an earlier count is
// asked again.
unsigned node_answer_gen(void);
void node_answer_arrived(void);
// What wakes the loops (the server's, while it runs; NULL for none): called by
// node_answer_arrived on the thread the answer came on.
void node_set_wake(void (*wake)(void* arg), void* arg);
// Wakes every loop through it (nothing while none is set), so each looks at the roots again:
// a loop asleep lets go of a removed root's files at once.
void node_wake_loops(void);
// Test hook: while set, node_open asks hook first and answers NODE_PENDING when it returns 1,
// as a kind waiting for its host would.
void node_set_pending_hook(int (*hook)(const char* rootname, const char* rel));

struct node_scope {  // closes the handle when the block ends
    node n;
    node_scope() : n() { n.fd = -1; }
    ~node_scope() { node_close(&n); }
    node_scope(const node_scope&) = delete;
    node_scope& operator=(const node_scope&) = delete;
};

#endif  // TOVLS_NODE_H
