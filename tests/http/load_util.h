// load_util: what the load, fault and concurrency tests share: counts set by the environment,
// the process's descriptors and threads, a keep-alive client that keeps bytes read past one
// response, distinct file contents and a free port that stays the same across restarts.
#ifndef TOVLS_LOAD_UTIL_H
#define TOVLS_LOAD_UTIL_H
#include "http_util.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOAD_SANITIZED 1
#endif
#endif
#ifndef LOAD_SANITIZED
#define LOAD_SANITIZED 0
#endif

// A positive count from the environment, else dflt.
inline long env_count(const char* name, long dflt) {
    const char* v = getenv(name);
    long n = v && *v ? atol(v) : 0;
    return n > 0 ? n : dflt;
}

// True under user-mode emulation of another architecture, where everything runs slower.
inline bool load_emulated() {
    const char* v = getenv("TOVLS_EMULATED");
    return v && *v == '1';
}

// Entries of a /proc/self folder: "/proc/self/fd" (descriptors) or "/proc/self/task" (threads).
inline int proc_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The process's descriptors and threads, counted before a start and compared after the stop.
// One thread is started and joined first: a sanitizer's runtime starts a thread of its own
// with the first thread of the process, and that one stays.
struct resource_mark {
    int fds = 0;
    int tasks = 0;
    resource_mark() {
        std::thread([] {}).join();
        fds = proc_entries("/proc/self/fd");
        tasks = proc_entries("/proc/self/task");
    }
    void expect_back(const char* when) const {
        // Under qemu-user /proc/self/task lists the emulator's own threads too, which come and
        // go on their own: there only descriptors are compared.
        const bool count_tasks = !load_emulated();
        // A joined thread can stay listed a moment longer: wait, boundedly, for it to leave.
        for (int i = 0; i < 200; ++i) {
            if (fds == proc_entries("/proc/self/fd") &&
                (!count_tasks || tasks == proc_entries("/proc/self/task")))
                break;
            usleep(10000);
        }
        EXPECT_EQ(fds, proc_entries("/proc/self/fd")) << when;
        if (count_tasks) {
            EXPECT_EQ(tasks, proc_entries("/proc/self/task")) << when;
        }
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A connection with a small receive buffer (rcvbuf bytes, set before the connect), so little of
// a download is in flight at once and one that is not read stalls at once; -1 on failure.
inline int narrow_connect(int port, int timeout_ms = 10000, int rcvbuf = 32768) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A keep-alive connection that keeps bytes read past one response for the next.
struct load_client {
    int fd = -1;
    std::string pending;
    int answered = 0;
    load_client() = default;
    ~load_client() { drop(); }
    load_client(const load_client&) = delete;
    load_client& operator=(const load_client&) = delete;
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
        pending.clear();
        answered = 0;
    }
    // Connects when there is no connection, and anew before the server's own limit of 1000
    // requests on one connection.
    bool ensure(int port, int timeout_ms = 20000) {
        if (answered >= CONN_MAX_REQUESTS - 100) drop();
        if (fd < 0) fd = tcp_connect(port, timeout_ms);
        return fd >= 0;
    }
    // One response. False when the connection ended or timed out first; r then holds what
    // arrived (a head, and the part of the body that came).
    bool read(http_resp* r, bool head_only) {
        r->head.clear();
        r->body.clear();
        r->status = 0;
        char tmp[65536];
        size_t end;
        for (int i = 0; (end = pending.find("\r\n\r\n")) == std::string::npos; ++i) {
            ssize_t k = i < 100000 ? recv(fd, tmp, sizeof tmp, 0) : -1;
            if (k <= 0) return false;
            pending.append(tmp, (size_t)k);
        }
        r->head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        r->status = atoi(r->head.c_str() + 9);
        size_t want = head_only ? 0 : (size_t)atoll(r->header("Content-Length").c_str());
        for (int i = 0; pending.size() < want; ++i) {
            ssize_t k = i < 1000000 ? recv(fd, tmp, sizeof tmp, 0) : -1;
            if (k <= 0) {
                r->body.swap(pending);
                return false;
            }
            pending.append(tmp, (size_t)k);
        }
        r->body = pending.substr(0, want);
        pending.erase(0, want);
        ++answered;
        return true;
    }
};

// n bytes from a seeded generator: files made with different seeds differ at every offset
// that matters, so a byte of the wrong file shows.
inline std::string seeded_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 g(seed);
    for (size_t i = 0; i < n; i += 4) {
        unsigned v = g();
        for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = (char)((v >> (8 * k)) & 0xFF);
    }
    return s;
}

// A port on 127.0.0.1 that was free a moment ago, for a server that restarts on one port.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 &&
        getsockname(fd, (sockaddr*)&a, &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

#endif
