// plat_poll: the readiness poller of the loops: epoll with an eventfd for the wake on Linux
// and Android, or poll(2) over an array with a pipe for the wake where CMake chose it
// (TOVLS_POLLER=poll). Leans on the poller calls only; records no error.
#include "plat_poll.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#ifndef TOVLS_POLLER_POLL
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#ifndef TOVLS_POLLER_POLL

struct plat_poller {
    int ep;     // the epoll descriptor
    int wake;   // an eventfd, readable while a wake is pending
    struct epoll_event ev[256];
};

static unsigned ep_events(int want) {
    unsigned e = 0;
    if (want & PLAT_EV_READ) e |= EPOLLIN | EPOLLRDHUP;
    if (want & PLAT_EV_WRITE) e |= EPOLLOUT;
    return e;
}

plat_poller* plat_poller_new(void) {
    plat_poller* p = static_cast<plat_poller*>(malloc(sizeof(plat_poller)));
    if (!p) return nullptr;
    p->ep = epoll_create1(EPOLL_CLOEXEC);
    p->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.ptr = p;  // the poller itself stands for the wake
    if (p->ep < 0 || p->wake < 0 || epoll_ctl(p->ep, EPOLL_CTL_ADD, p->wake, &e) != 0) {
        if (p->ep >= 0) close(p->ep);
        if (p->wake >= 0) close(p->wake);
        free(p);
        return nullptr;
    }
    return p;
}

void plat_poller_free(plat_poller* p) {
    if (!p) return;
    close(p->ep);
    close(p->wake);
    free(p);
}

static int ep_ctl(plat_poller* p, int op, sock_t s, int want, void* tag) {
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = ep_events(want);
    e.data.ptr = tag;
    return epoll_ctl(p->ep, op, s, &e) == 0 ? 0 : -1;
}

int plat_poller_add(plat_poller* p, sock_t s, int want, void* tag) {
    return ep_ctl(p, EPOLL_CTL_ADD, s, want, tag);
}

int plat_poller_mod(plat_poller* p, sock_t s, int want, void* tag) {
    return ep_ctl(p, EPOLL_CTL_MOD, s, want, tag);
}

void plat_poller_del(plat_poller* p, sock_t s) {
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    epoll_ctl(p->ep, EPOLL_CTL_DEL, s, &e);
}

int plat_poller_wait(plat_poller* p, plat_event* ev, int max, int timeout_ms) {
    int cap = max < 256 ? max : 256;
    int k = epoll_wait(p->ep, p->ev, cap, timeout_ms);
    if (k < 0) return errno == EINTR ? 0 : -1;
    int n = 0;
    for (int i = 0; i < k; ++i) {
        if (p->ev[i].data.ptr == p) {
            unsigned long long v;
            while (read(p->wake, &v, sizeof v) > 0) {}
            continue;
        }
        unsigned e = p->ev[i].events;
        int r = 0;
        if (e & (EPOLLIN | EPOLLRDHUP)) r |= PLAT_EV_READ;
        if (e & EPOLLOUT) r |= PLAT_EV_WRITE;
        if (e & (EPOLLERR | EPOLLHUP)) r |= PLAT_EV_READ | PLAT_EV_WRITE;
        ev[n].tag = p->ev[i].data.ptr;
        ev[n].ready = r;
        ++n;
    }
    return n;
}

void plat_poller_wake(plat_poller* p) {
    unsigned long long one = 1;
    ssize_t k;
    do {
        k = write(p->wake, &one, sizeof one);
    } while (k < 0 && errno == EINTR);
}

#else  // TOVLS_POLLER_POLL: poll(2) over an array, with an index from descriptor to slot

struct plat_poller {
    struct pollfd* fds;   // fds[0] is the read end of the wake pipe
    void** tags;          // the tag of each fds entry
    int n;
    int cap;
    int* slot;            // slot[fd]: the fds entry of descriptor fd, or -1
    int nslot;
    int turn;             // where the last scan for ready entries began
    int wake_w;           // the write end of the wake pipe
};

static int pl_events(int want) {
    int e = 0;
    if (want & PLAT_EV_READ) e |= POLLIN;
    if (want & PLAT_EV_WRITE) e |= POLLOUT;
    return e;
}

static int pl_find(const plat_poller* p, sock_t s) {
    return (s >= 0 && s < p->nslot) ? p->slot[s] : -1;
}

plat_poller* plat_poller_new(void) {
    plat_poller* p = static_cast<plat_poller*>(calloc(1, sizeof(plat_poller)));
    if (!p) return nullptr;
    int pipefd[2];
    p->cap = 64;
    p->fds = static_cast<struct pollfd*>(malloc(sizeof(struct pollfd) * (size_t)p->cap));
    p->tags = static_cast<void**>(malloc(sizeof(void*) * (size_t)p->cap));
    if (!p->fds || !p->tags || pipe(pipefd) != 0) {
        free(p->fds);
        free(p->tags);
        free(p);
        return nullptr;
    }
    for (int fd : pipefd) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    p->fds[0].fd = pipefd[0];
    p->fds[0].events = POLLIN;
    p->tags[0] = nullptr;
    p->n = 1;
    p->wake_w = pipefd[1];
    return p;
}

void plat_poller_free(plat_poller* p) {
    if (!p) return;
    close(p->fds[0].fd);
    close(p->wake_w);
    free(p->fds);
    free(p->tags);
    free(p->slot);
    free(p);
}

// Room for one more entry and an index reaching descriptor s; false when memory is short.
static bool pl_room(plat_poller* p, sock_t s) {
    if (p->n == p->cap) {
        int cap = p->cap * 2;
        struct pollfd* f =
            static_cast<struct pollfd*>(realloc(p->fds, sizeof(struct pollfd) * (size_t)cap));
        if (!f) return false;
        p->fds = f;
        void** t = static_cast<void**>(realloc(p->tags, sizeof(void*) * (size_t)cap));
        if (!t) return false;
        p->tags = t;
        p->cap = cap;
    }
    if (s >= p->nslot) {
        int ns = p->nslot ? p->nslot : 64;
        while (ns <= s) ns *= 2;
        int* x = static_cast<int*>(realloc(p->slot, sizeof(int) * (size_t)ns));
        if (!x) return false;
        for (int i = p->nslot; i < ns; ++i) x[i] = -1;
        p->slot = x;
        p->nslot = ns;
    }
    return true;
}

int plat_poller_add(plat_poller* p, sock_t s, int want, void* tag) {
    if (s < 0 || pl_find(p, s) >= 0 || !pl_room(p, s)) return -1;
    p->fds[p->n].fd = s;
    p->fds[p->n].events = (short)pl_events(want);
    p->fds[p->n].revents = 0;
    p->tags[p->n] = tag;
    p->slot[s] = p->n;
    ++p->n;
    return 0;
}

int plat_poller_mod(plat_poller* p, sock_t s, int want, void* tag) {
    int i = pl_find(p, s);
    if (i < 0) return -1;
    p->fds[i].events = (short)pl_events(want);
    p->tags[i] = tag;
    return 0;
}

void plat_poller_del(plat_poller* p, sock_t s) {
    int i = pl_find(p, s);
    if (i < 0) return;
    p->slot[s] = -1;
    --p->n;
    if (i == p->n) return;
    p->fds[i] = p->fds[p->n];  // the last entry takes the place
    p->tags[i] = p->tags[p->n];
    p->slot[p->fds[i].fd] = i;
}

int plat_poller_wait(plat_poller* p, plat_event* ev, int max, int timeout_ms) {
    int k = poll(p->fds, (nfds_t)p->n, timeout_ms);
    if (k < 0) return errno == EINTR ? 0 : -1;
    if (p->fds[0].revents) {
        char b[64];
        while (read(p->fds[0].fd, b, sizeof b) > 0) {}
    }
    // The scan starts one entry further each time, so with more ready sockets than max the
    // same ones are not always first.
    int m = p->n - 1;
    int n = 0;
    p->turn = m > 0 ? (p->turn + 1) % m : 0;
    for (int j = 0; j < m && n < max; ++j) {
        int i = 1 + (p->turn + j) % m;
        short e = p->fds[i].revents;
        if (!e) continue;
        int r = 0;
        if (e & POLLIN) r |= PLAT_EV_READ;
        if (e & POLLOUT) r |= PLAT_EV_WRITE;
        if (e & (POLLERR | POLLHUP | POLLNVAL)) r |= PLAT_EV_READ | PLAT_EV_WRITE;
        ev[n].tag = p->tags[i];
        ev[n].ready = r;
        ++n;
    }
    return n;
}

void plat_poller_wake(plat_poller* p) {
    char one = 1;
    ssize_t k;
    do {
        k = write(p->wake_w, &one, 1);
    } while (k < 0 && errno == EINTR);
}

#endif
