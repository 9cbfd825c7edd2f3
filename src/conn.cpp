// conn: the per-connection loop of a worker: read a head, let dispatch decide, write the
// answer, until the peer, the request limit, HTTP/1.0 or a stop ends it. Leans on plat_net
// for the socket, http_parse for the heads, dispatch and response for the answers.
#include "conn.h"
#include "dispatch.h"
#include <cstring>

// Send time-out of every accepted connection, in milliseconds.
static std::atomic<int> send_timeout_ms{SEND_TIMEOUT_MS_DEFAULT};

static int head_bad(int* bad, int code) {
    *bad = code;
    return -1;
}

int read_request(sock_t s, conn_in* in, http_req* r, int* bad, const std::atomic<int>* stop) {
    memset(r, 0, sizeof *r);
    int idle_ms = 0;
    size_t searched = 0;  // bytes already known to hold no blank line
    for (;;) {
        // Bytes left over from the previous head count first: a pipelined request.
        long at = head_find_end(in->buf, searched > 3 ? searched - 3 : 0, in->have);
        if (at >= 0) {
            size_t used = (size_t)at + 4;
            in->buf[at] = 0;
            int rc = parse_head(in->buf, (size_t)at, r, bad);
            size_t rest = in->have - used;
            if (rest) memmove(in->buf, in->buf + used, rest);
            in->have = rest;
            return rc;
        }
        searched = in->have;
        if (in->have >= HEAD_MAX_BYTES) return head_bad(bad, 431);
        long k = PLAT_IO_AGAIN;
        if (in->recv_waits) {
            // The socket's receive time-out is one wait slice: the receive is the wait, so a
            // request that is on its way costs one call instead of a poll and a receive.
            k = plat_recv(s, in->buf + in->have, HEAD_MAX_BYTES - in->have);
        } else {
            int w = plat_poll1(s, 1, WAIT_SLICE_MS);
            if (w < 0) return 0;
            if (w > 0) k = plat_recv(s, in->buf + in->have, HEAD_MAX_BYTES - in->have);
        }
        if (k == PLAT_IO_AGAIN) {
            // Silent slices add up over the whole head, whether or not bytes came between.
            idle_ms += WAIT_SLICE_MS;
            if (idle_ms >= IDLE_MAX_MS || stop->load()) return 0;
            continue;
        }
        if (k <= 0) return 0;
        if (memchr(in->buf + in->have, 0, (size_t)k)) return head_bad(bad, 400);
        in->have += (size_t)k;
    }
}

// Sends a then b whole; 0, or -1 at the first failed send (a send time-out included: the
// peer stopped reading).
static int send_all2(sock_t s, const char* a, size_t an, const char* b, size_t bn) {
    while (an + bn > 0) {
        long k = an > 0 ? plat_send2(s, a, an, b, bn) : plat_send2(s, b, bn, nullptr, 0);
        if (k <= 0) return -1;
        size_t took = (size_t)k;
        if (an > 0) {
            size_t from_a = took < an ? took : an;
            a += from_a;
            an -= from_a;
            took -= from_a;
        }
        b += took;
        bn -= took;
    }
    return 0;
}

// The head, then the file's bytes in pieces; the head shares its send with the first bytes of
// the file.
static int send_file(sock_t s, answer* a, char* chunk, const std::atomic<int>* stop) {
    size_t held = 0;
    if (a->file_left > 0 && a->head_n <= CHUNK_BYTES / 2) {
        memcpy(chunk, a->head, a->head_n);
        held = a->head_n;
    } else if (send_all2(s, a->head, a->head_n, nullptr, 0) != 0) {
        return -1;
    }
    while (a->file_left > 0) {
        if (stop->load()) return -1;
        size_t room = CHUNK_BYTES - held;
        size_t want = (long long)room < a->file_left ? room : (size_t)a->file_left;
        long long got = plat_fread_at(a->file, a->file_off, chunk + held, want);
        if (got <= 0) {  // the file shrank or a read failed: end the body short
            if (held) send_all2(s, chunk, held, nullptr, 0);
            return -1;
        }
        if (send_all2(s, chunk, held + (size_t)got, nullptr, 0) != 0) return -1;
        held = 0;
        a->file_off += got;
        a->file_left -= got;
    }
    return 0;
}

int answer_send(sock_t s, answer* a, char* chunk, const std::atomic<int>* stop) {
    int rc = a->file ? send_file(s, a, chunk, stop)
                     : send_all2(s, a->head, a->head_n, a->body, a->body ? a->body_n : 0);
    if (rc != 0) return -1;
    return a->close_after ? -1 : 0;
}

void serve_conn(sock_t s, conn_in* in, char* chunk, const std::atomic<int>* stop) {
    plat_sock_nodelay(s);
    plat_sock_send_timeout(s, send_timeout_ms.load());
    in->recv_waits = plat_sock_recv_timeout(s, WAIT_SLICE_MS) == 0 ? 1 : 0;
    in->have = 0;
    http_req rq;
    answer ans;
    answer_init(&ans);
    for (int reqs = 0; reqs < CONN_MAX_REQUESTS;) {
        int bad = 0;
        int rc = read_request(s, in, &rq, &bad, stop);
        if (rc == 0) break;
        if (rc < 0) {
            if (bad != 431 && bad != 505) bad = 400;
            const char* reason = bad == 431   ? "Request Header Fields Too Large"
                                 : bad == 505 ? "HTTP Version Not Supported"
                                              : "Bad Request";
            answer_simple(&ans, bad, reason, nullptr, nullptr, 0, nullptr, 0, 0);
            answer_send(s, &ans, chunk, stop);
            answer_free(&ans);
            req_free(&rq);
            break;
        }
        int keep = rq.minor == 1 ? 1 : 0;
        dispatch(&rq, keep, &ans);
        req_free(&rq);
        int hr = answer_send(s, &ans, chunk, stop);
        answer_free(&ans);
        if (!keep || hr != 0) break;
        ++reqs;
    }
}

void conn_set_send_timeout_ms(int ms) {
    send_timeout_ms.store(ms > 0 ? ms : SEND_TIMEOUT_MS_DEFAULT);
}
