// plat_poll: the readiness poller the loops wait in, over many sockets at once, and its wake
// from any thread. Signals never show. Records no error.
#ifndef TOVLS_PLAT_POLL_H
#define TOVLS_PLAT_POLL_H

#include "plat_net.h"

// A readiness poller over many sockets (epoll on Linux and Android, poll(2) where CMake chose
// it with TOVLS_POLLER=poll). Level-triggered: a socket is reported while it stays ready.
#define PLAT_EV_READ 1
#define PLAT_EV_WRITE 2
struct plat_poller;
struct plat_event {
    void* tag;   // what the socket was added with
    int ready;   // PLAT_EV_READ and/or PLAT_EV_WRITE; an error or hang-up sets both
};
plat_poller* plat_poller_new(void);                   // NULL on failure
void plat_poller_free(plat_poller* p);                // NULL ignored; sockets are not closed
int plat_poller_add(plat_poller* p, sock_t s, int want, void* tag);  // 0, or -1
int plat_poller_mod(plat_poller* p, sock_t s, int want, void* tag);  // 0, or -1
void plat_poller_del(plat_poller* p, sock_t s);      // before s is closed
// Waits up to timeout_ms (0: none, -1: no limit) for ready sockets or a wake; the count of
// events written (0 for a time-out, a wake or a signal), or -1 when the wait itself failed.
int plat_poller_wait(plat_poller* p, plat_event* ev, int max, int timeout_ms);
void plat_poller_wake(plat_poller* p);                // from any thread: the wait returns

#endif  // TOVLS_PLAT_POLL_H
