// support: what the test binaries share: allocation-failure injection, temporary folder trees,
// checks run without root's powers, and small blocking socket clients for 127.0.0.1 with
// receive time-outs.
#ifndef TOVLS_TEST_SUPPORT_H
#define TOVLS_TEST_SUPPORT_H
#include <functional>
#include <string>
#include <vector>

// The next `after` allocations through malloc/realloc succeed, the one after fails, then all
// succeed again. Per thread; -1 (the default) never fails.
void fail_alloc_after(int after);
// Allocations refused since the last fail_alloc_after on this thread (0 or 1).
int alloc_failures(void);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it by the destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
void make_dir(const std::string& path);
void make_link(const std::string& target, const std::string& linkpath);
void set_mtime(const std::string& path, long long t);
void remove_tree(const std::string& path);

// Runs checks as a user that the permissions of files bind, for tests of what cannot be read
// (root reads everything). Run by any other user, checks run here and now. Run by root, they
// run in a child process that has dropped to user and group 65534 ("nobody") after tree (a
// TempDir's folder, made 0700) was opened for others to enter; what lies below keeps its modes.
// Every failure in the child comes back as a failure here at its own file and line, and a
// child that cannot drop, cannot reach tree or does not end cleanly fails the test.
void as_unprivileged(const std::string& tree, const std::function<void()>& checks);

// A connection to 127.0.0.1:port with a receive time-out (ms) on the socket; -1 on failure.
int tcp_connect(int port, int timeout_ms = 5000);
// The same to an IPv4 or IPv6 literal (a link-local one with its %zone); -1 on failure.
int tcp_connect_to(const std::string& host, int port, int timeout_ms = 5000);
bool send_str(int fd, const std::string& s);
// Everything until the peer closes or the time-out passes.
std::string recv_all(int fd);
// One HTTP response: reads the head, then Content-Length body bytes (none when head_only).
// Returns false when the connection ended or timed out before the response was whole.
struct http_resp {
    std::string head;   // status line and header lines, up to and including CR LF CR LF
    std::string body;
    int status = 0;
    std::string header(const std::string& name) const;  // value, case-insensitive name; "" if none
};
bool recv_response(int fd, http_resp* out, bool head_only = false);
// Opens a connection, sends the raw request bytes, reads one response and closes.
http_resp http_raw(int port, const std::string& request, bool head_only = false);
// GET target over HTTP/1.1 with Host and Connection: close.
http_resp http_get(int port, const std::string& target, const std::string& extra_headers = "");
// GET target from the address host (a literal; Host names it, bracketed for IPv6).
http_resp http_get_at(const std::string& host, int port, const std::string& target,
                      const std::string& extra_headers = "");
// True once the peer has closed (recv returned 0) within timeout_ms.
bool peer_closed(int fd, int timeout_ms);
#endif
