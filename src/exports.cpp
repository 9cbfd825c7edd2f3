// exports: the change watcher with its callback, the host-side listing, link, media-type and
// path-verdict exports, and the two readers of the per-thread error state.
#include "internal.h"

extern "C" TOVLS_API int tovls_last_code(void) { return t_code_get(); }
extern "C" TOVLS_API const char* tovls_last_error(void) { return t_err_get(); }
