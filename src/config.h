// config: the settings record the host writes through tovls_config and the server reads: the
// bind address (kept in its parsed form), port, thread count, names, the key pair, the host
// names and the origin whose pages may read the answers.
#ifndef TOVLS_CONFIG_H
#define TOVLS_CONFIG_H

#include "bounds.h"
#include <cstddef>

#define MAX_CONNECTIONS_DEFAULT 1024
#define LISTING_MEMORY_MIB_DEFAULT 64
#define LISTING_MEMORY_MIB_MAX 4096

// One entry of bind_ip: an address, or the word lan.
#define BIND_LAN 0  // every address of the home network (see lan.h), followed as it changes
#define BIND_V4 4
#define BIND_V6 6
struct bind_entry {
    int kind;                  // BIND_LAN, BIND_V4 or BIND_V6
    unsigned char addr[16];    // network byte order; an IPv4 address in the first four bytes
    char zone[ZONE_BYTES];     // a link-local IPv6 address's interface name; "" for none
};

struct tovls_cfg {
    char bind_ip[BIND_IP_BYTES];  // the entries as text, each in its one form, by commas
    bind_entry bind[BIND_ENTRIES_MAX];  // the same entries parsed
    int nbind;                    // 1..BIND_ENTRIES_MAX
    int port;
    int threads;
    int max_connections;          // open connections at most; the next one gets 503
    char server_name[SERVER_NAME_BYTES];
    int require_key;              // read through cfg_key_snapshot by the server
    char server_key[SERVER_KEY_BYTES];
    char allowed_hosts[ALLOWED_HOSTS_BYTES];  // names besides addresses and localhost, by commas
    int hosts_set;                // 1 while allowed_hosts names any; read without the lock
    char cors_origin[CORS_ORIGIN_BYTES];  // "" (no cross-origin lines), "*" or one origin
    int cors_set;                 // 1 while cors_origin is set; read without the lock
    int upnp;                     // 1: the media server is announced and answers control
    char device_uuid[UUID_TEXT_BYTES];  // lower case; "" derives one from the name and port
    int listing_memory_mib;       // what the answers made from folders in flight (HTML, JSON,
                                  // M3U, Browse) may hold together; read without the lock
    int facts_memory_mib;         // what the host's facts may hold (the store keeps its copy)
    int keep_roots;               // 1: a stop leaves the roots registered for the next start
};
// Written under the settings lock; other threads read it only through the functions below.
extern tovls_cfg cfg;

// What a start of the server uses, copied in one step: the server reads nothing else of cfg.
struct cfg_start {
    char bind_ip[BIND_IP_BYTES];  // the entries as text, for messages
    bind_entry bind[BIND_ENTRIES_MAX];
    int nbind;
    int port;
    int threads;
    int max_connections;
    int upnp;                     // the media server is on for this run
    int require_key;              // as it was when the run started
};

// Stores one setting; 0, or TOVLS_EINVAL with the failure recorded and the setting unchanged.
int config_set(const char* key, const char* value);
// Copies the settings a start uses under the settings lock: never half of a change.
void cfg_start_snapshot(cfg_start* out);
// Copies require_key and server_key as one consistent pair (never a torn key).
void cfg_key_snapshot(int* require_key, char* key, size_t keyn);
// 1 when name[0, n) is one of allowed_hosts, ASCII case ignored.
int cfg_host_allowed(const char* name, size_t n);
// cors_origin copied into out (outn >= CORS_ORIGIN_BYTES): its length, 0 while it is unset.
size_t cfg_cors_origin(char* out, size_t outn);
// require_key as last stored, read without the lock: 0 means no key is compared at all.
int cfg_key_required(void);
// server_name copied into out (outn bytes, cut to fit); its length.
size_t cfg_server_name(char* out, size_t outn);
// The name a device list shows (server_name) into name (SERVER_NAME_BYTES) and the device's
// UUID into uuid (UUID_TEXT_BYTES): device_uuid when set, else the name-based UUID of the name
// and the configured port, the same at every start with the same settings. One consistent pair.
void cfg_device_identity(char* name, char* uuid);
// upnp as last stored: 1 while the media server answers over HTTP (from the next request on).
int cfg_upnp(void);
int cfg_keep_roots(void);
// listing_memory_mib in bytes, read without the lock.
long long cfg_listing_budget(void);

#endif  // TOVLS_CONFIG_H
