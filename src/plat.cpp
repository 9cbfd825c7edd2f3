// plat: the thin operating-system layer for threads with 1 MiB stacks, per-thread slots,
// once-flags, recursive mutexes and clocks. Leans on the C library and the kernel only; keeps
// no state and records no error.
#include "plat.h"
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <time.h>

static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_mutex), "plat_mutex too small");
static_assert(alignof(pthread_mutex_t) <= alignof(plat_mutex), "plat_mutex misaligned");
static_assert(sizeof(pthread_t) <= sizeof(plat_thread), "plat_thread too small");
static_assert(sizeof(pthread_once_t) == sizeof(plat_once_t), "plat_once_t is a pthread_once_t");
static_assert(sizeof(pthread_key_t) <= sizeof(plat_tls), "plat_tls too small");

static const size_t THREAD_STACK_BYTES = 1048576;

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

static_assert(sizeof(pthread_cond_t) <= sizeof(plat_cond), "plat_cond too small");
static_assert(alignof(pthread_cond_t) <= alignof(plat_cond), "plat_cond misaligned");
static pthread_cond_t* cv(plat_cond* c) { return reinterpret_cast<pthread_cond_t*>(c->opaque); }

void plat_cond_init(plat_cond* c) { pthread_cond_init(cv(c), nullptr); }
void plat_cond_wait(plat_cond* c, plat_mutex* m) { pthread_cond_wait(cv(c), mx(m)); }
void plat_cond_signal(plat_cond* c) { pthread_cond_signal(cv(c)); }
void plat_cond_broadcast(plat_cond* c) { pthread_cond_broadcast(cv(c)); }
long long plat_wall_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec;
}

long long plat_mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
