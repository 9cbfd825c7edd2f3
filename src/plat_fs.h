// plat_fs: the thin operating-system layer for files and folders: status and identities,
// canonical paths, folder streams over a descriptor, open files shared by holders and read at
// an offset. It keeps no state and records no error: -1 or NULL only, with errno read by the
// caller right after a failure.
#ifndef TOVLS_PLAT_FS_H
#define TOVLS_PLAT_FS_H

#include <cerrno>
#include <cstddef>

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
// The status of the entry `name` of the open folder d, links followed (st->is_link tells whether
// the entry itself is one), without walking the folder's own path, and the identity of what it
// names (as plat_fident gives an open file's); 0, or -1 with both cleared.
int plat_dir_stat_ident(plat_dir* d, const char* name, plat_stat_t* st, plat_ident* id);
void plat_closedir(plat_dir* d);           // NULL ignored
void plat_close_fd(int fd);                // a negative fd ignored
// A stream over the entries of the folder open as fd (which stays the caller's: the stream
// reads a duplicate); NULL with errno on failure.
plat_dir* plat_dir_of(int fd);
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

// For the opens of plat_open, over descriptors it holds:
// The status and identity of the open descriptor fd, from one examination; 0, or -1 with
// both cleared.
int plat_fd_stat(int fd, plat_stat_t* st, plat_ident* id);
// The canonical path the kernel names what fd refers to by (through /proc), into out; -1 when
// that name cannot be had, does not fit or tells of an object removed.
int plat_fd_canon(int fd, char* out, size_t outn);
// What fd (an O_PATH descriptor) refers to, opened again for reading (O_RDONLY | O_CLOEXEC
// and the open flags given) with no path looked up on the way; fd is closed. -1 on failure.
int plat_fd_reopen(int fd, int flags);
// A file record, one holder, over the open regular file fd with identity id as examined; NULL
// with fd closed when no memory is left.
plat_file* plat_file_adopt(int fd, const plat_ident* id);

struct file_scope {  // closes f when the block ends (nothing once f was handed on and cleared)
    plat_file* f;
    explicit file_scope(plat_file* x) : f(x) {}
    ~file_scope() { plat_fclose(f); }
    file_scope(const file_scope&) = delete;
    file_scope& operator=(const file_scope&) = delete;
};

// Keeps errno as it was when the block began: what a cleanup after a failure does must not
// hide why the failure happened.
struct errno_keep {
    int e;
    errno_keep() : e(errno) {}
    ~errno_keep() { errno = e; }
    errno_keep(const errno_keep&) = delete;
    errno_keep& operator=(const errno_keep&) = delete;
};

#endif  // TOVLS_PLAT_FS_H
