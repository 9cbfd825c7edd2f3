#!/usr/bin/env python3
"""Measures how tovls-serve holds up against clients that press on its limits (loopback only).

  bench/hardening.py [--only NAME,...] SERVE [SERVE...]

Runs each scenario against each tovls-serve binary given (say an older build and this one) and
prints one line per figure:

  descriptors  the server's soft descriptor limit set to 1024, the default connection cap:
               1000 concurrent range downloads of a large file, each stalled after its head;
               the statuses they got (a 404 for a file that exists is the fault)
  listing      200 stalled readers of the HTML listing of a 100,000-entry folder (the fixture
               of bench/listing_memory); the server's resident memory (VmRSS, VmHWM)
  idle         the default cap; 5,000 idle keep-alive connections, then 2,000 silent ones, then
               20 fresh clients one after another: their statuses and the slowest answer
  drain        3,000 pipelined requests for a 4 KiB file over one connection whose reader is
               slow: the answers that arrived (of 1,000) and how the connection ended
  refusals     max_connections 2, both held by stalled downloads: 300 clients that send a
               request at once; resets among their ends (a refused client should see only the
               server's orderly end)

Standard library only. Each scenario starts the server itself on a free port and stops it.
"""

import os
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import loopback

TCP_CLOSE = 7
TCP_CLOSE_WAIT = 8


def raise_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, n))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Server:
    def __init__(self, serve, roots, extra=(), nofile=None):
        self.port = loopback.free_port()
        pre = None
        if nofile:
            pre = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = loopback.start([serve, "--port", str(self.port)] + list(extra) + roots,
                                   self.port, preexec_fn=pre)

    def mem(self):
        return {k: int(v) for k, v in loopback.memory_mib(self.proc.pid).items()}

    def stop(self):
        loopback.stop(self.proc)


def connect(port, rcvbuf=None, timeout=10):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def request(path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, extra)).encode()


def read_head(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        k = s.recv(65536)
        if not k:
            break
        buf += k
    return buf


def status_of(head):
    try:
        return int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def tcp_state(s):
    return struct.unpack("B", s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


def tally(codes):
    out = {}
    for c in codes:
        out[c] = out.get(c, 0) + 1
    return " ".join("%s x %d" % (k, v) for k, v in sorted(out.items(), key=lambda kv: str(kv[0])))


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def descriptors(serve, tmp):
    d = os.path.join(tmp, "files")
    os.makedirs(d, exist_ok=True)
    sparse(os.path.join(d, "big.bin"), 1 << 30)
    srv = Server(serve, ["f=" + d], nofile=1024)
    codes, held = [], []
    try:
        for i in range(1000):
            try:
                s = connect(srv.port, rcvbuf=4096, timeout=5)
                s.sendall(request("/f/big.bin", "Range: bytes=%d-\r\n" % (i * 4096)))
                held.append(s)
            except OSError:
                codes.append("connect failed")
        for s in held:
            try:
                codes.append(status_of(read_head(s)))
            except socket.timeout:
                codes.append("time-out")
            except OSError:
                codes.append("reset")
    finally:
        for s in held:
            s.close()
        srv.stop()
    return "1000 range downloads, soft limit 1024: " + tally(codes)


def listing(serve, tmp):
    n = 100000
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tovls-listing-memory-%d" % n)
    if not os.path.exists(os.path.join(d, ".complete")):
        os.makedirs(d, exist_ok=True)
        for i in range(n):
            name = ("Some Film Title %07d " % i).ljust(192, "x") + ".mkv"
            open(os.path.join(d, name), "wb").close()
        open(os.path.join(d, ".complete"), "wb").close()
    srv = Server(serve, ["big=" + d])
    held, codes = [], []
    try:
        base = srv.mem()
        for _ in range(200):
            s = connect(srv.port, rcvbuf=32768, timeout=60)
            s.sendall(request("/big/"))
            held.append(s)
        for s in held:
            codes.append(status_of(read_head(s)))
        time.sleep(1)
        m = srv.mem()
    finally:
        for s in held:
            s.close()
        srv.stop()
    return "200 stalled readers of a 100,000-entry listing: %s; VmRSS %d MiB (%d MiB idle), " \
           "VmHWM %d MiB" % (tally(codes), m["VmRSS"], base["VmRSS"], m["VmHWM"])


def open_many(port, count, send):
    """count connections at once, each sending send (b"" for none) and reading one answer."""
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        conns.append(s)
        sel.register(s, selectors.EVENT_WRITE, [0, b""])
        if len(conns) % 256 == 0:
            pump(sel, send, 0.5)
    pump(sel, send, 10)
    return conns


def pump(sel, send, secs):
    end = time.time() + secs
    while time.time() < end and sel.get_map():
        for key, ev in sel.select(0.1):
            s, st = key.fileobj, key.data
            if st[0] == 0 and ev & selectors.EVENT_WRITE:
                if send:
                    try:
                        s.send(send)
                    except OSError:
                        pass
                    st[0] = 1
                    sel.modify(s, selectors.EVENT_READ, st)
                else:
                    sel.unregister(s)
            elif ev & selectors.EVENT_READ:
                try:
                    k = s.recv(65536)
                except OSError:
                    k = b""
                st[1] += k
                if not k or b"i am ok!" in st[1]:
                    sel.unregister(s)


def idle(serve, tmp):
    raise_limit(20000)
    srv = Server(serve, [tmp], nofile=20000)
    lat, codes = [], []
    try:
        keep = open_many(srv.port, 5000, request("/api/ping"))
        silent = open_many(srv.port, 2000, b"")
        for _ in range(20):
            t0 = time.time()
            try:
                s = connect(srv.port, timeout=40)
                s.sendall(request("/api/ping"))
                codes.append(status_of(read_head(s)))
                s.close()
            except OSError:
                codes.append("failed")
            lat.append((time.time() - t0) * 1000)
    finally:
        srv.stop()
    for s in keep + silent:
        s.close()
    return "cap 1024, 5,000 idle + 2,000 silent held, 20 fresh clients: %s; slowest %.0f ms, " \
           "median %.0f ms" % (tally(codes), max(lat), sorted(lat)[len(lat) // 2])


def drain(serve, tmp):
    d = os.path.join(tmp, "four")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "four.bin"), "wb") as f:
        f.write(os.urandom(4096))
    srv = Server(serve, ["f=" + d])
    pad = "p" * 120
    many = request("/f/four.bin", "User-Agent: %s\r\n" % pad) * 3000
    try:
        s = connect(srv.port, rcvbuf=16384, timeout=20)
        import threading
        t = threading.Thread(target=lambda: _send_quiet(s, many))
        t.start()
        got, how = b"", "time-out"
        while True:
            try:
                k = s.recv(8192)
            except ConnectionResetError:
                how = "reset"
                break
            except socket.timeout:
                break
            if not k:
                how = "orderly end"
                break
            got += k
            time.sleep(0.0003)
        t.join()
        s.close()
    finally:
        srv.stop()
    return "3,000 pipelined 4 KiB requests, slow reader: %d of 1000 answers, then %s" % (
        got.count(b"HTTP/1.1 200 OK\r\n"), how)


def _send_quiet(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def refusals(serve, tmp):
    d = os.path.join(tmp, "files")
    os.makedirs(d, exist_ok=True)
    sparse(os.path.join(d, "big.bin"), 1 << 30)
    srv = Server(serve, ["f=" + d], extra=["--max-connections", "2"])
    held, resets, busy = [], 0, 0
    try:
        for _ in range(2):
            s = connect(srv.port, rcvbuf=4096)
            s.sendall(request("/f/big.bin"))
            s.recv(1024)
            held.append(s)
        clients = []
        for _ in range(300):
            s = connect(srv.port)
            s.sendall(request("/api/ping"))
            clients.append(s)
        time.sleep(0.5)
        for s in clients:
            got = loopback.read_to_close(s)
            busy += got.startswith(b"HTTP/1.1 503 ")
            resets += tcp_state(s) == TCP_CLOSE  # a reset ended it; an orderly end waits for us
            s.close()
    finally:
        for s in held:
            s.close()
        srv.stop()
    return "300 refusals at the cap: %d answered 503, %d ended by a reset" % (busy, resets)


SCENARIOS = [("descriptors", descriptors), ("listing", listing), ("idle", idle),
             ("drain", drain), ("refusals", refusals)]


def main():
    args = sys.argv[1:]
    only = None
    if len(args) >= 2 and args[0] == "--only":
        only = args[1].split(",")
        args = args[2:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    raise_limit(20000)
    for name, fn in SCENARIOS:
        if only and name not in only:
            continue
        for serve in args:
            with tempfile.TemporaryDirectory() as tmp:
                print("%-12s %s: %s" % (name, serve, fn(serve, tmp)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
