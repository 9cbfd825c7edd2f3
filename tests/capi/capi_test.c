/* The public header compiled as C and linked against the shared library: proves the header
 * and the C linkage of a few exports. */
#include "tovls.h"
#include <stdio.h>
#include <string.h>

/* Makes one straight run of calls into the library and compares each result with the value
   expected. A check that fails prints its condition and line and adds to this count, and the run
   goes on, so one pass reports every failure before main turns the count into exit status 1. The
   library keeps its last error, its settings and its roots between calls, so many checks depend on
   the ones before them and can't be reordered freely. */
static int failures = 0;
/* The condition is evaluated once, so calls that change state can stand inside it. The do/while
   makes the macro a single statement that takes its own semicolon. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) { fprintf(stderr, "FAILED: %s (line %d)\n", #cond, __LINE__); failures++; } \
    } while (0)

int main(void) {
    long long a = 0, b = 0;
    int partial = 0;
    CHECK(strcmp(tovls_version(), TOVLS_EXPECTED_VERSION) == 0);
    /* Has to run before the first refused call, while no error has been recorded. */
    CHECK(tovls_last_code() == 0);
    CHECK(strcmp(tovls_last_error(), "") == 0);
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
    /* An accepted call clears the code and text left by the refused one just before it. */
    CHECK(tovls_config("port", "0") == 0);
    CHECK(tovls_last_code() == 0);
    CHECK(strcmp(tovls_last_error(), "") == 0);
    CHECK(tovls_is_running() == 0);
    CHECK(tovls_port() == 0);
    CHECK(tovls_root_count() == 0);
    CHECK(strcmp(tovls_roots_json(), "[]") == 0);
    CHECK(strcmp(tovls_mime_for("clip.MKV"), "video/x-matroska") == 0);
    CHECK(tovls_safe_rel("a/../b") == 404);
    /* The last 100 of 1000 bytes start at 1000 - 100 = 900 and end at 999, the end being
       inclusive. The && reads a and b only after the call has filled them. */
    CHECK(tovls_parse_range("bytes=-100", 1000, &a, &b, &partial) == 0 && a == 900 && b == 999);
    CHECK(tovls_add_root("bad/name", "/") == TOVLS_EINVAL);
    CHECK(strcmp(tovls_last_error(), "root name must not hold '/', as \"bad/name\" does") == 0);
    CHECK(tovls_on_change(NULL, NULL) == 0);
    {
        /* Facts from C: the record's fields by name, the batch refused whole or stored. */
        tovls_facts f[2];
        /* Fields not set below stay 0 or NULL. f[1] then copies f[0] and differs in its path
           alone, so nothing else can cause its refusal. */
        memset(f, 0, sizeof f);
        f[0].path = "a.mp3";
        f[0].size = 10;
        f[0].mtime = 1700000000;
        f[0].duration_ms = 1000;
        f[0].title = "A";
        f[0].thumb = "a.jpg";
        f[1] = f[0];
        f[1].path = "../b.mp3";
        CHECK(tovls_put_facts("nosuch", f, 1) == TOVLS_ENOENT);
        CHECK(tovls_add_root("tmp", "/tmp") == 0);
        /* Records are counted from 0, so the message's record 1 is the second. The same array
           passes below with a count of 1, which leaves the bad record out. */
        CHECK(tovls_put_facts("tmp", f, 2) == TOVLS_EUNSAFE);
        CHECK(strcmp(tovls_last_error(), "record 1: path \"../b.mp3\" is not a path in a root") == 0);
        CHECK(tovls_put_facts("tmp", f, 1) == 0);
        CHECK(tovls_put_facts(NULL, f, 1) == TOVLS_EINVAL);
        CHECK(tovls_remove_facts("tmp", "a.mp3") == 0);
        /* A NULL path is accepted where a NULL root name is refused. */
        CHECK(tovls_remove_facts("tmp", NULL) == 0);
        CHECK(tovls_remove_facts(NULL, NULL) == TOVLS_EINVAL);
        CHECK(tovls_notify_change("tmp", "a.mp3") == 0);
        CHECK(tovls_notify_change("tmp", NULL) == 0);
        CHECK(tovls_notify_change("nosuch", NULL) == TOVLS_ENOENT);
        CHECK(tovls_notify_change("tmp", "../b.mp3") == TOVLS_EUNSAFE);
        CHECK(tovls_config("facts_memory_mib", "2048") == TOVLS_EINVAL);
        CHECK(strcmp(tovls_last_error(), "facts_memory_mib must be 1..1024, not \"2048\"") == 0);
        CHECK(tovls_config("facts_memory_mib", "1") == 0);
        CHECK(tovls_config("facts_memory_mib", NULL) == 0);
        CHECK(tovls_config("thumb_dir", "/nonexistent-tovls-folder") == TOVLS_EINVAL);
        CHECK(tovls_config("thumb_dir", "/tmp") == 0);
        CHECK(tovls_config("thumb_dir", "") == 0);
        CHECK(tovls_remove_root("tmp") == 0);
    }
    CHECK(tovls_config("port", NULL) == 0); /* back to the default */
    if (failures) return 1;
    printf("capi: all checks passed\n");
    return 0;
}
