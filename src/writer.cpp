// writer: the one writer of answers: an answer's head and then its pieces in order, each send
// taking what the socket takes now, so that one answer never holds its loop. Leans on response
// for the answer record, plat_net for the sends and plat for reading files.
#include "writer.h"
#include "codes.h"
#include <atomic>
#include <cstdlib>
#include <cstring>

#define SENDS_PER_TURN 4  // file or source sends of one answer per turn; then the others' turn

static std::atomic<int> use_sendfile{1};

// 1 when some piece after piece i still has bytes to send: the kernel may then hold a send's
// bytes back for what follows.
static int more_after(const answer* a, int i) {
    for (int j = i + 1; j < a->pieces; ++j)
        if (a->piece[j].left > 0) return 1;
    return 0;
}

// The first piece's bytes, read into *copy, when it is a small file: they then leave with the
// head in one send. 0 when it is not, or cannot be read whole now (the file shrank: the send
// of the file finds that out).
static size_t small_file_bytes(answer* a, char** copy) {
    const body_piece* p = a->pieces ? &a->piece[0] : nullptr;
    if (!p || p->kind != PIECE_FILE || p->left <= 0 || p->left > SMALL_FILE_BYTES || !copy)
        return 0;
    if (!*copy) *copy = static_cast<char*>(malloc(CHUNK_BYTES));
    if (!*copy) return 0;
    long long got = plat_fread_at(p->file, p->at, *copy, (size_t)p->left);
    return got == p->left ? (size_t)got : 0;
}

// The copy buffer's size, and what a source makes into it at once.
static_assert(SOURCE_PIECE_BYTES <= CHUNK_BYTES, "a source's piece fits the copy buffer");

// Whether source piece p makes its next bytes into the loop's copy buffer: it has no bytes made
// and unsent, none in a block of its own, and no file ranges for the kernel. The bytes are then
// sent from there, and only what the socket leaves is kept (keep_unsent): most pages leave
// whole in one send, with no block made, filled and freed for them.
static bool makes_into_copy(const body_piece* p, char** copy) {
    return copy && p->kind == PIECE_SOURCE && !p->made && !p->span.next && p->left > 0 &&
           p->at == (long long)p->made_n;
}

// Makes source piece p's next bytes into *copy (allocated on first need): their count, or 0
// when it could not (memory short, or the source gave none or more than asked: the answer then
// fails as a short one would).
static size_t make_into_copy(body_piece* p, char** copy) {
    if (!*copy) *copy = static_cast<char*>(malloc(CHUNK_BYTES));
    if (!*copy) return 0;
    size_t want = p->left < SOURCE_PIECE_BYTES ? (size_t)p->left : (size_t)SOURCE_PIECE_BYTES;
    size_t got = p->src.read(p->src.st, *copy, want);
    if (got == 0 || got > want) return 0;
    p->left -= (long long)got;
    return got;
}

// Keeps the bytes [sent, n) of made, which the socket did not take, as source piece p's made and
// unsent bytes, in a block of its own. false when memory is short (nothing kept).
static bool keep_unsent(body_piece* p, const char* made, size_t n, size_t sent) {
    p->at = 0;
    p->made_n = 0;
    if (sent >= n) return true;
    p->made = static_cast<char*>(malloc(SOURCE_PIECE_BYTES));
    if (!p->made) return false;
    memcpy(p->made, made + sent, n - sent);
    p->made_n = n - sent;
    return true;
}

// One send of the rest of the head, with the first piece when it is in memory, a small file or
// a source's first bytes made into *copy.
static long send_head(sock_t s, answer* a, char** copy) {
    body_piece* p = a->pieces ? &a->piece[0] : nullptr;
    const char* body = nullptr;
    size_t body_n = 0;
    bool made = false;
    if (p && p->kind == PIECE_MEM && p->left > 0) {
        body = p->mem + p->at;
        body_n = (size_t)p->left;
    } else if (p && makes_into_copy(p, copy)) {
        body_n = make_into_copy(p, copy);
        if (!body_n) return PLAT_IO_CLOSED;
        body = *copy;
        made = true;
    } else if ((body_n = small_file_bytes(a, copy)) > 0) {
        body = *copy;
    }
    int more = made ? (p->left > 0 || more_after(a, 0)) : more_after(a, body ? 0 : -1);
    long k = plat_send2(s, a->head + a->head_sent, a->head_n - a->head_sent, body, body_n, more);
    size_t rest = a->head_n - a->head_sent;
    size_t of_head = k > 0 && (size_t)k < rest ? (size_t)k : (k > 0 ? rest : 0);
    if (made && !keep_unsent(p, body, body_n, k > 0 ? (size_t)k - of_head : 0))
        return PLAT_IO_CLOSED;
    if (k <= 0) return k;
    a->head_sent += of_head;
    if (body && !made) {
        p->at += (long long)((size_t)k - of_head);
        p->left -= (long long)((size_t)k - of_head);
    }
    return k;
}

// One send of a file piece: by the kernel, or read into *copy and sent. A send ends where the
// answer reaches a multiple of CHUNK_BYTES, so after the first (shortened by the head) every
// send starts on the grid the kernel cuts the stream into and leaves no small tail behind.
static long send_file(sock_t s, answer* a, body_piece* p, char** copy) {
    long long room = CHUNK_BYTES - a->sent % CHUNK_BYTES;
    size_t want = (size_t)(p->left < room ? p->left : room);
    if (!a->by_copy && use_sendfile.load()) {
        long k = plat_sendfile(s, plat_file_fd(p->file), p->at, want);
        if (k != PLAT_IO_UNSUPPORTED) return k == 0 ? PLAT_IO_CLOSED : k;  // 0: it shrank
        a->by_copy = 1;
    }
    if (!copy) return PLAT_IO_CLOSED;  // a writer without a copy buffer sends no such file
    if (!*copy) *copy = static_cast<char*>(malloc(CHUNK_BYTES));
    if (!*copy) return PLAT_IO_CLOSED;
    long long got = plat_fread_at(p->file, p->at, *copy, want);
    if (got <= 0) return PLAT_IO_CLOSED;  // shrank, or a read failed
    return plat_send2(s, *copy, (size_t)got, nullptr, 0, 0);
}

// One send by the kernel of the file range a source's span names; 0 when it names none, and
// SOURCE_WORKING when the source is at work on its next bytes.

static long send_span(sock_t s, answer* a, body_piece* p) {
    int fd = -1;
    long long off = 0, n = 0;
    if (!p->span.next) return 0;
    int kind = p->span.next(p->src.st, !a->by_copy && use_sendfile.load(), &fd, &off, &n);
    if (kind == SPAN_BUSY) return SOURCE_WORKING;
    if (kind != SPAN_FILE) return 0;
    long long most = n < p->left ? n : p->left;
    size_t want = most < CHUNK_BYTES ? (size_t)most : (size_t)CHUNK_BYTES;
    long k = plat_sendfile(s, fd, off, want);
    if (k == PLAT_IO_UNSUPPORTED) {
        a->by_copy = 1;  // the source reads them itself from now on
        return 0;
    }
    if (k == 0) return PLAT_IO_CLOSED;  // the file shrank
    if (k > 0) {
        p->span.sent(p->src.st, (size_t)k);
        p->left -= k;
    }
    return k;
}

// One send of a source piece, making the next bytes first when the last made are all sent.
static long send_made(sock_t s, answer* a, int i, char** copy) {
    body_piece* p = &a->piece[i];
    if (makes_into_copy(p, copy)) {
        size_t n = make_into_copy(p, copy);
        if (!n) return PLAT_IO_CLOSED;
        long k = plat_send2(s, *copy, n, nullptr, 0, p->left > 0 || more_after(a, i));
        if (!keep_unsent(p, *copy, n, k > 0 ? (size_t)k : 0)) return PLAT_IO_CLOSED;
        return k;
    }
    if (p->at == (long long)p->made_n) {
        long k = send_span(s, a, p);
        if (k != 0) return k;
        if (!p->made) p->made = static_cast<char*>(malloc(SOURCE_PIECE_BYTES));
        if (!p->made) return PLAT_IO_CLOSED;
        size_t want = p->left < SOURCE_PIECE_BYTES ? (size_t)p->left : (size_t)SOURCE_PIECE_BYTES;
        size_t got = p->src.read(p->src.st, p->made, want);
        if (got == 0 || got > want) return PLAT_IO_CLOSED;  // fewer bytes than announced
        p->made_n = got;
        p->at = 0;
        p->left -= (long long)got;
    }
    long k = plat_send2(s, p->made + p->at, p->made_n - (size_t)p->at, nullptr, 0,
                        p->left > 0 || more_after(a, i));
    if (k > 0) p->at += k;
    return k;
}

answer_step answer_write(sock_t s, answer* a, char** copy, long long* moved) {
    while (a->head_sent < a->head_n) {
        long k = send_head(s, a, copy);
        if (k == PLAT_IO_AGAIN) return ANSWER_AGAIN;
        if (k <= 0) return ANSWER_FAILED;
        *moved += k;
        a->sent += k;
    }
    for (int sends = 0; a->cur < a->pieces;) {
        body_piece* p = &a->piece[a->cur];
        bool made_unsent = p->kind == PIECE_SOURCE && p->at < (long long)p->made_n;
        if (p->left <= 0 && !made_unsent) {
            a->cur += 1;
            continue;
        }
        long k;
        if (p->kind == PIECE_MEM) {
            k = plat_send2(s, p->mem + p->at, (size_t)p->left, nullptr, 0, more_after(a, a->cur));
            if (k > 0) {
                p->at += k;
                p->left -= k;
            }
        } else {
            if (sends++ == SENDS_PER_TURN) return ANSWER_AGAIN;
            if (p->kind == PIECE_FILE) {
                k = send_file(s, a, p, copy);
                if (k > 0) {
                    p->at += k;
                    p->left -= k;
                }
            } else {
                k = send_made(s, a, a->cur, copy);
                if (k == SOURCE_WORKING) {
                    *moved += 1;
                    return ANSWER_AGAIN;
                }
            }
        }
        if (k == PLAT_IO_AGAIN) return ANSWER_AGAIN;
        if (k <= 0) return ANSWER_FAILED;
        *moved += k;
        a->sent += k;
    }
    return ANSWER_DONE;
}

void answer_set_sendfile(int on) { use_sendfile.store(on ? 1 : 0); }
