// roots: the one registry of named roots (folders or single files) the server shares, with
// its JSON views and the HTML page that links to them. Every root's path is canonical and was examined when it was added.
#ifndef TOVLS_ROOTS_H
#define TOVLS_ROOTS_H

#include "bounds.h"
#include "plat.h"
#include "text.h"
#include <cstddef>

// A folder root's descriptor, proven canonical once when the root was added, shared by the
// registry and whoever opens below it: the last holder to let go closes it, so a root removed
// while a request reads below it is closed after that request.
struct root_dir;

struct tovls_root {
    char* name;   // owned; obeys root_name_ok, unique
    char* path;   // owned; canonical absolute path
    int is_file;  // 0 folder, 1 regular file
    root_dir* dir;  // a folder's descriptor (the registry's holder); NULL for a file
};

struct roots {
    plat_mutex lock;           // guards root[] and n; recursive
    tovls_root root[ROOTS_MAX];
    int n;
};

struct roots* roots_get(void);                       // the registry, lock initialised once
// Adds a root after resolving and examining path: 0, or TOVLS_EINVAL, TOVLS_ENOENT,
// TOVLS_ENOMEM or TOVLS_EFULL with the failure recorded.
int roots_add(struct roots* R, const char* name, const char* path);
int roots_remove(struct roots* R, const char* name); // 0, TOVLS_EINVAL or TOVLS_ENOENT
void roots_clear(struct roots* R);                   // frees every root; takes the lock
// Lets go of every folder root's descriptor, the roots left registered by name and path: while
// the server is stopped none is held open.
void roots_let_go_dirs(struct roots* R);
// Opens again, by its canonical path reached through no link, each folder root that holds no
// descriptor; one whose folder is not there now serves nothing until it is (see roots_follow).
void roots_open_dirs(struct roots* R);
int roots_count(void);
int root_name_ok(const char* name);                  // 1 when the name obeys the rule
void root_key_of(const char* path, char* out, size_t n);  // last component, or "root"

// The root named name, copied out under the lock: its path into path (pathn bytes) and its
// kind. 0; TOVLS_ENOENT when there is none; TOVLS_EFULL when the path does not fit. Records
// nothing.
int roots_find(const char* name, char* path, size_t pathn, int* is_file);
// roots_find that also gives, for a folder root that has one, another holder of its descriptor
// in *dir (else NULL), released with root_dir_release.
int roots_find_dir(const char* name, char* path, size_t pathn, int* is_file, root_dir** dir);
int root_dir_fd(const root_dir* d);          // the descriptor; -1 for NULL
// 1 when the canonical path still names the folder d was opened on (for d NULL: when it names
// no folder); one examination of the path. 0 when the path now names another folder or none.
int root_dir_current(const root_dir* d, const char* path);
// A folder root is its path: once root_dir_current found that the path of the root named name
// no longer names the folder seen (the descriptor a copy holds, or NULL), the registry opens
// the folder the path names now in its place (none while nothing is there: the root then
// serves nothing), lets go of the old one and changes roots_generation, so every copy is taken
// again. Nothing changes when the root's descriptor is no longer seen (another loop followed it
// first). 0; TOVLS_ENOENT for no such folder root; TOVLS_ENOMEM when no descriptor or memory
// was left to open it (the next check tries again).
int roots_follow(const char* name, const root_dir* seen);
int root_dir_gone(const root_dir* d);        // 1 once its root was removed from the registry
root_dir* root_dir_share(root_dir* d);       // another holder; returns d
void root_dir_release(root_dir* d);          // one holder lets go; NULL ignored
// The count of changes to the shared tree a media server announces as its SystemUpdateID,
// begun from the wall clock's seconds at the first use: it grows with every root added or removed (and every root forgotten by roots_clear) and with
// every change the watcher finds (roots_mark_changed). Read without the lock.
unsigned roots_update_id(void);
// A number that changes whenever a root is added or removed (never for a change inside one):
// what a copy of some roots taken earlier checks before it is trusted. Read without the lock.
unsigned roots_generation(void);
void roots_mark_changed(void);
// wake is called after every change counted, on the thread that counted it, maybe with the
// registry's lock held: it must return at once and take no lock the registry's holder may
// wait for. Set by the server for its listener's loop; NULL for none.
void roots_on_change(void (*wake)(void));
// Calls fn for each root in order with the lock held, until fn returns nonzero.
void roots_each(int (*fn)(const tovls_root* r, void* user), void* user);

// [{"name","path","kind"}...] into out (outn bytes, terminated): a root whose object would not
// fit whole, or that would start past soft_limit bytes, is left out with every root after it.
void roots_json(char* out, size_t outn, size_t soft_limit);
// {"NAME":"",...}: the names of every root; the builder marks a refused append.
void roots_names_json(sbuf* b);

#endif  // TOVLS_ROOTS_H
