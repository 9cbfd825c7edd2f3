// plat: the thin operating-system layer: threads with 1 MiB stacks, per-thread slots, recursive
// mutexes, clocks, file status, canonical paths, folder streams, the opens that keep to what
// resolution found and positioned reads. Leans on the C library and the kernel only; keeps no
// state but which way the open below a folder goes, and records no error.
#include "plat.h"
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_mutex), "plat_mutex too small");
static_assert(alignof(pthread_mutex_t) <= alignof(plat_mutex), "plat_mutex misaligned");
static_assert(sizeof(pthread_t) <= sizeof(plat_thread), "plat_thread too small");
static_assert(sizeof(pthread_once_t) == sizeof(plat_once_t), "plat_once_t is a pthread_once_t");
static_assert(sizeof(pthread_key_t) <= sizeof(plat_tls), "plat_tls too small");

// Keeps errno as it was when the block began: what a cleanup after a failure does must not
// hide why the failure happened.
struct errno_keep {
    int e;
    errno_keep() : e(errno) {}
    ~errno_keep() { errno = e; }
    errno_keep(const errno_keep&) = delete;
    errno_keep& operator=(const errno_keep&) = delete;
};

int plat_errno_scarce(void) { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; }

static const size_t THREAD_STACK_BYTES = 1048576;

struct plat_dir { DIR* d; };
struct plat_file {
    int fd;
    int refs;       // holders within one thread: plat_fclose closes it when the last lets go
    plat_ident id;
};

static pthread_mutex_t* mx(plat_mutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->opaque); }

int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_t th;
    // The new thread starts with SIGPIPE blocked: a file handed to a socket whose peer is gone
    // then fails with EPIPE instead of raising the signal, whatever the process's disposition
    // (the kernel's file send has no flag to refuse it).
    sigset_t pipe_only, was;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &was);
    int rc = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    if (rc == 0) rc = pthread_create(&th, &attr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) return -1;
    *t = 0;
    memcpy(t, &th, sizeof th);
    return 0;
}

void plat_thread_join(plat_thread t) {
    pthread_t th;
    memcpy(&th, &t, sizeof th);
    pthread_join(th, nullptr);
}

static pthread_key_t key_of(plat_tls k) {
    pthread_key_t key;
    memcpy(&key, &k, sizeof key);
    return key;
}

int plat_tls_new(plat_tls* k, void (*release)(void*)) {
    pthread_key_t key;
    if (pthread_key_create(&key, release) != 0) return -1;
    *k = 0;
    memcpy(k, &key, sizeof key);
    return 0;
}

void plat_tls_delete(plat_tls k) { pthread_key_delete(key_of(k)); }
void* plat_tls_get(plat_tls k) { return pthread_getspecific(key_of(k)); }
int plat_tls_set(plat_tls k, void* value) {
    return pthread_setspecific(key_of(k), value) == 0 ? 0 : -1;
}

void plat_once(plat_once_t* once, void (*fn)(void)) {
    // The flag is a pthread_once_t; glibc and bionic both start it at 0.
    static_assert(PTHREAD_ONCE_INIT == 0, "PLAT_ONCE_INIT matches PTHREAD_ONCE_INIT");
    pthread_once(reinterpret_cast<pthread_once_t*>(once), fn);
}

void plat_mutex_init(plat_mutex* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mx(m), &a);
    pthread_mutexattr_destroy(&a);
}

void plat_lock(plat_mutex* m) { pthread_mutex_lock(mx(m)); }
void plat_unlock(plat_mutex* m) { pthread_mutex_unlock(mx(m)); }
long long plat_wall_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec;
}

void plat_gmtime(long long t, struct tm* out) {
    time_t tt = (time_t)t;
    if (!gmtime_r(&tt, out)) memset(out, 0, sizeof *out);
}

long long plat_mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void ident_of(const struct stat& s, plat_ident* id) {
    id->size = (long long)s.st_size;
    id->mtime_s = (long long)s.st_mtim.tv_sec;
    id->mtime_ns = (long)s.st_mtim.tv_nsec;
    id->ctime_s = (long long)s.st_ctim.tv_sec;
    id->ctime_ns = (long)s.st_ctim.tv_nsec;
    id->dev = (unsigned long long)s.st_dev;
    id->ino = (unsigned long long)s.st_ino;
}

static void fill_stat(const struct stat& s, plat_stat_t* st) {
    st->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
    st->is_file = S_ISREG(s.st_mode) ? 1 : 0;
    st->size = (long long)s.st_size;
    st->mtime = (long long)s.st_mtime;
}

// The examination of name relative to the folder descriptor dfd (AT_FDCWD for a plain path):
// without following a final link first, then following it only when it is one (a plain
// object gives the same answer twice, so it is asked once).
static int stat_at(int dfd, const char* name, plat_stat_t* st, int follow) {
    memset(st, 0, sizeof *st);
    struct stat s;
    if (!name || fstatat(dfd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    st->is_link = S_ISLNK(s.st_mode) ? 1 : 0;
    if (follow && st->is_link && fstatat(dfd, name, &s, 0) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

int plat_stat(const char* path, plat_stat_t* st, int follow) {
    return stat_at(AT_FDCWD, path, st, follow);
}

char* plat_realpath(const char* path) {
    if (!path) return nullptr;
    return realpath(path, nullptr);  // heap block from the C library, released with free()
}

// The kernel names what a descriptor refers to through /proc/self/fd: the same canonical path
// realpath builds from one readlink per component, at the price of one open, one fstat and
// one readlink whatever the depth. O_PATH opens nothing for reading: a pipe does not block,
// a device's open routine never runs. Where that name cannot be trusted (no /proc, an object
// removed meanwhile, one outside this process's root) the C library's realpath answers.
// "/proc/self/fd/N" for the descriptor fd, into link (at least 40 bytes).
static void fd_link(int fd, char* link) {
    snprintf(link, 40, "/proc/self/fd/%d", fd);
}

static int canon_by_fd(int fd, char* out, size_t outn) {
    char link[40];
    fd_link(fd, link);
    ssize_t k = readlink(link, out, outn);
    if (k <= 0 || (size_t)k >= outn || out[0] != '/') return -1;
    out[k] = 0;
    static const char DELETED[] = " (deleted)";
    size_t dn = sizeof DELETED - 1;
    if ((size_t)k > dn && memcmp(out + k - dn, DELETED, dn) == 0) return -1;  // gone, or so named
    return 0;
}

int plat_canon_stat(const char* path, char* out, size_t outn, plat_stat_t* st) {
    memset(st, 0, sizeof *st);
    if (!path || !out || outn == 0) return -1;
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;  // nothing there, a component not a folder, no search right, a loop
    struct stat s;
    int rc = fstat(fd, &s) == 0 ? canon_by_fd(fd, out, outn) : -1;
    close(fd);
    if (rc != 0) {
        char* canon = realpath(path, nullptr);
        if (!canon) return -1;
        size_t n = strlen(canon);
        bool fits = n < outn;
        if (fits) memcpy(out, canon, n + 1);
        free(canon);
        if (!fits || stat(out, &s) != 0) return -1;
    }
    fill_stat(s, st);
    return 0;
}

const char* plat_readdir_kind(plat_dir* d, int* kind) {
    *kind = PLAT_KIND_UNKNOWN;
    if (!d) return nullptr;
    for (;;) {
        struct dirent* e = readdir(d->d);
        if (!e) return nullptr;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
#ifdef DT_DIR
        switch (e->d_type) {
        case DT_DIR: *kind = PLAT_KIND_DIR; break;
        case DT_REG: *kind = PLAT_KIND_FILE; break;
        case DT_LNK: *kind = PLAT_KIND_LINK; break;
        case DT_UNKNOWN: *kind = PLAT_KIND_UNKNOWN; break;
        default: *kind = PLAT_KIND_OTHER; break;
        }
#endif
        return n;
    }
}

int plat_dir_ident(plat_dir* d, plat_ident* id) {
    memset(id, 0, sizeof *id);
    struct stat st;
    if (!d || fstat(dirfd(d->d), &st) != 0) return -1;
    ident_of(st, id);
    return 0;
}

int plat_dir_stat(plat_dir* d, const char* name, plat_stat_t* st, int follow) {
    int dfd = d ? dirfd(d->d) : -1;
    if (dfd < 0) {
        memset(st, 0, sizeof *st);
        return -1;
    }
    return stat_at(dfd, name, st, follow);
}

int plat_dir_stat_ident(plat_dir* d, const char* name, plat_stat_t* st, plat_ident* id) {
    memset(st, 0, sizeof *st);
    memset(id, 0, sizeof *id);
    int dfd = d ? dirfd(d->d) : -1;
    struct stat s;
    if (dfd < 0 || !name || fstatat(dfd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    st->is_link = S_ISLNK(s.st_mode) ? 1 : 0;
    if (st->is_link && fstatat(dfd, name, &s, 0) != 0) {
        st->is_link = 0;
        return -1;
    }
    fill_stat(s, st);
    ident_of(s, id);
    return 0;
}

void plat_closedir(plat_dir* d) {
    if (!d) return;
    closedir(d->d);
    free(d);
}

// A file record over fd when fd is an open regular file, which the record then owns; NULL
// (fd closed) otherwise, also for a negative fd.
static plat_file* file_of_fd(int fd) {
    if (fd < 0) return nullptr;
    struct stat s;
    plat_file* f = nullptr;
    if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode))
        f = static_cast<plat_file*>(malloc(sizeof(plat_file)));
    if (!f) {
        close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->refs = 1;
    ident_of(s, &f->id);
    return f;
}

// The folder that holds the last component of the canonical path, reached from "/" one
// component at a time without following a link; -1 when a component is missing, is not a
// folder or has become a link. *leaf points at the last component inside path.
static int open_parent_nofollow(const char* path, const char** leaf) {
    if (!path || path[0] != '/') return -1;
    int dfd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char part[NAME_MAX + 1];
    for (const char* p = path + 1; dfd >= 0;) {
        const char* slash = strchr(p, '/');
        if (!slash) {
            *leaf = p;
            return dfd;
        }
        size_t n = (size_t)(slash - p);
        int next = -1;
        if (n > 0 && n <= NAME_MAX) {
            memcpy(part, p, n);
            part[n] = 0;
            next = openat(dfd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(dfd);
        dfd = next;
        p = slash + 1;
    }
    return -1;
}

// The object at the canonical path `path` as an O_PATH descriptor, shown to be reached through
// no link by the kernel's own name for it, which must be path itself: one open and one
// readlink instead of an open and a close per component. -1 when open refuses (what the walk
// below would meet too), -2 when the name cannot be had or differs: the walk then decides.
static int open_canonical_fast(const char* path, int flags) {
    if (!path || path[0] != '/') return -1;
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    char name[PATH_MAX];
    if (canon_by_fd(fd, name, sizeof name) != 0 || strcmp(name, path) != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

// Opens again, for reading, what the O_PATH descriptor fd refers to: the same object, with
// no path looked up on the way. Closes fd. -1 on failure.
static int reopen_for_reading(int fd, int flags) {
    char link[40];
    fd_link(fd, link);
    int rfd = open(link, O_RDONLY | O_CLOEXEC | flags);
    errno_keep keep;
    close(fd);
    return rfd;
}

// A folder stream over the open folder descriptor fd, which it then owns; NULL (fd closed) on
// failure, also for a negative fd.
static plat_dir* dir_of_fd(int fd) {
    if (fd < 0) return nullptr;
    plat_dir* pd = static_cast<plat_dir*>(malloc(sizeof(plat_dir)));
    DIR* d = pd ? fdopendir(fd) : nullptr;
    if (!d) {
        errno_keep keep;
        free(pd);
        close(fd);
        return nullptr;
    }
    pd->d = d;
    return pd;
}


plat_file* plat_fopen_canonical(const char* path) {
    int fd = -1;
    struct stat s;
    int fast = open_canonical_fast(path, 0);
    if (fast == -1) return nullptr;
    if (fast >= 0) {
        // Examined before it is opened for reading: a pipe or a device is never opened.
        if (fstat(fast, &s) != 0 || !S_ISREG(s.st_mode)) {
            close(fast);
            return nullptr;
        }
        fd = reopen_for_reading(fast, O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return nullptr;
    } else {
        const char* leaf = nullptr;
        int dfd = open_parent_nofollow(path, &leaf);
        if (dfd < 0) return nullptr;
        if (*leaf)
            fd = openat(dfd, leaf, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        errno_keep keep;
        close(dfd);
    }
    return file_of_fd(fd);
}

// ---------------------------------------------------------------------------------------
// Opens below a folder's descriptor

int plat_open_dirfd(const char* path) {
    int fast = open_canonical_fast(path, O_DIRECTORY);
    if (fast >= 0 || fast == -1) return fast;
    const char* leaf = nullptr;
    int dfd = open_parent_nofollow(path, &leaf);
    if (dfd < 0) return -1;
    int fd = openat(dfd, *leaf ? leaf : ".", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    errno_keep keep;
    close(dfd);
    return fd;
}

void plat_close_fd(int fd) {
    if (fd >= 0) close(fd);
}

// Which way an open below a folder goes (plat_set_open_mode), and whether the one-call open
// was refused once by the kernel or a filter in front of it: the walk from then on.
static std::atomic<int> open_mode{PLAT_OPEN_AUTO};
static std::atomic<int> no_openat2{0};

void plat_set_open_mode(int mode) {
    open_mode.store(mode >= PLAT_OPEN_AUTO && mode <= PLAT_OPEN_PROOF ? mode : PLAT_OPEN_AUTO);
}

#define BENEATH_FLAGS (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)

// What an open below the folder came to, from the descriptor fd it gave (taken over): a
// regular file or a folder kept in *out, or a special file refused after its examination.
static int beneath_result(int fd, plat_found* out) {
    struct stat s;
    if (fstat(fd, &s) != 0) {
        errno_keep keep;
        close(fd);
        return -1;
    }
    if (S_ISDIR(s.st_mode)) {
        out->dir = fd;
        ident_of(s, &out->dir_id);
        return PLAT_BENEATH_DIR;
    }
    if (!S_ISREG(s.st_mode)) {  // a pipe, a device, a socket: nothing this server sends
        close(fd);
        errno = ENOENT;
        return -1;
    }
    plat_file* r = static_cast<plat_file*>(malloc(sizeof(plat_file)));
    if (!r) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    r->fd = fd;
    r->refs = 1;
    ident_of(s, &r->id);
    out->file = r;
    return PLAT_BENEATH_FILE;
}

// A link, or a component that is no folder, met on the way: what a link's target is, only
// the caller's proof by canonical path can say.
static bool link_on_the_way(int e) { return e == ELOOP || e == ENOTDIR || e == EXDEV; }

// The walk: one openat per component from the folder, none of them following a link.
// Empty components ("a//b") stand for the folder they are in, as a path lookup takes them.
static int open_walk(int dirfd, const char* rel, plat_found* out) {
    int dfd = dirfd;  // not ours to close while it is dirfd
    char part[NAME_MAX + 1];
    const char* p = rel;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        int next;
        if (n > NAME_MAX) {
            next = -1;
            errno = ENAMETOOLONG;
        } else if (n == 0 && slash) {
            p = slash + 1;
            continue;
        } else {
            memcpy(part, p, n);
            part[n] = 0;
            const char* name = n ? part : ".";
            next = slash ? openat(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : openat(dfd, name, BENEATH_FLAGS | O_NOFOLLOW);
        }
        if (dfd != dirfd) {
            errno_keep keep;
            close(dfd);
        }
        if (next < 0) return link_on_the_way(errno) ? PLAT_BENEATH_LINK : -1;
        if (!slash) return beneath_result(next, out);
        dfd = next;
        p = slash + 1;
    }
}

#if defined(__linux__) && !defined(__ANDROID__) && !defined(TOVLS_NO_OPENAT2) && \
    __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif
#define HAVE_OPENAT2 1

// The kernel's confined open: nothing above the folder, no link anywhere on the way. -2 when
// the kernel (or a filter in front of it) does not offer it.
static int open_beneath_once(int dirfd, const char* rel) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = BENEATH_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = syscall(SYS_openat2, dirfd, *rel ? rel : ".", &how, sizeof how);
        if (fd >= 0) return (int)fd;
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) return -2;
        return -1;
    }
}
#endif

int plat_has_openat2(void) {
#ifdef HAVE_OPENAT2
    int fd = open_beneath_once(AT_FDCWD, ".");
    if (fd >= 0) close(fd);
    return fd >= 0 || (fd == -1 && errno != ENOSYS);
#else
    return 0;
#endif
}

static int open_beneath_as(int dirfd, const char* rel, plat_found* out, int mode) {
    out->file = nullptr;
    out->dir = -1;
    memset(&out->dir_id, 0, sizeof out->dir_id);
    if (dirfd < 0 || !rel) {
        errno = EBADF;
        return -1;
    }
    if (mode == PLAT_OPEN_PROOF) return PLAT_BENEATH_LINK;
#ifdef HAVE_OPENAT2
    if (mode == PLAT_OPEN_OPENAT2 || (mode == PLAT_OPEN_AUTO && !no_openat2.load())) {
        int fd = open_beneath_once(dirfd, rel);
        if (fd >= 0) return beneath_result(fd, out);
        if (fd == -1) return link_on_the_way(errno) ? PLAT_BENEATH_LINK : -1;
        if (mode == PLAT_OPEN_OPENAT2) {
            errno = ENOSYS;
            return -1;
        }
        no_openat2.store(1);  // refused as a call: the walk from now on
    }
#endif
    return open_walk(dirfd, rel, out);
}

int plat_open_beneath(int dirfd, const char* rel, plat_found* out) {
    return open_beneath_as(dirfd, rel, out, open_mode.load());
}

int plat_open_proven(int dirfd, const char* rel, plat_found* out) {
    int mode = open_mode.load();
    return open_beneath_as(dirfd, rel, out, mode == PLAT_OPEN_PROOF ? PLAT_OPEN_AUTO : mode);
}

plat_dir* plat_dir_of(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    return dir_of_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));  // fdopendir takes the duplicate over
}

int plat_ident_at(int dirfd, const char* rel, plat_ident* id) {
    struct stat s;
    if (fstatat(dirfd, rel, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(s.st_mode)) return 1;
    ident_of(s, id);
    return 0;
}

int plat_ident_same(const plat_ident* a, const plat_ident* b) {
    return a->size == b->size && a->mtime_s == b->mtime_s && a->mtime_ns == b->mtime_ns &&
           a->ctime_s == b->ctime_s && a->ctime_ns == b->ctime_ns && a->dev == b->dev &&
           a->ino == b->ino;
}

int plat_fd_ident(int fd, plat_ident* id) {
    memset(id, 0, sizeof *id);
    struct stat s;
    if (fd < 0 || fstat(fd, &s) != 0) return -1;
    ident_of(s, id);
    return 0;
}

int plat_dir_ident_at(const char* path, plat_ident* id) {
    memset(id, 0, sizeof *id);
    struct stat s;
    if (!path || stat(path, &s) != 0 || !S_ISDIR(s.st_mode)) return -1;
    ident_of(s, id);
    return 0;
}

long long plat_fread_at(plat_file* f, long long off, void* buf, size_t n) {
    if (!f || off < 0) return -1;
    for (;;) {
        ssize_t k = pread(f->fd, buf, n, (off_t)off);
        if (k >= 0) return (long long)k;
        if (errno != EINTR) return -1;
    }
}

int plat_file_fd(const plat_file* f) { return f ? f->fd : -1; }

int plat_fident(const plat_file* f, plat_ident* id) {
    memset(id, 0, sizeof *id);
    if (!f) return -1;
    *id = f->id;  // examined as it was found: the open file is that very inode
    return 0;
}

plat_file* plat_file_share(plat_file* f) {
    if (f) f->refs += 1;
    return f;
}

void plat_fclose(plat_file* f) {
    if (!f || --f->refs > 0) return;
    close(f->fd);
    free(f);
}

int plat_path_under(const char* path, const char* root) {
    if (!path || !root) return 0;
    size_t n = strlen(root);
    if (n == 0) return 0;
    if (strncmp(path, root, n) != 0) return 0;
    if (path[n] == 0 || path[n] == '/') return 1;
    return (n == 1 && root[0] == '/') ? 1 : 0;
}
