#!/usr/bin/env python3
"""Opens many connections to one loopback server and holds them, for bench/run.

  hold_connections.py idle PORT COUNT PATH READY_FILE
      Each connection asks for PATH once (HTTP/1.1, keep-alive), reads the whole answer and then
      stays silent: an idle keep-alive connection.
  hold_connections.py stalled PORT COUNT PATH READY_FILE
      Each connection, with a 32 KiB receive buffer, asks for PATH (a large file), reads its
      first bytes and never reads again: a download whose reader stopped.

When every connection is in place (or has failed) the line "ready HELD FAILED SECONDS" goes
into READY_FILE. On SIGTERM the line "held N" goes to stdout, N being the connections still
established (not closed or reset by the server), and every connection is reset (no TIME_WAIT
left behind on this side), then the helper exits. Standard library only; loopback only.
"""

import errno
import os
import resource
import selectors
import signal
import socket
import struct
import sys
import time

IN_FLIGHT = 256       # connections being opened at once: the server's listen queue stays short
OPEN_LIMIT_S = 120    # the opening phase ends after this long, whatever is still pending
RCVBUF = 32 * 1024    # receive buffer of a stalled reader, set before connect (small window)
FIRST_BYTES = 4096    # a stalled reader reads until the head and this many bytes have come
TCP_ESTABLISHED = 1   # tcpi_state in struct tcp_info


class Conn:
    __slots__ = ("sock", "state", "buf", "need")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connect"
        self.buf = b""
        self.need = -1  # bytes of the whole answer once its head is known


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("idle", "stalled"):
        sys.stderr.write(__doc__)
        return 2
    mode, port, count, path, ready_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4], sys.argv[5]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
    sel = selectors.DefaultSelector()
    held, failed = [], 0
    started = 0
    pending = 0
    t0 = time.monotonic()

    def fail(c):
        nonlocal failed, pending
        sel.unregister(c.sock)
        c.sock.close()
        failed += 1
        pending -= 1

    def done(c):
        nonlocal pending
        sel.unregister(c.sock)  # from here on the connection is silent
        held.append(c.sock)
        pending -= 1

    while (started < count or pending > 0) and not stop:
        if time.monotonic() - t0 > OPEN_LIMIT_S:
            break
        while started < count and pending < IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if mode == "stalled":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            started += 1
            pending += 1
            c = Conn(s)
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failed += 1
                pending -= 1
                continue
            sel.register(s, selectors.EVENT_WRITE, c)
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            try:
                if c.state == "connect":
                    if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        fail(c)
                        continue
                    c.sock.send(request)  # a few dozen bytes: one send takes them all
                    c.state = "answer"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536 if mode == "idle" else FIRST_BYTES)
            except OSError:
                fail(c)
                continue
            if not data:
                fail(c)
                continue
            c.buf += data
            if c.need < 0:
                end = c.buf.find(b"\r\n\r\n")
                if end < 0:
                    continue
                head = c.buf[:end].decode("latin-1").lower()
                if not head.startswith("http/1.1 2"):
                    fail(c)  # refused (a 503 at a connection cap, say): not a held connection
                    continue
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip() == "content-length":
                        length = int(value.strip())
                c.need = end + 4 + length
            if mode == "stalled":
                if len(c.buf) >= min(c.need, c.buf.find(b"\r\n\r\n") + 4 + FIRST_BYTES):
                    c.buf = b""
                    done(c)
            elif len(c.buf) >= c.need:
                c.buf = b""
                done(c)

    with open(ready_file + ".part", "w") as f:
        f.write("ready %d %d %.1f\n" % (len(held), failed + pending, time.monotonic() - t0))
    os.rename(ready_file + ".part", ready_file)

    while not stop:
        time.sleep(0.1)  # the handler ends the sleep; a signal before it is seen by the test

    alive = 0
    for s in held:
        try:
            info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
            if info[0] == TCP_ESTABLISHED:
                alive += 1
        except OSError:
            pass
    print("held %d" % alive, flush=True)
    linger = struct.pack("ii", 1, 0)
    for s in held:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        except OSError:
            pass
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
