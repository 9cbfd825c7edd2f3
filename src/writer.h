// writer: the one writer of answers over a non-blocking socket: it sends what the socket takes
// now of an answer record, from where the last call stopped.
#ifndef TOVLS_WRITER_H
#define TOVLS_WRITER_H

#include "plat_net.h"
#include "response.h"

enum answer_step {
    ANSWER_DONE,     // every byte was sent
    ANSWER_AGAIN,    // the socket takes no more now: wait until it is writable
    ANSWER_FAILED,   // the peer is gone, or a body gave fewer bytes than the head announced
};
// Sends what the socket takes now of a, from where the last call stopped, and adds the bytes
// it took to *moved (a source's step of work towards its next bytes counts as one: the send
// time-out measures a client that stopped reading, not a long computation). A file goes to the kernel in sends of at most CHUNK_BYTES, or through
// *copy (CHUNK_BYTES, allocated here on first need and freed by the caller; copy NULL for a
// writer that sends no file) where the kernel cannot send it; after a few such sends the call
// returns ANSWER_AGAIN, so one answer never holds the loop.
answer_step answer_write(sock_t s, answer* a, char** copy, long long* moved);

// Test hook: 0 sends every file by positioned read and send; 1 (the default) lets the kernel.
void answer_set_sendfile(int on);

#endif  // TOVLS_WRITER_H
