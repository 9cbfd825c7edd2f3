// internal: the records, limits and functions the library's files share. Nothing here is
// exported; the platform types are opaque so that only plat includes the thread, file and
// folder headers.
#ifndef TOVLS_INTERNAL_H
#define TOVLS_INTERNAL_H

#include "../include/tovls.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------------------
// Platform layer (plat.cpp)

typedef int sock_t;                       // -1 stands for no socket
typedef unsigned long plat_thread;        // 0 stands for no thread
struct plat_mutex { alignas(16) unsigned char opaque[64]; };  // a recursive mutex
struct plat_cond { alignas(16) unsigned char opaque[64]; };   // waits on the wall clock
struct plat_dir;                          // an open folder stream (heap record)
struct plat_file;                         // an open file descriptor (heap record)

struct plat_stat {
    int is_dir;         // 1 for a folder
    int is_file;        // 1 for a regular file
    int is_link;        // 1 when the path itself is a symbolic link (never followed)
    long long size;     // bytes
    long long mtime;    // seconds since 1970 UTC, sub-second part dropped
};
typedef struct plat_stat plat_stat_t;

int plat_net_init(void);                  // SIGPIPE ignored process-wide; always 0
void plat_sock_close(sock_t s);           // negative s ignored
int plat_sock_errno(void);
// 1 readable/error/hangup, 2 writable (both may be set), 0 timeout or invalid fd, -1 failed wait.
int plat_poll1(sock_t s, int want, int timeout_ms);

int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg);  // 1 MiB stack; 0 or -1
void plat_thread_join(plat_thread t);

typedef int plat_once_t;                  // a once-flag, PLAT_ONCE_INIT before its first use
#define PLAT_ONCE_INIT 0
void plat_once(plat_once_t* once, void (*fn)(void));  // fn runs exactly once, also under a race

void plat_mutex_init(plat_mutex* m);      // recursive
void plat_lock(plat_mutex* m);
void plat_unlock(plat_mutex* m);
void plat_cond_init(plat_cond* c);
void plat_cond_wait_ms(plat_cond* c, plat_mutex* m, int ms);  // caller holds m; may wake early
void plat_cond_broadcast(plat_cond* c);

long long plat_wall_s(void);              // seconds since 1970 UTC
void plat_gmtime(long long t, struct tm* out);

int plat_stat(const char* path, plat_stat_t* st, int follow);  // 0, or -1 with *st cleared
// Canonical absolute path in a heap block the caller free()s; NULL (nothing held) on failure.
char* plat_realpath(const char* path);
// The canonical absolute path of path (what plat_realpath gives) written into out (outn bytes),
// with the status of the object it names (links followed). 0, or -1 with *st cleared when it
// cannot be resolved or does not fit. With keep given, a regular file found is also held in
// *keep (else NULL) without being opened for reading: plat_fopen_held opens that very file, or
// plat_fclose lets it go.
int plat_canon_stat(const char* path, char* out, size_t outn, plat_stat_t* st, plat_file** keep);
plat_dir* plat_opendir(const char* path);  // NULL when it cannot be opened
// The folder at a canonical path, reached without following any link (see
// plat_fopen_canonical); NULL when a link was swapped in on the way or it cannot be opened.
plat_dir* plat_opendir_canonical(const char* path);
const char* plat_readdir(plat_dir* d);     // next name but "." and ".."; NULL at end or error
// plat_stat of the entry `name` of the open folder d, without walking the folder's own path.
int plat_dir_stat(plat_dir* d, const char* name, plat_stat_t* st, int follow);
void plat_closedir(plat_dir* d);           // NULL ignored
// A regular file only, opened without waiting (a pipe never blocks); NULL on failure.
plat_file* plat_fopen_read(const char* path);
// The regular file at a canonical path, reached without following any link, so a folder on
// the way swapped for a link since the path was resolved cannot lead elsewhere; NULL when
// that happened or the file cannot be opened (like plat_fopen_read).
plat_file* plat_fopen_canonical(const char* path);
// The file plat_canon_stat held, opened for reading with no path looked up again; held is
// taken over (released on failure). NULL on failure or for NULL.
plat_file* plat_fopen_held(plat_file* held);
long long plat_fread_at(plat_file* f, long long off, void* buf, size_t n);  // one pread; -1
void plat_fclose(plat_file* f);            // NULL ignored
int plat_path_under(const char* path, const char* root);  // 1 when path is root or inside it

struct file_scope {  // closes f when the block ends (nothing once f was handed on and cleared)
    plat_file* f;
    explicit file_scope(plat_file* x) : f(x) {}
    ~file_scope() { plat_fclose(f); }
    file_scope(const file_scope&) = delete;
    file_scope& operator=(const file_scope&) = delete;
};

struct lock_scope {  // holds m until the block ends
    plat_mutex* m;
    explicit lock_scope(plat_mutex* x) : m(x) { plat_lock(m); }
    ~lock_scope() { plat_unlock(m); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;
};

// ---------------------------------------------------------------------------------------
// Error state and string builder (util.cpp)

#define ERR_MSG_BYTES 512

void set_error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_ok(void);
int t_code_get(void);
const char* t_err_get(void);  // the thread's own buffer

// Always-terminated growable text. `failed` remembers that an append was refused, so a text
// that could not be built whole is never delivered as if it were.
struct sbuf {
    char* s;      // heap block: text + NUL; NULL until the first growth
    size_t n;     // text length, terminator excluded
    size_t cap;   // block size; 0 while s is NULL
    int failed;   // 1 once any append ran out of memory (cleared by sb_init / sb_free)
};

void sb_init(sbuf* b);                               // allocates nothing
void sb_free(sbuf* b);                               // back to the sb_init state
const char* sb_str(const sbuf* b);                   // never NULL
int sb_putc(sbuf* b, char c);                        // 0 or -1
int sb_puts(sbuf* b, const char* s);                 // NULL appends nothing, returns 0
int sb_putn(sbuf* b, const char* s, size_t n);       // NUL bytes included
int sb_printf(sbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------------------
// Text helpers (util.cpp)

#define DATE_CELL_BYTES 40
#define REL_MAX_BYTES 4096

void sb_html(sbuf* b, const char* s);                // HTML text and attribute escaping
int sb_url_encode(sbuf* b, const char* s);           // all but [A-Za-z0-9-._~]; always 0
void sb_json_str(sbuf* b, const char* s);            // contents of a JSON string (no quotes)
// Percent-decodes s into out (outn >= 1). 0, or -1 (NULL s, bad escape, no room).
int url_decode(const char* s, char* out, size_t outn, int plus_space, size_t* out_len);
int str_ieq(const char* a, const char* b);           // ASCII case-insensitive equality
const char* str_iprefix(const char* s, const char* prefix);  // past the prefix, or NULL
char* x_strdup(const char* s);                       // NULL for NULL or no memory
void date_cell(long long t, char* out);              // "MM/DD/YYYY hh:mm:ss +00:00", out >= 40
int path_is_safe(const char* rel);                   // 0, 400 or 404
// 1 when a (presented, an bytes) equals b (secret, bn bytes); time depends on an only.
int const_time_eq(const char* a, size_t an, const char* b, size_t bn);

// ---------------------------------------------------------------------------------------
// Media types (util.cpp)

#define MIME_DEFAULT "application/octet-stream"
int mime_lookup(const char* name, char* out, size_t outn);  // always 0; out always filled

// ---------------------------------------------------------------------------------------
// Shared content (content.cpp)

#define ROOTS_MAX 4096
#define ROOT_NAME_MAX_BYTES 128
#define ROOT_PATH_MAX_BYTES 1024
#define FS_PATH_BYTES 2048
#define LIST_MAX_ENTRIES 100000
#define LIST_NAME_MAX_BYTES 1024
#define JSON_PAGE_MAX_ITEMS 500

struct tovls_root {
    char* name;   // owned; obeys root_name_ok, unique
    char* path;   // owned; canonical absolute path
    int is_file;  // 0 folder, 1 regular file
};

struct roots {
    plat_mutex lock;           // guards root[] and n; recursive
    tovls_root root[ROOTS_MAX];
    int n;
};

struct tovls_dent {
    char* name;        // owned; bytes as the file system gives them
    int is_dir;        // 1 folder (of the target, for a link)
    long long size;    // -1 for a folder, else bytes
    long long mtime;   // seconds since 1970 UTC
    char* href;        // owned; NULL from list_dir
};

struct roots* roots_get(void);                       // the registry, lock initialised once
int roots_add(struct roots* R, const char* name, const char* path);  // 0, -1, -4, -5, -6
int roots_remove(struct roots* R, const char* name); // 0, -1, -4
void roots_clear(struct roots* R);                   // frees every root; takes the lock
int root_name_ok(const char* name);                  // 1 when the name obeys the rule
void root_key_of(const char* path, char* out, size_t n);  // last component, or "root"

// Both return 0, 400, 404 or -1; fs_path and the optional outputs are written on success.
int resolve_request(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                    int* is_dir, long long* size, long long* mtime);
int resolve_rel(const char* root_path, const char* relpath, char* fs_path, size_t fsn,
                int* is_dir, long long* size, long long* mtime);
// resolve_request, and for a file inside a folder root the file itself held in *held (else
// NULL; the caller releases it with plat_fopen_held or plat_fclose): what is opened later is
// what was resolved, whatever was renamed or swapped in between.
int resolve_request_held(const char* rootname, const char* relpath, char* fs_path, size_t fsn,
                         int* is_dir, long long* size, long long* mtime, plat_file** held);

// 0 with the sorted entries (owned by the caller until free_dents), or -4.
int list_dir(const char* dirpath, tovls_dent** out, int* count, int* truncated);
void free_dents(tovls_dent* e, int n);               // NULL e ignored
int dent_cmp(const void* a, const void* b);          // folders first, then strcmp

int render_html(sbuf* b, const char* rootname, const char* relpath, const tovls_dent* e, int n,
                int truncated);                      // always 0
int render_json(sbuf* b, const tovls_dent* e, int n, int offset, int limit);  // always 0

// ---------------------------------------------------------------------------------------
// Change watcher (exports.cpp)

void poll_changes_once(void);
void snapshot_root(const char* path, long long* files, long long* newest);

// ---------------------------------------------------------------------------------------
// HTTP server (server.cpp)

#define SERVER_TOKEN "quenrith-tovls/1.0.0"
#define HEAD_MAX_BYTES 32768
#define METHOD_MAX_BYTES 15
#define TARGET_MAX_BYTES 2047
#define QUERY_MAX_BYTES 511
#define WAIT_SLICE_MS 250
#define IDLE_MAX_MS 30000
#define CHUNK_BYTES 262144
#define QUEUE_MAX 64
#define WORKERS_MAX 16
#define CONN_MAX_REQUESTS 1000
#define SEND_TIMEOUT_MS_DEFAULT 60000

struct tovls_cfg {
    char bind_ip[40];
    int port;
    int threads;
    char server_name[128];
    int require_key;        // read through cfg_key_snapshot by the server
    char server_key[128];
};
extern tovls_cfg cfg;

void srv_init_once(void);
// Copies require_key and server_key as one consistent pair (never a torn key).
void cfg_key_snapshot(int* require_key, char* key, size_t keyn);

struct http_req {
    char method[16];
    char path[2048];     // decoded, no query, no NUL inside
    char rawpath[2048];  // as received, query cut off
    char query[512];     // after the first '?', not decoded
    int minor;           // 1 for HTTP/1.1, 0 for HTTP/1.0
    char* range;         // owned copy of the last Range value, or NULL
    char* auth;          // owned copy of the last Authorization value, or NULL
};

// The bytes a connection has received but not yet parsed: a head in progress or the start of
// a pipelined next request. One per worker; reset for every new connection.
struct conn_in {
    char* buf;       // HEAD_MAX_BYTES + 1 bytes
    size_t have;     // bytes held from buf[0]
    int recv_waits;  // 1 when the socket's receive time-out is WAIT_SLICE_MS: recv waits itself
};

// Parses a complete head held in buf (terminated at len, the CR LF CR LF cut off). 1 with *r
// filled, -1 with *bad 400 or 505. Writes over separators in buf.
int parse_head(char* buf, size_t len, http_req* r, int* bad);
// 1 parsed, 0 end quietly, -1 with *bad 400 / 431 / 505.
int read_request(sock_t s, conn_in* in, http_req* r, int* bad);
const char* req_hdr(const http_req* r, const char* name);  // "Range" or "Authorization"
void req_free(http_req* r);

int send_all(sock_t s, const char* p, size_t n);    // 0, or -1 at the first failed send
int respond(sock_t s, int code, const char* reason, const char* ctype, const char* body,
            size_t bn, const char* extra, int head_only, int keep);
int respond_json(sbuf* body, sock_t s, int head, int keep);
void http_date(char* out, size_t outn);             // "Sun, 06 Nov 1994 08:49:37 GMT"
const char* date_now(void);                          // the same, the thread's text of this second

int query_val(const char* query, const char* key, char* out, size_t outn);  // 0 or -1
// Answers one request for rel inside rootname. Returns 0, or -1 when the connection must close
// (a short body or a failed send).
int serve_listing(sock_t s, const http_req* rq, const char* rootname, const char* rel, int head,
                  int keep, char* chunk);
int auth_ok(const http_req* rq);
int serve_api(sock_t s, const http_req* rq, int head, int keep);
int handle(sock_t s, http_req* rq, int keep, char* chunk);  // 0, or -1: close the connection
void serve_conn(sock_t s, conn_in* in, char* chunk);

int srv_stopping(void);                  // 1 while a stop is under way (connections wind down)
void srv_set_send_timeout_ms(int ms);    // test hook; the default is 60000

#endif  // TOVLS_INTERNAL_H
