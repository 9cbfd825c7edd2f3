// plat_fs: the thin operating-system layer for files and folders: status and identities,
// canonical paths (the kernel's name for a descriptor, else the C library's), folder streams
// over a descriptor, file records shared by holders and read at an offset. Leans on the C
// library and the kernel only; keeps no state and records no error.
#include "plat_fs.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_errno_scarce(void) { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; }

struct plat_dir { DIR* d; };
struct plat_file {
    int fd;
    int refs;       // holders within one thread: plat_fclose closes it when the last lets go
    plat_ident id;
};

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

int plat_fd_canon(int fd, char* out, size_t outn) {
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

// Opens again, for reading, what the O_PATH descriptor fd refers to: the same object, with
// no path looked up on the way. Closes fd. -1 on failure.
int plat_fd_reopen(int fd, int flags) {
    char link[40];
    fd_link(fd, link);
    int rfd = open(link, O_RDONLY | O_CLOEXEC | flags);
    errno_keep keep;
    close(fd);
    return rfd;
}

int plat_canon_stat(const char* path, char* out, size_t outn, plat_stat_t* st) {
    memset(st, 0, sizeof *st);
    if (!path || !out || outn == 0) return -1;
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;  // nothing there, a component not a folder, no search right, a loop
    struct stat s;
    int rc = fstat(fd, &s) == 0 ? plat_fd_canon(fd, out, outn) : -1;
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

void plat_close_fd(int fd) {
    if (fd >= 0) close(fd);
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

int plat_fd_stat(int fd, plat_stat_t* st, plat_ident* id) {
    memset(st, 0, sizeof *st);
    memset(id, 0, sizeof *id);
    struct stat s;
    if (fstat(fd, &s) != 0) return -1;
    fill_stat(s, st);
    ident_of(s, id);
    return 0;
}

plat_file* plat_file_adopt(int fd, const plat_ident* id) {
    plat_file* f = static_cast<plat_file*>(malloc(sizeof(plat_file)));
    if (!f) {
        close(fd);
        return nullptr;
    }
    f->fd = fd;
    f->refs = 1;
    f->id = *id;
    return f;
}
