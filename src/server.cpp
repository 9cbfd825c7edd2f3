// server: configuration and the one-time server set-up, the root management exports, and
// (below them) the HTTP side: request reader, response writer, file and listing delivery,
// connection loop and the listener with its worker pool.
#include "internal.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------------------
// Configuration

tovls_cfg cfg = {"127.0.0.1", 3321, 4, "TOVL", 0, ""};

// require_key and server_key are written by the host while workers read them: the pair is
// written and copied under this lock, so a reader sees the old or the new pair, never a mix.
static plat_mutex cfg_key_lock;

// The server state. Fields follow the lifecycle: `running` is the flag every server thread
// watches; `starting` is set from the moment a start takes the server until it failed or,
// after success, until the stop has finished.
struct tovls_srv {
    plat_mutex lock;                   // start and stop decisions
    sock_t listen_sock;
    plat_thread listener;              // 0 when there is none
    plat_thread workers[WORKERS_MAX];
    int nworkers;
    std::atomic<int> running;
    int starting;
    int port;                          // bound port, read back from the socket
};
static tovls_srv G = {{}, -1, 0, {}, 0, {0}, 0, 0};

// The connection queue: a ring of accepted sockets waiting for a worker.
static plat_mutex q_lock;
static plat_cond q_cond;
[[maybe_unused]] static sock_t q_items[QUEUE_MAX];
[[maybe_unused]] static int q_head = 0;
[[maybe_unused]] static int q_len = 0;

static void srv_init_objects(void) {
    plat_mutex_init(&G.lock);
    plat_mutex_init(&q_lock);
    plat_cond_init(&q_cond);
    plat_mutex_init(&cfg_key_lock);
}

void srv_init_once(void) {
    static const int done = (srv_init_objects(), 1);  // thread-safe exactly once
    (void)done;
}

struct lock_scope {  // holds m until the block ends
    plat_mutex* m;
    explicit lock_scope(plat_mutex* x) : m(x) { plat_lock(m); }
    ~lock_scope() { plat_unlock(m); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;
};

void cfg_key_snapshot(int* require_key, char* key, size_t keyn) {
    srv_init_once();
    lock_scope hold(&cfg_key_lock);
    *require_key = cfg.require_key;
    snprintf(key, keyn, "%s", cfg.server_key);
}

// atol as the C library reads it, then tested as an unsigned quantity so negatives fail.
static unsigned long read_num(const char* v) { return (unsigned long)atol(v); }

static int config_bind_ip(const char* value) {
    if (!value || !*value) {
        snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", "127.0.0.1");
        return 0;
    }
    unsigned q[4];
    char tail;
    int got = sscanf(value, "%u.%u.%u.%u%c", &q[0], &q[1], &q[2], &q[3], &tail);
    bool ok = got == 4 && q[0] <= 255 && q[1] <= 255 && q[2] <= 255 && q[3] <= 255;
    if (ok) {
        bool any = (q[0] | q[1] | q[2] | q[3]) == 0;
        bool bcast = q[0] == 255 && q[1] == 255 && q[2] == 255 && q[3] == 255;
        bool mcast = (q[0] & 0xF0u) == 0xE0u;
        ok = !any && !bcast && !mcast;
    }
    if (!ok) {
        set_error(-1, "bind_ip must be an IPv4 literal of one interface "
                      "(not 0.0.0.0/multicast/broadcast)");
        return -1;
    }
    snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", value);
    return 0;
}

static int config_port(const char* value) {
    if (!value || !*value) { cfg.port = 3321; return 0; }
    unsigned long p = read_num(value);
    if (p >= 65536) { set_error(-1, "port 0..65535"); return -1; }
    cfg.port = (int)p;
    return 0;
}

static int config_threads(const char* value) {
    if (!value || !*value) { cfg.threads = 4; return 0; }
    unsigned long t = read_num(value);
    if (t < 1 || t > WORKERS_MAX) { set_error(-1, "threads 1..16"); return -1; }
    cfg.threads = (int)t;
    return 0;
}

static int config_require_key(const char* value) {
    int v = 0;
    if (value && *value) {
        unsigned long r = read_num(value);
        if (r > 1) { set_error(-1, "require_key 0|1"); return -1; }
        v = (int)r;
    }
    lock_scope hold(&cfg_key_lock);
    cfg.require_key = v;
    return 0;
}

static int config_server_key(const char* value) {
    if (!value || strlen(value) >= sizeof cfg.server_key) {
        set_error(-1, "server_key 1..127 chars");
        return -1;
    }
    lock_scope hold(&cfg_key_lock);
    snprintf(cfg.server_key, sizeof cfg.server_key, "%s", value);
    return 0;
}

extern "C" TOVLS_API int tovls_config(const char* key, const char* value) {
    set_ok();
    srv_init_once();
    if (!key || !*key) { set_error(-1, "key required"); return -1; }
    if (strcmp(key, "bind_ip") == 0) return config_bind_ip(value);
    if (strcmp(key, "port") == 0) return config_port(value);
    if (strcmp(key, "threads") == 0) return config_threads(value);
    if (strcmp(key, "server_name") == 0) {
        snprintf(cfg.server_name, sizeof cfg.server_name, "%s", (value && *value) ? value : "TOVL");
        return 0;
    }
    if (strcmp(key, "require_key") == 0) return config_require_key(value);
    if (strcmp(key, "server_key") == 0) return config_server_key(value);
    set_error(-1, "unknown key");
    return -1;
}

extern "C" TOVLS_API const char* tovls_version(void) {
    set_ok();
    return "1.0.0";
}

// ---------------------------------------------------------------------------------------
// Root management exports

#define ROOTS_JSON_BYTES 393216
#define ROOTS_JSON_SOFT_LIMIT 393120  // no further root starts past this length
static char s_out[ROOTS_JSON_BYTES];

extern "C" TOVLS_API int tovls_add_root(const char* name, const char* path) {
    set_ok();
    struct roots* R = roots_get();
    srv_init_once();
    int rc = roots_add(R, name, path);
    if (rc != 0) return rc;
    poll_changes_once();
    set_ok();  // the add succeeded whatever the watcher's pass met on its way
    return 0;
}

extern "C" TOVLS_API int tovls_remove_root(const char* name) {
    set_ok();
    struct roots* R = roots_get();
    srv_init_once();
    return roots_remove(R, name);
}

extern "C" TOVLS_API int tovls_root_count(void) {
    set_ok();
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    return R->n;
}

extern "C" TOVLS_API const char* tovls_roots_json(void) {
    set_ok();
    struct roots* R = roots_get();
    lock_scope hold(&R->lock);
    size_t len = 0;
    s_out[len++] = '[';
    sbuf one;
    sb_init(&one);
    for (int i = 0; i < R->n && i < ROOTS_MAX; ++i) {
        if (i > 0 && len >= ROOTS_JSON_SOFT_LIMIT) break;
        one.n = 0;
        one.failed = 0;
        sb_printf(&one, "%s{\"name\":\"%s\",\"path\":\"", i ? "," : "", R->root[i].name);
        sb_json_str(&one, R->root[i].path);
        sb_printf(&one, "\",\"kind\":\"%s\"}", R->root[i].is_file ? "file" : "folder");
        // A root whose object would not fit whole is left out with every root after it.
        if (one.failed || len + one.n + 2 > ROOTS_JSON_BYTES) break;
        memcpy(s_out + len, one.s, one.n);
        len += one.n;
    }
    sb_free(&one);
    s_out[len++] = ']';
    s_out[len] = 0;
    return s_out;
}

// ---------------------------------------------------------------------------------------
// HTTP side
