// config: the settings record and its parsing, and the lock that keeps require_key and
// server_key one pair. Leans on error for what it refuses and plat for the lock.
#include "config.h"
#include "error.h"
#include "plat.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define LOOPBACK_ADDR 0x7F000001u  // 127.0.0.1

tovls_cfg cfg = {"127.0.0.1", LOOPBACK_ADDR, 3321, 4, MAX_CONNECTIONS_DEFAULT, "TOVL", 0, ""};

// require_key and server_key are written by the host while workers read them: the pair is
// written and copied under this lock, so a reader sees the old or the new pair, never a mix.
static plat_mutex cfg_key_lock;

static void key_lock_init(void) { plat_mutex_init(&cfg_key_lock); }

static void key_lock_init_once(void) {
    static plat_once_t once = PLAT_ONCE_INIT;
    plat_once(&once, key_lock_init);  // exactly once, also under a race
}

// atol as the C library reads it, then tested as an unsigned quantity so negatives fail.
static unsigned long read_num(const char* v) { return (unsigned long)atol(v); }

static int config_bind_ip(const char* value) {
    if (!value || !*value) {
        snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", "127.0.0.1");
        cfg.bind_addr = LOOPBACK_ADDR;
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
        set_error(TOVLS_EINVAL, "bind_ip must be an IPv4 literal of one interface "
                      "(not 0.0.0.0/multicast/broadcast)");
        return TOVLS_EINVAL;
    }
    snprintf(cfg.bind_ip, sizeof cfg.bind_ip, "%s", value);
    cfg.bind_addr = (q[0] << 24) | (q[1] << 16) | (q[2] << 8) | q[3];
    return 0;
}

static int config_port(const char* value) {
    if (!value || !*value) { cfg.port = 3321; return 0; }
    unsigned long p = read_num(value);
    if (p >= 65536) { set_error(TOVLS_EINVAL, "port 0..65535"); return TOVLS_EINVAL; }
    cfg.port = (int)p;
    return 0;
}

static int config_threads(const char* value) {
    if (!value || !*value) { cfg.threads = 4; return 0; }
    unsigned long t = read_num(value);
    if (t < 1 || t > WORKERS_MAX) { set_error(TOVLS_EINVAL, "threads 1..16"); return TOVLS_EINVAL; }
    cfg.threads = (int)t;
    return 0;
}

static int config_max_connections(const char* value) {
    if (!value || !*value) {
        cfg.max_connections = MAX_CONNECTIONS_DEFAULT;
        return 0;
    }
    unsigned long m = read_num(value);
    if (m < 1 || m > MAX_CONNECTIONS_LIMIT) {
        set_error(TOVLS_EINVAL, "max_connections 1..65536");
        return TOVLS_EINVAL;
    }
    cfg.max_connections = (int)m;
    return 0;
}

static int config_require_key(const char* value) {
    int v = 0;
    if (value && *value) {
        unsigned long r = read_num(value);
        if (r > 1) { set_error(TOVLS_EINVAL, "require_key 0|1"); return TOVLS_EINVAL; }
        v = (int)r;
    }
    key_lock_init_once();
    lock_scope hold(&cfg_key_lock);
    __atomic_store_n(&cfg.require_key, v, __ATOMIC_RELEASE);  // also read without the lock
    return 0;
}

static int config_server_key(const char* value) {
    if (!value || strlen(value) >= sizeof cfg.server_key) {
        set_error(TOVLS_EINVAL, "server_key 1..127 chars");
        return TOVLS_EINVAL;
    }
    key_lock_init_once();
    lock_scope hold(&cfg_key_lock);
    snprintf(cfg.server_key, sizeof cfg.server_key, "%s", value);
    return 0;
}

int config_set(const char* key, const char* value) {
    if (!key || !*key) {
        set_error(TOVLS_EINVAL, "key required");
        return TOVLS_EINVAL;
    }
    if (strcmp(key, "bind_ip") == 0) return config_bind_ip(value);
    if (strcmp(key, "port") == 0) return config_port(value);
    if (strcmp(key, "threads") == 0) return config_threads(value);
    if (strcmp(key, "max_connections") == 0) return config_max_connections(value);
    if (strcmp(key, "server_name") == 0) {
        snprintf(cfg.server_name, sizeof cfg.server_name, "%s", (value && *value) ? value : "TOVL");
        return 0;
    }
    if (strcmp(key, "require_key") == 0) return config_require_key(value);
    if (strcmp(key, "server_key") == 0) return config_server_key(value);
    set_error(TOVLS_EINVAL, "unknown key");
    return TOVLS_EINVAL;
}

void cfg_key_snapshot(int* require_key, char* key, size_t keyn) {
    key_lock_init_once();
    lock_scope hold(&cfg_key_lock);
    *require_key = cfg.require_key;
    snprintf(key, keyn, "%s", cfg.server_key);
}

int cfg_key_required(void) { return __atomic_load_n(&cfg.require_key, __ATOMIC_ACQUIRE); }
