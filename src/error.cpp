// error: two trivially destructible thread-locals hold each thread's code and message, so
// threads never see each other's failures. Leans on the C library's formatting only.
#include "error.h"
#include <cstdarg>
#include <cstdio>

static thread_local int t_code = 0;
static thread_local char t_err[ERR_MSG_BYTES];

void set_error(int code, const char* fmt, ...) {
    t_code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);  // a longer message is cut after 511 bytes
    va_end(ap);
}

void set_ok(void) {
    t_code = 0;
    t_err[0] = 0;
}

int t_code_get(void) { return t_code; }
const char* t_err_get(void) { return t_err; }
