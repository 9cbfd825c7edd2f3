// error: the calling thread's result code and message, set where a failure's cause is known
// and read back by tovls_last_code and tovls_last_error.
#ifndef TOVLS_ERROR_H
#define TOVLS_ERROR_H

#include "../include/tovls.h"  // the result codes
#include "bounds.h"

// Records code with a printf-style message (cut after 511 bytes) for this thread.
void set_error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_ok(void);             // code 0, message ""
int t_code_get(void);
const char* t_err_get(void);   // the thread's own buffer

#endif  // TOVLS_ERROR_H
