// plat: the thin operating-system layer for threads, per-thread slots, once-flags, locks and
// clocks (files and folders are plat_fs's, the opens that keep below a folder plat_open's). It
// keeps no state and records no error: -1 or NULL only.
#ifndef TOVLS_PLAT_H
#define TOVLS_PLAT_H

#include <cstddef>

typedef unsigned long plat_thread;        // 0 stands for no thread
struct plat_mutex { alignas(16) unsigned char opaque[64]; };  // a recursive mutex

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

// A condition a thread sleeps on under a mutex it holds once (no timer: it wakes only when
// signalled, or spuriously, so the caller checks its condition again).
struct plat_cond { alignas(16) unsigned char opaque[64]; };
void plat_cond_init(plat_cond* c);
void plat_cond_wait(plat_cond* c, plat_mutex* m);
void plat_cond_signal(plat_cond* c);      // wakes one waiter
void plat_cond_broadcast(plat_cond* c);   // wakes every waiter

long long plat_wall_s(void);              // seconds since 1970 UTC
long long plat_mono_ms(void);             // milliseconds on a clock that never steps back

struct lock_scope {  // holds m until the block ends
    plat_mutex* m;
    explicit lock_scope(plat_mutex* x) : m(x) { plat_lock(m); }
    ~lock_scope() { plat_unlock(m); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;
};

#endif  // TOVLS_PLAT_H
