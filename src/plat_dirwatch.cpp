// plat_dirwatch: inotify(7) where the system is Linux (bionic included: Android's FUSE storage
// may report nothing, which the host's poll covers); elsewhere there are no notices.
#include "plat_dirwatch.h"
#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>

#define READS_MAX 16  // per call: a flood of notices cannot hold the caller

int plat_dirwatch_open(void) { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

void plat_dirwatch_close(int fd) {
    if (fd >= 0) close(fd);
}

int plat_dirwatch_add(int fd, const char* path) {
    const unsigned mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return inotify_add_watch(fd, path, mask);
}

void plat_dirwatch_remove(int fd, int wd) { inotify_rm_watch(fd, wd); }

int plat_dirwatch_read(int fd, int* wds, int* grew, int max, int* lost) {
    // Aligned as the records it receives are (inotify(7)).
    alignas(struct inotify_event) char buf[4096];
    int n = 0;
    *lost = 0;
    for (int r = 0; r < READS_MAX; ++r) {
        ssize_t k = read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= k;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += (ssize_t)sizeof(inotify_event) + (ssize_t)e->len;
            if (e->mask & IN_Q_OVERFLOW) *lost = 1;
            if (e->wd < 0) continue;
            int folder = (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) ? 1 : 0;
            int i = 0;
            while (i < n && wds[i] != e->wd) ++i;
            if (i < n) {
                grew[i] |= folder;
            } else if (n < max) {
                wds[n] = e->wd;
                grew[n++] = folder;
            } else {
                *lost = 1;
            }
        }
    }
    return n;
}
#else
int plat_dirwatch_open(void) { return -1; }
void plat_dirwatch_close(int) {}
int plat_dirwatch_add(int, const char*) { return -1; }
void plat_dirwatch_remove(int, int) {}
int plat_dirwatch_read(int, int*, int*, int, int* lost) {
    *lost = 0;
    return 0;
}
#endif
