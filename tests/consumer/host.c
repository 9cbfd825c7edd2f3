/* A host as an application would write it, public header only: serves one file from a fresh
 * temporary folder on a free port, fetches /api/ping and the file over a plain socket with
 * HTTP/1.0, compares the bytes and stops. Built by find_package, add_subdirectory and
 * pkg-config alike; exits 0 when everything matched. */
#define _POSIX_C_SOURCE 200809L
#include "tovls.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { FILE_BYTES = 70000, REPLY_MAX_BYTES = 1 << 20, RECV_CALLS_MAX = 4096 };

static unsigned char s_reply[REPLY_MAX_BYTES];

/* Sends "GET path HTTP/1.0" to 127.0.0.1:port and reads until the server closes; the body's
 * length or -1 on any failure or a status other than 200. *body points into s_reply. */
static long fetch(int port, const char* path, const unsigned char** body) {
    struct sockaddr_in a;
    struct timeval tv = { 5, 0 };  /* a silent server fails the run instead of hanging it */
    char req[512];
    long got = 0;
    int calls = 0, n = snprintf(req, sizeof req, "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0 || send(s, req, (size_t)n, 0) != n) {
        close(s);
        return -1;
    }
    while (got < REPLY_MAX_BYTES && calls++ < RECV_CALLS_MAX) {
        ssize_t r = recv(s, s_reply + got, (size_t)(REPLY_MAX_BYTES - got), 0);
        if (r < 0) { close(s); return -1; }  /* timeout or error */
        if (r == 0) break;                   /* HTTP/1.0: the server closes after the reply */
        got += r;
    }
    close(s);
    for (long i = 0; i + 4 <= got; i++) {
        if (memcmp(s_reply + i, "\r\n\r\n", 4) != 0) continue;
        if (i < 12 || memcmp(s_reply, "HTTP/1.", 7) != 0 || memcmp(s_reply + 8, " 200 ", 5) != 0)
            return -1;  /* the status line says 200 whatever version the server speaks */
        *body = s_reply + i + 4;
        return got - (i + 4);
    }
    return -1;  /* no end of head */
}

static int fail(const char* what) {
    fprintf(stderr, "host: %s (%d %s)\n", what, tovls_last_code(), tovls_last_error());
    return 1;
}

static int serve_and_check(const char* dir, const unsigned char* data) {
    const unsigned char* body = NULL;
    long n;
    if (tovls_config("bind_ip", "127.0.0.1") != 0 || tovls_config("port", "0") != 0)
        return fail("config refused");
    if (tovls_add_root("media", dir) != 0) return fail("add_root failed");
    if (tovls_start() != 0) return fail("start failed");
    n = fetch(tovls_port(), "/api/ping", &body);
    if (n != 8 || memcmp(body, "i am ok!", 8) != 0) { tovls_stop(); return fail("ping answer"); }
    n = fetch(tovls_port(), "/media/clip.bin", &body);
    if (n != FILE_BYTES || memcmp(body, data, FILE_BYTES) != 0) {
        tovls_stop();
        return fail("file bytes differ");
    }
    tovls_stop();
    if (tovls_is_running() != 0) return fail("still running after stop");
    return 0;
}

int main(void) {
    static unsigned char data[FILE_BYTES];
    char dir[] = "/tmp/tovls-host-XXXXXX", file[64];
    FILE* f;
    int rc;
    for (int i = 0; i < FILE_BYTES; i++) data[i] = (unsigned char)((i * 7 + i / 256) & 0xff);
    if (!mkdtemp(dir)) { perror("mkdtemp"); return 1; }
    snprintf(file, sizeof file, "%s/clip.bin", dir);
    f = fopen(file, "wb");
    rc = !f || fwrite(data, 1, FILE_BYTES, f) != FILE_BYTES;
    if (f && fclose(f) != 0) rc = 1;
    rc = rc ? fail("cannot write the file") : serve_and_check(dir, data);
    unlink(file);
    rmdir(dir);
    if (rc == 0) printf("host: tovls %s served ping and file\n", tovls_version());
    return rc;
}
