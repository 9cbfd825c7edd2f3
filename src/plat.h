// plat: the thin operating-system layer for threads, per-thread slots, locks, clocks, file
// status, canonical paths, folder streams and the opens that keep below a folder. It keeps no
// state but which way those opens go, and records no error: -1 or NULL only, with errno read by
// the caller right after a failure.
#ifndef TOVLS_PLAT_H
#define TOVLS_PLAT_H

#include <cstddef>
#include <ctime>

typedef unsigned long plat_thread;        // 0 stands for no thread
struct plat_mutex { alignas(16) unsigned char opaque[64]; };  // a recursive mutex
struct plat_dir;                          // an open folder stream (heap record)
struct plat_file;                         // an open file descriptor (heap record)

struct plat_stat {
    int is_dir;         // 1 for a folder
    int is_file;        // 1 for a regular file
    int is_link;        // 1 when the path itself is a symbolic link (never followed)
    long long size;     // bytes
    long long mtime;    // seconds since 1970 UTC, sub-second part dropped
};
typedef struct plat_stat plat_stat_t;

// What tells one version of an open file from another: size, modification time to the
// nanosecond, and the device and inode numbers (0 where the platform has none); and the status
// change time, which no call of a user's can set back (tar, cp -a and rsync -a set the
// modification time back).
struct plat_ident {
    long long size;
    long long mtime_s;
    long mtime_ns;
    long long ctime_s;
    long ctime_ns;
    unsigned long long dev;
    unsigned long long ino;
};

// A joinable thread with a 1 MiB stack and SIGPIPE blocked; 0 or -1.
int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg);
void plat_thread_join(plat_thread t);

// A per-thread slot: each thread sees its own value, NULL until it sets one. When a thread
// ends (any thread, the host's as much as the library's) with a value in the slot, release runs
// on that thread with the value. The main thread's value is not released when the process exits.
typedef unsigned long plat_tls;
int plat_tls_new(plat_tls* key, void (*release)(void*));  // 0, or -1 when no slot is left
void plat_tls_delete(plat_tls key);       // no release runs after; values still set are let go
void* plat_tls_get(plat_tls key);         // this thread's value
int plat_tls_set(plat_tls key, void* value);  // 0 or -1

typedef int plat_once_t;                  // a once-flag, PLAT_ONCE_INIT before its first use
#define PLAT_ONCE_INIT 0
void plat_once(plat_once_t* once, void (*fn)(void));  // fn runs exactly once, also under a race

void plat_mutex_init(plat_mutex* m);      // recursive
void plat_lock(plat_mutex* m);
void plat_unlock(plat_mutex* m);

long long plat_wall_s(void);              // seconds since 1970 UTC
void plat_gmtime(long long t, struct tm* out);
long long plat_mono_ms(void);             // milliseconds on a clock that never steps back

int plat_stat(const char* path, plat_stat_t* st, int follow);  // 0, or -1 with *st cleared
// Canonical absolute path in a heap block the caller free()s; NULL (nothing held) on failure.
char* plat_realpath(const char* path);
// The canonical absolute path of path (what plat_realpath gives) written into out (outn bytes),
// with the status of the object it names (links followed). 0, or -1 with *st cleared when it
// cannot be resolved or does not fit.
int plat_canon_stat(const char* path, char* out, size_t outn, plat_stat_t* st);
// What a folder entry is, as the folder itself says (no examination): a guess the caller
// confirms where it matters. PLAT_KIND_UNKNOWN where the file system does not say.
#define PLAT_KIND_UNKNOWN 0
#define PLAT_KIND_DIR 1
#define PLAT_KIND_FILE 2
#define PLAT_KIND_LINK 3
#define PLAT_KIND_OTHER 4   // pipes, sockets, devices
// The next name of the stream but "." and "..", with the entry's kind in *kind; NULL at the
// end or on an error.
const char* plat_readdir_kind(plat_dir* d, int* kind);
// The identity of the open folder d (its size is the folder's own), as plat_fident gives a
// file's; 0, or -1 with *id cleared.
int plat_dir_ident(plat_dir* d, plat_ident* id);
// plat_stat of the entry `name` of the open folder d, without walking the folder's own path.
int plat_dir_stat(plat_dir* d, const char* name, plat_stat_t* st, int follow);
// plat_dir_stat with links followed, also giving the identity of what the entry names (as
// plat_fident gives an open file's); 0, or -1 with both cleared.
int plat_dir_stat_ident(plat_dir* d, const char* name, plat_stat_t* st, plat_ident* id);
void plat_closedir(plat_dir* d);           // NULL ignored
// The regular file at a canonical path, reached without following any link, so a folder on
// the way swapped for a link since the path was resolved cannot lead elsewhere; NULL when
// that happened, when it is no regular file (a pipe is never opened, so nothing waits), or
// when it cannot be opened.
plat_file* plat_fopen_canonical(const char* path);
// The folder at a canonical path as a descriptor that names it without opening it for reading
// (O_PATH on Linux), reached through no link; -1 when it cannot be. Closed by plat_close_fd.
int plat_open_dirfd(const char* path);
void plat_close_fd(int fd);                // a negative fd ignored
// What plat_open_beneath found: a regular file open for reading, or a folder open for reading
// its entries, with its identity as examined then.
struct plat_found {
    plat_file* file;    // PLAT_BENEATH_FILE: one holder (plat_fclose), its identity inside
    int dir;            // PLAT_BENEATH_DIR: the folder's descriptor (plat_close_fd); else -1
    plat_ident dir_id;  // PLAT_BENEATH_DIR: the folder's identity
};
// What rel (a relative path the verdict accepted; "" for the folder itself) names below the
// folder descriptor dirfd, opened for reading without leaving the folder and without following
// any link: PLAT_BENEATH_FILE or PLAT_BENEATH_DIR with it in *out; PLAT_BENEATH_LINK when a
// link, or a component that is no folder, lies on the way: only a proof by canonical path can
// say where it leads; -1 with errno when nothing is there, when it is a special file (refused
// once examined: ENOENT), or when no descriptor or memory is left. Linux 5.6 and later do it
// in one call; elsewhere (and on Android, where that call is not made at all) it is a walk
// with one open per component.
#define PLAT_BENEATH_FILE 0
#define PLAT_BENEATH_DIR 1
#define PLAT_BENEATH_LINK 2
int plat_open_beneath(int dirfd, const char* rel, plat_found* out);
// plat_open_beneath of a path a proof by canonical path just gave (no link on the way unless
// one was swapped in since): the same open, whichever way the test hook below sends the
// others.
int plat_open_proven(int dirfd, const char* rel, plat_found* out);
// A stream over the entries of the folder open as fd (which stays the caller's: the stream
// reads a duplicate); NULL with errno on failure.
plat_dir* plat_dir_of(int fd);
// Test hooks: which way plat_open_beneath goes (the one-call open, the walk, or always the
// caller's proof); PLAT_OPEN_AUTO is the default. plat_has_openat2 says whether the one-call
// open is there to be forced.
#define PLAT_OPEN_AUTO 0
#define PLAT_OPEN_OPENAT2 1
#define PLAT_OPEN_WALK 2
#define PLAT_OPEN_PROOF 3
void plat_set_open_mode(int mode);
int plat_has_openat2(void);
long long plat_fread_at(plat_file* f, long long off, void* buf, size_t n);  // one pread; -1
int plat_file_fd(const plat_file* f);      // its descriptor, for the socket layer; -1 for NULL
int plat_fident(const plat_file* f, plat_ident* id);  // 0, or -1 with *id cleared
// The identity of the regular file rel names below dirfd, its last component not followed:
// 0; 1 when it is something else (a link, a folder, a special file); -1 when nothing is there.
int plat_ident_at(int dirfd, const char* rel, plat_ident* id);
int plat_ident_same(const plat_ident* a, const plat_ident* b);  // 1 when every field agrees
// The identity of the open descriptor fd (any kind); 0, or -1 with *id cleared.
int plat_fd_ident(int fd, plat_ident* id);
// The identity of the folder the path names now, links followed: 0; -1 with *id cleared when
// it names nothing or no folder.
int plat_dir_ident_at(const char* path, plat_ident* id);
// Another holder of f (within the thread that holds it): each plat_fclose lets one go, the
// last closes it. Returns f.
plat_file* plat_file_share(plat_file* f);
void plat_fclose(plat_file* f);            // one holder lets go; NULL ignored
int plat_path_under(const char* path, const char* root);  // 1 when path is root or inside it
// 1 when the failure errno tells of was for lack of descriptors or memory (EMFILE, ENFILE,
// ENOMEM): the same request may well succeed a moment later.
int plat_errno_scarce(void);

struct file_scope {  // closes f when the block ends (nothing once f was handed on and cleared)
    plat_file* f;
    explicit file_scope(plat_file* x) : f(x) {}
    ~file_scope() { plat_fclose(f); }
    file_scope(const file_scope&) = delete;
    file_scope& operator=(const file_scope&) = delete;
};

struct lock_scope {  // holds m until the block ends
    plat_mutex* m;
    explicit lock_scope(plat_mutex* x) : m(x) { plat_lock(m); }
    ~lock_scope() { plat_unlock(m); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;
};

#endif  // TOVLS_PLAT_H
