// netns_util: the private networks the tests that leave 127.0.0.0/8 make for themselves: a
// fresh network namespace for the calling thread (inside a user namespace when not root), a
// second namespace held by a child process for the other end of a veth pair, sockets made in
// it, and shell steps run in either.
#ifndef TOVLS_NETNS_UTIL_H
#define TOVLS_NETNS_UTIL_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

// Runs a command through the shell, its output discarded; true when it exited with 0.
inline bool run_quiet(const std::string& cmd) {
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

inline bool write_text(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// Puts the calling thread (and every thread and process it starts from then on) into a fresh
// network namespace: as root with CLONE_NEWNET alone, otherwise inside a new user namespace
// that maps this user to root. true, or false with *why saying what failed.
inline bool enter_private_netns(std::string* why) {
    if (unshare(CLONE_NEWNET) == 0) return true;
    int e = errno;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *why = "no network namespace: unshare failed (errno " + std::to_string(e) + ", then " +
               std::to_string(errno) + " with a user namespace)";
        return false;
    }
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        *why = "the user namespace takes no id map";
        return false;
    }
    return true;
}

// Runs each step through the shell; false with *why naming the first that failed.
template <size_t N>
inline bool run_steps(const char* const (&steps)[N], const std::string& prefix, std::string* why) {
    for (const char* s : steps)
        if (!run_quiet(prefix + s)) {
            *why = "in the namespace, '" + prefix + s + "' failed";
            return false;
        }
    return true;
}

// A second network namespace, made by a child process (`unshare -n sleep`) that holds it until
// the record ends it by its PID. Entered by shell steps through nsenter and by sockets made
// while the calling thread visits it.
struct peer_netns {
    pid_t pid = -1;
    std::string path;  // /proc/PID/ns/net
    bool start(std::string* why) {
        char* const argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                              const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv, environ) != 0) {
            pid = -1;
            *why = "unshare cannot be started";
            return false;
        }
        path = "/proc/" + std::to_string(pid) + "/ns/net";
        char mine[64] = {0}, its[64] = {0};
        if (readlink("/proc/thread-self/ns/net", mine, sizeof mine - 1) < 0) return false;
        for (int i = 0; i < 200; ++i) {  // until the child has its own namespace, 4 s at most
            ssize_t k = readlink(path.c_str(), its, sizeof its - 1);
            if (k > 0) {
                its[k] = 0;
                if (std::string(its) != mine) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *why = "the second namespace did not appear";
        return false;
    }
    // The shell prefix that runs a command inside it.
    std::string in() const { return "nsenter --net=" + path + " "; }
    // A socket of the given type and family made inside it (it stays there); -1 on failure.
    int socket_in(int type, int family = AF_INET) const {
        int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int s = -1;
        if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
            s = socket(family, type | SOCK_CLOEXEC, 0);
            if (setns(here, CLONE_NEWNET) != 0) abort();  // a test thread left in the wrong place
        }
        if (here >= 0) close(here);
        if (there >= 0) close(there);
        return s;
    }
    ~peer_netns() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

#endif  // TOVLS_NETNS_UTIL_H
