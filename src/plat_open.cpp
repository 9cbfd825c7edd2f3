// plat_open: the opens that keep to what resolution found: by canonical path through no link
// (one open and the kernel's name for it, else a walk from "/"), and below a folder's
// descriptor (openat2 confined to it, or a walk of one openat per component; never openat2 on
// Android). Leans on plat_fs for examining and keeping what is opened; keeps which way the
// open below a folder goes.
#include "plat_open.h"
#include <atomic>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
    if (plat_fd_canon(fd, name, sizeof name) != 0 || strcmp(name, path) != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

// A file record over fd when fd is an open regular file, which the record then owns; NULL
// (fd closed) otherwise, also for a negative fd.
static plat_file* file_of_fd(int fd) {
    if (fd < 0) return nullptr;
    plat_stat_t st;
    plat_ident id;
    if (plat_fd_stat(fd, &st, &id) != 0 || !st.is_file) {
        close(fd);
        return nullptr;
    }
    return plat_file_adopt(fd, &id);
}

plat_file* plat_fopen_canonical(const char* path) {
    int fd = -1;
    plat_stat_t st;
    plat_ident id;
    int fast = open_canonical_fast(path, 0);
    if (fast == -1) return nullptr;
    if (fast >= 0) {
        // Examined before it is opened for reading: a pipe or a device is never opened.
        if (plat_fd_stat(fast, &st, &id) != 0 || !st.is_file) {
            close(fast);
            return nullptr;
        }
        fd = plat_fd_reopen(fast, O_NOCTTY | O_NONBLOCK);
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
    plat_stat_t st;
    plat_ident id;
    if (plat_fd_stat(fd, &st, &id) != 0) {
        errno_keep keep;
        close(fd);
        return -1;
    }
    if (st.is_dir) {
        out->dir = fd;
        out->dir_id = id;
        return PLAT_BENEATH_DIR;
    }
    if (!st.is_file) {  // a pipe, a device, a socket: nothing this server sends
        close(fd);
        errno = ENOENT;
        return -1;
    }
    plat_file* r = plat_file_adopt(fd, &id);  // fd closed when it fails
    if (!r) {
        errno = ENOMEM;
        return -1;
    }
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
