// http_util: what the HTTP tests share: a server started on a free port for one test, the
// date-free form of a head, and a raw connection read to its close.
#ifndef TOVLS_HTTP_UTIL_H
#define TOVLS_HTTP_UTIL_H
#include "config.h"
#include "error.h"
#include "conn.h"
#include "dispatch.h"
#include "response.h"
#include "writer.h"
#include "server.h"
#include "roots.h"
#include "plat.h"
#include "plat_fs.h"
#include "plat_open.h"
#include "tovls.h"
#include "support.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cstdio>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

// Starts the server on 127.0.0.1 with a port the system picks; stops it when the test ends.
struct running_server {
    int port = 0;
    explicit running_server(int threads = 4) {
        tovls_config("bind_ip", "127.0.0.1");
        tovls_config("port", "0");
        tovls_config("threads", std::to_string(threads).c_str());
        int rc = tovls_start();
        EXPECT_EQ(0, rc) << tovls_last_error();
        port = tovls_port();
    }
    ~running_server() { tovls_stop(); }
    running_server(const running_server&) = delete;
    running_server& operator=(const running_server&) = delete;
};

// A file of size bytes that holds no data blocks: large downloads without the disk.
inline void sparse_file(const std::string& path, long long size) {
    write_file(path, "");
    ASSERT_EQ(0, truncate(path.c_str(), (off_t)size));
}

// Sets a test hook of the connection loops and puts restore back however the test ends.
struct hook_scope {
    void (*set)(int);
    int restore;
    hook_scope(void (*s)(int), int v, int r = 0) : set(s), restore(r) { set(v); }
    ~hook_scope() { set(restore); }
    hook_scope(const hook_scope&) = delete;
    hook_scope& operator=(const hook_scope&) = delete;
};

// Writes the whole answer to a blocking socket, as a loop would in turns; the last step.
inline answer_step write_whole(int fd, answer* a) {
    char* chunk = nullptr;
    answer_step st;
    long long moved = 0;
    do {
        st = answer_write(fd, a, &chunk, &moved);
    } while (st == ANSWER_AGAIN);
    free(chunk);
    return st;
}

// The entity tag a file answer carries, worked out from the file's status: its size, its
// modification time in nanoseconds and its inode, in hex, quoted.
inline std::string file_etag(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "(no file)";
    char b[80];
    unsigned long long ns = (unsigned long long)st.st_mtim.tv_sec * 1000000000ull +
                            (unsigned long long)st.st_mtim.tv_nsec;
    snprintf(b, sizeof b, "\"%llx-%llx-%llx\"", (unsigned long long)st.st_size, ns,
             (unsigned long long)st.st_ino);
    return b;
}

// How many times what occurs in text, counted from each match's next byte.
inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Every DATE value replaced by X, so whole heads compare byte for byte.
inline std::string undate(std::string text) {
    for (size_t p = text.find("\r\nDATE: "); p != std::string::npos;
         p = text.find("\r\nDATE: ", p + 2)) {
        size_t v = p + 8;
        size_t e = text.find("\r\n", v);
        if (e == std::string::npos) break;
        text.replace(v, e - v, "X");
    }
    return text;
}

// Reads until the peer closes or the receive time-out passes; *closed tells which.
inline std::string read_to_close(int fd, bool* closed) {
    std::string out;
    char buf[65536];
    *closed = false;
    for (int i = 0; i < 100000; ++i) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) { *closed = true; break; }
        if (k < 0) break;
        out.append(buf, (size_t)k);
    }
    return out;
}

// Reads until the server ends the connection. True for an orderly close and for a reset (a
// server that closes with request bytes still unread resets, and so does a kernel short of
// socket memory that drops a closed socket's queued bytes); false for a time-out.
inline bool ends(int fd, std::string* got) {
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) return true;
        if (k < 0) return errno == ECONNRESET;
        got->append(buf, (size_t)k);
    }
    return false;
}

// Sends raw bytes on a fresh connection and reads everything up to the server's close.
inline std::string exchange_to_close(int port, const std::string& request, bool* closed) {
    *closed = false;
    int fd = tcp_connect(port);
    if (fd < 0) return "(no connection)";
    std::string out = send_str(fd, request) ? read_to_close(fd, closed) : "(send failed)";
    close(fd);
    return out;
}

// A connection in the middle of an answer: a download of target that has begun and that the
// client stops reading, so the server holds it mid-request. -1 when it does not start.
inline int stalled_download(int port, const std::string& target) {
    int fd = tcp_connect(port);
    if (fd < 0) return -1;
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char b[1024];
    if (!send_str(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
        recv(fd, b, sizeof b, 0) <= 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// n stalled downloads of target, each held mid-request; fewer when one does not start.
inline std::vector<int> stalled_downloads(int port, const std::string& target, int n) {
    std::vector<int> held;
    for (int i = 0; i < n; ++i) {
        int fd = stalled_download(port, target);
        if (fd < 0) break;
        held.push_back(fd);
    }
    return held;
}

// The bytes 0..n-1 of a fixed pattern that shows any shifted or repeated block.
inline std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    unsigned x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x & 0xFF);
    }
    return s;
}
// The soft descriptor limit set so that exactly free numbers are left below it, for the rest
// of the scope (the process's own descriptors stay as they are).
struct descriptors_left {
    struct rlimit was;
    explicit descriptors_left(int free) {
        getrlimit(RLIMIT_NOFILE, &was);
        std::vector<int> used;
        DIR* fds = opendir("/proc/self/fd");
        while (struct dirent* e = fds ? readdir(fds) : nullptr)
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(fds)) used.push_back(atoi(e->d_name));
        if (fds) closedir(fds);
        rlim_t limit = 0;
        for (int holes = 0; holes < free; ++limit)
            if (std::find(used.begin(), used.end(), (int)limit) == used.end()) ++holes;
        struct rlimit lower = was;
        lower.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~descriptors_left() { setrlimit(RLIMIT_NOFILE, &was); }
};


#endif
