// subtitle: SubRip text turned into WebVTT over buffers, a piece at a time, in bounded memory:
// the text's encodings read (UTF-8, UTF-16 either way, Windows-1252, Latin-1), its line ends,
// cues and times, the cue text's markup kept, dropped or escaped. No file, no socket: the caller
// feeds bytes. Leans on text for the builder and the one UTF-8 validator and decimal reader.
#ifndef TOVLS_SUBTITLE_H
#define TOVLS_SUBTITLE_H

#include "bounds.h"
#include "text.h"
#include <cstddef>

// The encodings a text is read in. SUB_GUESS: none named and no UTF-16 byte-order mark seen, so
// the whole text decides (UTF-8 when all of it is, else Windows-1252).
enum sub_enc { SUB_GUESS = 0, SUB_UTF8, SUB_UTF16LE, SUB_UTF16BE, SUB_CP1252, SUB_LATIN1 };

// One conversion's state: the text fed so far and the WebVTT made of it. Plain data, no heap
// of its own; a few KiB (two line buffers), so callers keep it on the heap.
struct sub_conv {
    int enc;             // SUB_UTF8 .. SUB_LATIN1
    int bad;             // 1 once bytes came that are no text in enc (UTF-8: no UTF-8)
    int state;           // where in a cue the next line falls
    int cr;              // the last character was a CR: a LF right after it ends no line
    int fresh;           // no character yet: a byte-order mark is dropped
    unsigned char part[4];  // the start of a character cut by the end of a feed
    int part_n;
    unsigned high;       // UTF-16: a high surrogate waiting for its low one (0 none)
    char line[SUB_LINE_BYTES];  // the line being read, UTF-8; longer lines lose their tail
    size_t line_n;
    sbuf* out;           // where the WebVTT goes (NULL: counted only)
    long long skip;      // bytes of WebVTT not given to out (counted still)
    long long made;      // bytes of WebVTT made so far, skipped ones included
    char cue[SUB_CUE_LINE_BYTES];  // one cue line as it is sent, escapes made
};

// A conversion of text in enc (SUB_UTF8 .. SUB_LATIN1) into out (NULL: count only), its first
// skip bytes counted but not given to out; the WebVTT header is made at once.
void sub_init(sub_conv* c, int enc, sbuf* out, long long skip);
// Feeds the next n bytes of the text. Never fails: what cannot be read becomes U+FFFD, and a
// cue whose times are malformed is left out. A refused append leaves out->failed set.
void sub_feed(sub_conv* c, const char* in, size_t n);
// The text ended: its last line (no line end needed) and cue are finished.
void sub_end(sub_conv* c);

// The encoding a text's first bytes (n of them, 2 are enough) name by a byte-order mark:
// SUB_UTF16LE or SUB_UTF16BE, else SUB_GUESS.
int sub_sniff(const char* head, size_t n);
// The encoding a charset name names (utf-8, utf-16le, utf-16be, windows-1252, iso-8859-1, ASCII
// case ignored), or -1.
int sub_charset(const char* name);

#endif  // TOVLS_SUBTITLE_H
