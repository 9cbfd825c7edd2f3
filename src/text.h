// text: the growable text builder and the text helpers every layer above shares: HTML, XML,
// URL and JSON escaping, the one link builder, percent-decoding, case-blind comparison and
// search, the natural order of names, decimal digits and the one decimal reader, base64, a
// comparison whose time does not depend on a secret, and the one UTF-8 validator. Addresses as
// text are addr_text's, dates dates'.
#ifndef TOVLS_TEXT_H
#define TOVLS_TEXT_H

#include "bounds.h"
#include <cstddef>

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
// An answer made piece by piece as the socket takes it: up to cap bytes into buf from piece,
// its first *at bytes handed out already, next(st) making the next piece into it whenever it is
// used up (false: none more, or none made whole). The count copied; 0 at the end.
size_t sb_pieces_read(sbuf* piece, size_t* at, char* buf, size_t cap, bool (*next)(void*),
                      void* st);
const char* sb_str(const sbuf* b);                   // never NULL
int sb_putc(sbuf* b, char c);                        // 0 or -1
int sb_puts(sbuf* b, const char* s);                 // NULL appends nothing, returns 0
int sb_putn(sbuf* b, const char* s, size_t n);       // NUL bytes included
int sb_printf(sbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sb_put_dec(sbuf* b, long long v);                // the decimal digits of v; 0 or -1

struct sbuf_scope {  // releases the builder when the block ends
    sbuf b;
    sbuf_scope() { sb_init(&b); }
    ~sbuf_scope() { sb_free(&b); }
    sbuf_scope(const sbuf_scope&) = delete;
    sbuf_scope& operator=(const sbuf_scope&) = delete;
};

// The decimal digits of v, '-' first when negative, written at the end of out; returns where
// they start (out + DEC_BYTES - count). No terminator.
char* dec_digits(long long v, char (&out)[DEC_BYTES]);

void sb_html(sbuf* b, const char* s);                // HTML text and attribute escaping
// The Content-Disposition line (CR LF included) of the given kind ("attachment" or "inline")
// that names the file NAME then ext (ASCII, as ".zip"): the plain filename (at most 100 bytes
// of the name, cut before a UTF-8 sequence, its other bytes, quotes and controls as '_') and
// filename* with the same bytes percent-encoded. 0, or -1 once b has failed.
int sb_disposition(sbuf* b, const char* how, const char* name, const char* ext);
size_t html_escaped_len(const char* s);              // the bytes sb_html makes of s
// Text as XML character data or an attribute value: '&', '<', '>', '"' and '\'' as sb_html
// escapes them, tab, LF and CR as references, and every byte XML cannot carry (another control
// byte, broken UTF-8, U+FFFE, U+FFFF) as U+FFFD.
void sb_xml(sbuf* b, const char* s);
int sb_url_encode(sbuf* b, const char* s);           // all but [A-Za-z0-9-._~]; always 0
size_t url_encoded_len(const char* s);               // the bytes sb_url_encode makes of s
// The one way a link is built from a relative path: rel (NULL: "") with every byte but '/'
// percent-encoded as sb_url_encode has it, each segment cut to its first seg_max bytes (0: none
// cut). 0, or -1 once the builder has failed.
int sb_url_path(sbuf* b, const char* rel, size_t seg_max);
// "?key=" and key percent-encoded, appended to a link that has no query of its own, so that a
// client keeping no cookie presents the server key with it (a playlist's entries); appends
// nothing for NULL or "". 0, or -1 once the builder has failed.
int sb_key_query(sbuf* b, const char* key);
// The contents of a JSON string (no quotes): a byte that starts no well-formed UTF-8 sequence
// is written as U+FFFD, so the text stays valid JSON whatever bytes a name holds.
void sb_json_str(sbuf* b, const char* s);
// Percent-decodes s into out (outn >= 1). 0, or -1 (NULL s, bad escape, no room).
int url_decode(const char* s, char* out, size_t outn, int plus_space, size_t* out_len);

// v quoted for a failure message into out (outn >= QUOTED_BYTES): between double quotes, with
// '"', '\\', control bytes and bytes outside well-formed UTF-8 as \xNN, the rest as it is;
// past QUOTED_VALUE_MAX_BYTES it is cut at a character's end and "..." follows the quote.
// NULL reads as NULL, without quotes.
void quote_value(const char* v, char* out, size_t outn);

char fold_ascii(char c);                             // 'A'..'Z' to 'a'..'z', others as they are
int str_ieq(const char* a, const char* b);           // ASCII case-insensitive equality
// 1 when the an bytes at a equal the C string b, ASCII case ignored.
int str_ieq_n(const char* a, size_t an, const char* b);
const char* str_iprefix(const char* s, const char* prefix);  // past the prefix, or NULL
char* x_strdup(const char* s);                       // NULL for NULL or no memory

// Decodes the base64 text s[0, n) (RFC 4648 section 4, padding optional) into out (outn bytes,
// a terminator added). 0 with *out_len, or -1 for any other byte, a cut-off group or no room.
int base64_decode(const char* s, size_t n, char* out, size_t outn, size_t* out_len);

// 1 when a (presented, an bytes) equals b (secret, bn bytes); time depends on an only.
int const_time_eq(const char* a, size_t an, const char* b, size_t bn);

// The length (1..4) of the well-formed UTF-8 sequence at s[0, n), or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short); the
// code point into *cp when cp is not NULL.
int utf8_seq_len(const char* s, size_t n, unsigned* cp);

// The one reader of a decimal number: s[0, n) holds digits only (no sign, no blank, at least
// one). 0 with the value in *out; 1 when it passes max (*out = max then); -1 for any other form
// (*out untouched).
int dec_read(const char* s, size_t n, unsigned long long max, unsigned long long* out);

// <0, 0, >0 as a sorts before, with or after b in the natural order of names (a listing's
// SORT_NATURAL): runs of digits compared as numbers (leading zeros aside), other bytes with
// ASCII case ignored, then the bytes themselves.
int natural_cmp(const char* a, const char* b);
// 1 when name holds text (ASCII case ignored); an empty text is in every name.
int name_holds(const char* name, const char* text);

#endif  // TOVLS_TEXT_H
