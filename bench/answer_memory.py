#!/usr/bin/env python3
"""Peak memory of tovls-serve while stalled readers hold the answers it makes from folders
(loopback only).

  bench/answer_memory.py [--only FORM,...] SERVE [SERVE...]

The fixtures are made once under $TMPDIR/tovls-answer-memory:
  videos  100,000 videos with 196-byte names
  long    99,000 files with paths of about 3.7 KB: a chain of 13 folders with 250-byte names,
          the files at its end with 200-byte names
  amp     500 videos whose names are 240 '&' and a number

Each form runs against a fresh server (--upnp, 4 threads, listing_memory_mib at its default of
64 MiB):
  html    100 readers of the HTML listing of videos
  json    100 readers of its first JSON page
  m3u     100 readers of its M3U
  zip     8 readers of the archive of long
  browse  1,000 readers of a Browse of amp's children

A reader connects with a 4 KiB receive buffer, sends its request and reads nothing. Once every
request is sent and the server's resident memory has stayed put for a second, its peak (VmHWM)
is read; then each reader's first bytes give the status it got (a Browse past the budget is
500 with the fault 501). One line per form and binary: the readers' statuses, the peak before
them (after one whole answer of the form, except the archive's, so the folder's kept names are
in it) and under them with the resident memory then, and whether what the readers added
stays within the budget and 16 MiB. Standard library only. Each form starts the server itself on a free port and
stops it.
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

import loopback

BUDGET_MIB = 64
SLACK_MIB = 16   # what the server may hold beyond the budget: its pieces in the writer, its lists
FORMS = ("html", "json", "m3u", "zip", "browse")


def fixtures():
    top = os.path.join(os.environ.get("TMPDIR", tempfile.gettempdir()), "tovls-answer-memory")
    done = os.path.join(top, ".complete")
    if os.path.exists(done):
        return top
    os.makedirs(top, exist_ok=True)
    videos = os.path.join(top, "videos")
    os.makedirs(videos, exist_ok=True)
    for i in range(100000):
        name = ("Some Film Title %07d " % i).ljust(192, "x") + ".mkv"  # 196 bytes
        open(os.path.join(videos, name), "wb").close()
    deep = os.path.join(top, "long")
    for level in range(13):
        deep = os.path.join(deep, ("level %02d " % level).ljust(250, "d"))
    os.makedirs(deep, exist_ok=True)
    fd = os.open(deep, os.O_RDONLY | os.O_DIRECTORY)  # the files created relative to it
    try:
        for i in range(99000):
            name = ("file %06d " % i).ljust(196, "f") + ".bin"  # 200 bytes
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    amp = os.path.join(top, "amp")
    os.makedirs(amp, exist_ok=True)
    for i in range(500):
        open(os.path.join(amp, "&" * 240 + "%03d.mp4" % i), "wb").close()
    open(done, "wb").close()
    return top


class Server:
    def __init__(self, serve, roots):
        self.port = loopback.free_port()
        self.proc = loopback.start(
            [serve, "--port", str(self.port), "--threads", "4", "--upnp"] + roots, self.port)

    def mem(self):
        return loopback.memory_mib(self.proc.pid)

    def settle(self, limit_s=120):
        """Waits until VmRSS stays within 1 MiB for a second (or limit_s passes)."""
        t0 = time.monotonic()
        last, since = self.mem()["VmRSS"], time.monotonic()
        while time.monotonic() - t0 < limit_s:
            time.sleep(0.2)
            now = self.mem()["VmRSS"]
            if abs(now - last) > 1.0:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 1.0:
                return

    def stop(self):
        loopback.stop(self.proc, 20)


def browse_request(object_id):
    body = ('<?xml version="1.0"?>\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            "<ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
            "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
            "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>" % object_id).encode()
    head = ("POST /upnp/control/cds HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


def get_request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


# form: (root argument, request, readers, warm up with one whole answer)
def form_of(name, top):
    if name == "html":
        return "v=" + os.path.join(top, "videos"), get_request("/v/"), 100, True
    if name == "json":
        return "v=" + os.path.join(top, "videos"), get_request("/v/?format=json"), 100, True
    if name == "m3u":
        return "v=" + os.path.join(top, "videos"), get_request("/v/?format=m3u"), 100, True
    if name == "zip":
        return "l=" + os.path.join(top, "long"), get_request("/l/?format=zip"), 8, False
    return "a=" + os.path.join(top, "amp"), browse_request("0/a"), 1000, True


def whole_answer(port, request):
    s = socket.create_connection(("127.0.0.1", port), 60)
    s.sendall(request.replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n", 1))
    n = 0
    while True:
        k = s.recv(1 << 20)
        if not k:
            break
        n += len(k)
    s.close()
    return n


def status_of(s):
    s.settimeout(10)
    try:
        got = s.recv(4096)
    except OSError:
        return "none"
    if len(got) < 12:
        return "closed" if not got else "short"
    code = got[9:12].decode("ascii", "replace")
    if code == "500" and b"<errorCode>" in got:
        e = got.split(b"<errorCode>", 1)[1].split(b"<", 1)[0].decode("ascii", "replace")
        return "500 fault " + e
    return code


def tally(codes):
    out = {}
    for c in codes:
        out[c] = out.get(c, 0) + 1
    return ", ".join("%s x %d" % (k, v) for k, v in sorted(out.items()))


def run_form(serve, name, top):
    root, request, readers, warm = form_of(name, top)
    srv = Server(serve, [root])
    held = []
    try:
        if warm:
            whole_answer(srv.port, request)
        srv.settle()
        before = srv.mem()["VmHWM"]
        for _ in range(readers):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", srv.port))
            s.sendall(request)
            held.append(s)
        srv.settle()
        under = srv.mem()
        peak, rss = under["VmHWM"], under["VmRSS"]
        codes = [status_of(s) for s in held]
    finally:
        for s in held:
            s.close()
        srv.stop()
    grown = peak - before
    verdict = "within" if grown <= BUDGET_MIB + SLACK_MIB else "PAST"
    print("%-6s %5d readers  %-30s  peak %7.1f MiB before, %7.1f MiB under them (resident"
          " %7.1f): grew %7.1f MiB, %s the budget + %d MiB" % (name, readers, tally(codes), before,
                                                             peak, rss, grown, verdict, SLACK_MIB))
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    only = FORMS
    if len(args) >= 2 and args[0] == "--only":
        only = tuple(args[1].split(","))
        args = args[2:]
    if not args or any(f not in FORMS for f in only):
        sys.stderr.write(__doc__)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
    top = fixtures()
    for serve in args:
        print("== %s" % serve)
        for name in only:
            run_form(serve, name, top)
    return 0


if __name__ == "__main__":
    sys.exit(main())
