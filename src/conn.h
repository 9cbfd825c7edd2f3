// conn: one connection served from its first request to its last: heads read from the socket
// into the connection's buffer, each answered through dispatch, each answer written out.
#ifndef TOVLS_CONN_H
#define TOVLS_CONN_H

#include "http_parse.h"
#include "plat_net.h"
#include "response.h"
#include <atomic>
#include <cstddef>

#define WAIT_SLICE_MS 250
#define IDLE_MAX_MS 30000
#define CHUNK_BYTES 262144
#define CONN_MAX_REQUESTS 1000
#define SEND_TIMEOUT_MS_DEFAULT 60000

// The bytes a connection has received but not yet parsed: a head in progress or the start of
// a pipelined next request. One per worker; reset for every new connection.
struct conn_in {
    char* buf;       // HEAD_MAX_BYTES + 1 bytes
    size_t have;     // bytes held from buf[0]
    int recv_waits;  // 1 when the socket's receive time-out is WAIT_SLICE_MS: recv waits itself
};

// The next request of the connection. 1 parsed (*r needs req_free), 0 end quietly (closed,
// idle too long, or *stop set), -1 with *bad 400 / 431 / 505.
int read_request(sock_t s, conn_in* in, http_req* r, int* bad, const std::atomic<int>* stop);
// Sends the answer, head first, the file body in pieces through chunk (CHUNK_BYTES). 0, or -1
// when the connection must close: a failed send, *stop set, or a file that gave fewer bytes
// than the head announced.
int answer_send(sock_t s, answer* a, char* chunk, const std::atomic<int>* stop);
// Serves requests on s until it ends; the caller closes s. *stop winds it down.
void serve_conn(sock_t s, conn_in* in, char* chunk, const std::atomic<int>* stop);

void conn_set_send_timeout_ms(int ms);  // test hook; <= 0 restores the default of 60000

#endif  // TOVLS_CONN_H
