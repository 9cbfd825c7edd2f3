// support: allocation-failure wrappers, temporary trees, checks without root's powers and
// socket clients for the tests.
#include "support.h"
#include <netdb.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives tests control over failing allocations, file trees, the user they run as, and raw HTTP
// exchanges. The allocation wrappers read a per-thread countdown armed by fail_alloc_after.
// TempDir, write_file, make_dir and make_link abort the process when setup fails, so no test goes
// on with a half-built tree. as_unprivileged calls its checks directly or, as root, in a forked
// child whose failures return through a pipe and are reported again in the parent. The HTTP
// helpers connect with timeouts, send the request, then let recv_response fill an http_resp.
extern "C" void* __real_malloc(size_t n);
extern "C" void* __real_realloc(void* p, size_t n);

// Negative means disarmed. Being per thread, the countdown leaves allocations on other threads,
// such as a server's, alone.
static thread_local int t_fail_in = -1;
static thread_local int t_failures = 0;

// The names follow the linker's --wrap option, which sends calls to malloc here and calls to
// __real_malloc to the real one.
extern "C" void* __wrap_malloc(size_t n) {
    // Armed with 2, two calls pass and the third finds 0 and fails, leaving -1. Each arming
    // therefore fails one call, and later ones succeed.
    if (t_fail_in >= 0 && t_fail_in-- == 0) { ++t_failures; return nullptr; }
    return __real_malloc(n);
}
// Shares the countdown with malloc, so both kinds of call are counted together. On failure p is
// untouched and still belongs to the caller.
extern "C" void* __wrap_realloc(void* p, size_t n) {
    if (t_fail_in >= 0 && t_fail_in-- == 0) { ++t_failures; return nullptr; }
    return __real_realloc(p, n);
}

// Also clears the failure count, so alloc_failures must be read before arming again. A negative
// value disarms.
void fail_alloc_after(int after) { t_fail_in = after; t_failures = 0; }
int alloc_failures(void) { return t_failures; }

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovls-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) abort();
    path = b.data();
}
TempDir::~TempDir() { remove_tree(path); }

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) { perror(path.c_str()); abort(); }
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
}
// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    fclose(f);
    return out;
}
void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) { perror(path.c_str()); abort(); }
}
void make_link(const std::string& target, const std::string& linkpath) {
    if (symlink(target.c_str(), linkpath.c_str()) != 0) { perror(linkpath.c_str()); abort(); }
}
void set_mtime(const std::string& path, long long t) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = (time_t)t;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    // lutimes dates a link itself, where utimes would follow it and date its target.
    lutimes(path.c_str(), tv);
}
void remove_tree(const std::string& path) {
    struct stat st;
    // lstat rather than stat: a link to a folder is unlinked, never entered, so what it points to
    // survives.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken the folder's permissions away, and without them its entries could
        // not be listed or removed.
        chmod(path.c_str(), 0755);
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
            }
            // Names are gathered and the folder closed before recursing, so nothing is deleted
            // under an open readdir, and depth does not pile up descriptors.
            closedir(d);
            for (const std::string& n : names) remove_tree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The user and group the checks of as_unprivileged run as when the tests run as root.
static const uid_t UNPRIVILEGED_ID = 65534;

// In the child: every supplementary group, then the group, then the user given up for good.
// "" when done and root's powers are gone, else what went wrong.
static std::string drop_root(const std::string& tree) {
    // The user goes last because giving up root also gives up the right to change groups.
    if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
        setuid(UNPRIVILEGED_ID) != 0)
        return std::string("cannot drop to user 65534: ") + strerror(errno);
    // Trying to become root again must fail; success would mean the saved user id was still root.
    if (geteuid() != UNPRIVILEGED_ID || getegid() != UNPRIVILEGED_ID || setuid(0) == 0)
        return "still privileged after dropping to user 65534";
    if (access(tree.c_str(), X_OK) != 0)
        return "user 65534 cannot enter " + tree + " (" + strerror(errno) +
               "): every folder above it must let others through";
    return "";
}

// Writes all of s; false when the pipe is gone.
static bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    // One write may take only part of s, so off records how far it got.
    while (off < s.size()) {
        ssize_t k = write(fd, s.data() + off, s.size() - off);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        off += (size_t)k;
    }
    return true;
}

// In the child, in place of the printer: each failure goes to the parent as it happens (so a
// crash later loses none) as its file, line and message, each ended by a zero byte.
struct failure_pipe : ::testing::EmptyTestEventListener {
    int fd;
    explicit failure_pipe(int f) : fd(f) {}
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (!r.failed()) return;
        // A missing file name is sent as an empty field, since the parent reads fields in threes.
        std::string rec = r.file_name() ? r.file_name() : "";
        rec.push_back('\0');
        rec += std::to_string(r.line_number());
        rec.push_back('\0');
        rec += r.message();
        rec.push_back('\0');
        // If the record cannot be delivered, the exit status 3 still makes the parent report a
        // failure.
        if (!write_all(fd, rec)) _exit(3);
    }
};

void as_unprivileged(const std::string& tree, const std::function<void()>& checks) {
    if (geteuid() != 0) {
        checks();
        return;
    }
    // mkdtemp creates folders open to their owner only, so user 65534 could not enter the tree
    // without this.
    if (chmod(tree.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot open " << tree << " to others: " << strerror(errno);
        return;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(p[0]);
        close(p[1]);
        return;
    }
    if (pid == 0) {  // the child: no return from here, and nothing of the parent's run on exit
        close(p[0]);
        ::testing::TestEventListeners& ls = ::testing::UnitTest::GetInstance()->listeners();
        // Release hands over ownership, hence the delete. Without the printer, a failure is shown
        // once, by the parent.
        delete ls.Release(ls.default_result_printer());
        ls.Append(new failure_pipe(p[1]));
        std::string why = drop_root(tree);
        if (!why.empty()) {
            ADD_FAILURE() << why;
            // Status 0, because the failure just added has already gone through the pipe; another
            // status would report it twice.
            _exit(0);
        }
        try {
            checks();
        } catch (...) {  // never back into the parent's run of the tests
            ADD_FAILURE() << "the checks threw";
        }
        _exit(0);
    }
    // While the parent holds a write end, read would never see the end of the pipe. The pipe is
    // drained before waitpid because a child with more output than it holds would block, and both
    // would wait forever.
    close(p[1]);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t k = read(p[0], buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got.append(buf, (size_t)k);
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    std::vector<std::string> field;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find('\0', at);
        // A child that died while writing can leave a last field without its zero byte; it is kept
        // as it is.
        if (end == std::string::npos) end = got.size();
        field.push_back(got.substr(at, end - at));
        at = end + 1;
    }
    // Only full triples are reported: five fields give one failure, and the last two are dropped.
    for (size_t i = 0; i + 3 <= field.size(); i += 3)
        ADD_FAILURE_AT(field[i].c_str(), atoi(field[i + 1].c_str()))
            << "as user 65534: " << field[i + 2];
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the checks run as user 65534 ended by signal " << WTERMSIG(status);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the checks run as user 65534 exited with " << WEXITSTATUS(status);
}

int tcp_connect(int port, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    // 1500 ms becomes 1 s and 500000 µs. The limits apply to each single call, so a silent peer
    // cannot hang a test, though a slow one can take longer in total.
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) { close(fd); return -1; }
    return fd;
}
int tcp_connect_to(const std::string& host, int port, int timeout_ms) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Numeric only, so no name lookup takes place; the text of host decides between IPv4 and IPv6.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}
bool send_str(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (k <= 0) return false;
        off += (size_t)k;
    }
    return true;
}
std::string recv_all(int fd) {
    std::string out;
    char buf[65536];
    for (int i = 0; i < 1000000; ++i) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        // A close, an error and a timeout all end the loop alike; the caller gets what had
        // arrived.
        if (k <= 0) break;
        out.append(buf, (size_t)k);
    }
    return out;
}
std::string http_resp::header(const std::string& name) const {
    // The search starts at the end of the status line, and each round begins at the line break
    // that ended the previous line. The first match wins; a missing header and an empty one both
    // give "".
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        // The colon must sit right after the name's length, so "ETag" matches "etag: x" but not
        // "ETagged: x".
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return "";
}
bool recv_response(int fd, http_resp* out, bool head_only) {
    out->head.clear();
    out->body.clear();
    out->status = 0;
    std::string buf;
    char tmp[65536];
    size_t end = std::string::npos;
    for (int i = 0; i < 100000 && end == std::string::npos; ++i) {
        ssize_t k = recv(fd, tmp, sizeof tmp, 0);
        if (k <= 0) return false;
        buf.append(tmp, (size_t)k);
        // The whole buffer is searched each time, since the blank line may be split between two
        // reads.
        end = buf.find("\r\n\r\n");
    }
    if (end == std::string::npos) return false;
    out->head = buf.substr(0, end + 4);
    std::string rest = buf.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at index 9.
    if (out->head.size() > 12) out->status = atoi(out->head.c_str() + 9);
    // Body bytes that came along with the head make a HEAD answer fail; later ones are not waited
    // for.
    if (head_only) return rest.empty();
    std::string cl = out->header("Content-Length");
    // Without a Content-Length the expected size is 0, so any body byte makes the result false.
    long long want = cl.empty() ? 0 : atoll(cl.c_str());
    out->body = rest;
    while ((long long)out->body.size() < want) {
        ssize_t k = recv(fd, tmp, sizeof tmp, 0);
        if (k <= 0) return false;
        out->body.append(tmp, (size_t)k);
    }
    if ((long long)out->body.size() > want) return false;  // more bytes than announced
    return true;
}
http_resp http_raw(int port, const std::string& request, bool head_only) {
    http_resp r;
    int fd = tcp_connect(port);
    if (fd < 0) return r;
    // The result is dropped: a body cut short still leaves its status and received bytes in r, so
    // the status alone does not prove a complete answer.
    if (send_str(fd, request)) recv_response(fd, &r, head_only);
    close(fd);
    return r;
}
http_resp http_get(int port, const std::string& target, const std::string& extra_headers) {
    return http_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                              "Connection: close\r\n\r\n");
}
http_resp http_get_at(const std::string& host, int port, const std::string& target,
                      const std::string& extra_headers) {
    http_resp r;
    int fd = tcp_connect_to(host, port);
    if (fd < 0) return r;
    // The zone is cut off and an IPv6 address bracketed: "fe80::1%eth0" with port 8080 gives
    // "[fe80::1]:8080".
    std::string name = host.substr(0, host.find('%'));
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    if (send_str(fd, "GET " + target + " HTTP/1.1\r\nHost: " + name + ":" + std::to_string(port) +
                         "\r\n" + extra_headers + "Connection: close\r\n\r\n"))
        recv_response(fd, &r);
    close(fd);
    return r;
}
bool peer_closed(int fd, int timeout_ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // poll reports both waiting data and a close as readable; only the recv tells them apart, with
    // 0 for a close. Unread data gives false and loses one byte, so drain the socket first.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}
