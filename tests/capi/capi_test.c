/* The public header compiled as C and linked against the shared library: proves the header
 * and the C linkage of a few exports. */
#include "tovls.h"
#include <stdio.h>
#include <string.h>

/* Calls the exports in one process without starting the server, comparing return values and the
   last-error state they leave. A failed check is counted and the run goes on, so one run reports
   every mismatch; the count decides the exit status. Order matters: each error check reads what
   the call before it left. */
static int failures = 0;
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) { fprintf(stderr, "FAILED: %s (line %d)\n", #cond, __LINE__); failures++; } \
    } while (0)

int main(void) {
    long long a = 0, b = 0;
    int partial = 0;
    /* These run before any call has failed, so they see the initial state: code 0 and empty text. */
    CHECK(strcmp(tovls_version(), TOVLS_EXPECTED_VERSION) == 0);
    CHECK(tovls_last_code() == 0);
    CHECK(strcmp(tovls_last_error(), "") == 0);
    /* Keys are case-sensitive: "PORT" is refused here, while "port" is accepted below. */
    CHECK(tovls_config("PORT", "1") == TOVLS_EINVAL);
    CHECK(tovls_last_code() == -1);
    CHECK(strcmp(tovls_last_error(), "unknown key \"PORT\"") == 0);
    CHECK(tovls_config(NULL, "1") == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(), "key required") == 0);
    CHECK(tovls_config("threads", "17") == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(), "threads must be 1..16, not \"17\"") == 0);
    CHECK(tovls_config("bind_ip", "224.0.0.1") == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(),
                 "bind_ip 224.0.0.1 is a broadcast or multicast address, not one of an "
                 "interface") == 0);
    CHECK(strcmp(tovls_urls(), "[]") == 0);  /* stopped: no address served */
    CHECK(tovls_config("server_key", NULL) == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(), "server_key must be text of up to 127 bytes, not NULL") == 0);
    /* A success after failures must reset both the code and the text. */
    CHECK(tovls_config("port", "0") == 0);
    CHECK(tovls_last_code() == 0);
    CHECK(strcmp(tovls_last_error(), "") == 0);
    CHECK(tovls_is_running() == 0);
    CHECK(tovls_port() == 0);
    CHECK(tovls_root_count() == 0);
    CHECK(strcmp(tovls_roots_json(), "[]") == 0);
    CHECK(strcmp(tovls_mime_for("clip.MKV"), "video/x-matroska") == 0);
    /* The path would resolve to plain b, yet 404 is expected. */
    CHECK(tovls_safe_rel("a/../b") == 404);
    /* A suffix range: the last 100 of 1000 bytes start at 1000 - 100 = 900 and end at 999,
       inclusive. */
    CHECK(tovls_parse_range("bytes=-100", 1000, &a, &b, &partial) == 0 && a == 900 && b == 999);
    CHECK(tovls_add_root("bad/name", "/") == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(), "root name must not hold '/', as \"bad/name\" does") == 0);
    CHECK(tovls_on_change(NULL, NULL) == 0);
    CHECK(tovls_config("port", NULL) == 0); /* back to the default */
    if (failures) return 1;
    printf("capi: all checks passed\n");
    return 0;
}
