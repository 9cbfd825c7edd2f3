// uuid: the device identity as text: the check of a UUID's text form, and the UUID derived
// from a name, always the same for the same name (a name-based UUID over SHA-1, written here
// so that nothing outside the C library is needed).
#ifndef TOVLS_UUID_H
#define TOVLS_UUID_H

#include "bounds.h"
#include <cstddef>

#define SHA1_BYTES 20

// 1 when s[0, n) is a UUID in its text form: 8-4-4-4-12 hex digits of either case, nothing
// around them; 0 for anything else.
int uuid_text_ok(const char* s, size_t n);
// The same text in lower case into out (UUID_TEXT_BYTES); s must pass uuid_text_ok.
void uuid_lower(const char* s, char* out);
// The name-based UUID of name[0, n) within this library's own namespace, as lower-case text
// into out (UUID_TEXT_BYTES): the same name gives the same UUID on every device and start.
void uuid_from_name(const char* name, size_t n, char* out);
// The SHA-1 digest of d[0, n) into out.
void sha1_digest(const void* d, size_t n, unsigned char out[SHA1_BYTES]);

#endif  // TOVLS_UUID_H
