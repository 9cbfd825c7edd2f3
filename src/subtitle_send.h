// subtitle_send: a SubRip file answered as WebVTT, its length known before its head: counted
// first in slices of the loop's turns and kept by the file's identity in each loop's store,
// then made again as the socket takes it, from any offset, a bounded step a turn. Leans on
// subtitle for the conversion, response for the answer, node for the file.
#ifndef TOVLS_SUBTITLE_SEND_H
#define TOVLS_SUBTITLE_SEND_H

#include "http_parse.h"
#include "node.h"
#include "response.h"

// The answer to a file's address with format=vtt when the file is a SubRip one (its name ends
// in .srt, any case): 1, with a filled in (its file taken over from n), or a->again set while
// its length is being counted (the request is asked again in the loop's next turn); 0, nothing
// done, for any other file. charset: the named encoding's text (NULL: none came, or it did not
// decode), named: the parameter came (an encoding the converter does not read is 400).
int serve_vtt(answer* a, const http_req* rq, const char* rootname, const char* rel, node* n,
              const char* charset, bool named);
// A new turn of the calling loop: one more slice of counting may be done.
void subtitle_turn(void);
// Lets go of the calling loop's counts unasked for since now_ms - SUB_IDLE_MS (monotonic); -1:
// of everything it keeps, and of the store. 1 while counts under way are kept (a later trim has
// work), else 0.
int subtitle_trim(long long now_ms);
#define SUB_IDLE_MS 10000

#endif  // TOVLS_SUBTITLE_SEND_H
