#!/usr/bin/env python3
"""The same bytes of a request head sent to tovls-serve, nginx and lighttpd (loopback only).

  bench/grammar_peers.py SERVE

Each row is one burst of bytes on a fresh connection; the table shows the status lines each
server sent back, in order ("200 200" is two answers to what one reader would take as one
request), and "-" for a connection closed with no answer. The peers run from the
configurations of bench/peers (set as installed: the lines marked "stock only" kept), each on a
port of its own in a temporary folder, and are stopped by their PIDs. A server that is not
installed is left out. Standard library only; prints a Markdown table.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import loopback

HERE = os.path.dirname(os.path.abspath(__file__))

# A request that a reader taking "X-A: a\n" as a line end would see as the first one's body.
INNER = b"GET /files/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

ROWS = [
    ("lines end in CR LF (control)",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
    ("bare LF inside a field line, then a Content-Length",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\nContent-Length: %d\r\n\r\n"
     % len(INNER) + INNER),
    ("bare CR inside a value",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\nConnection: close\r\n\r\n"),
    ("a field line without a colon",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding chunked\r\n"
     b"Connection: close\r\n\r\n"),
    ("every line ends in LF alone",
     b"GET /files/a.txt HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n"),
    ("two ranges that do not touch",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1,5-6\r\n"
     b"Connection: close\r\n\r\n"),
    ("two ranges that overlap",
     b"GET /files/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-4,3-6\r\n"
     b"Connection: close\r\n\r\n"),
]


def fill(template, values):
    out = []
    for line in open(template):
        if line.rstrip().endswith(("# wide only", "# tuned only")):
            continue
        for k, v in values.items():
            line = line.replace("@%s@" % k, v)
        out.append(line)
    return "".join(out)


def start(name, serve, data, run):
    port = loopback.free_port()
    values = {"NAME": name, "PORT": str(port), "DATA": data, "RUN": run, "WORKERS": "1",
              "CONNECTIONS": "64", "FDS": "1024"}
    if name == "tovls":
        cmd = [serve, "--port", str(port), "files=" + os.path.join(data, "files")]
    elif name == "nginx":
        conf = os.path.join(run, "nginx.conf")
        with open(conf, "w") as f:
            f.write(fill(os.path.join(HERE, "peers", "nginx.conf.in"), values))
        cmd = ["nginx", "-p", run, "-c", conf]
    else:
        conf = os.path.join(run, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(fill(os.path.join(HERE, "peers", "lighttpd.conf.in"), values))
        cmd = ["lighttpd", "-D", "-f", conf]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not loopback.wait_port(port, proc):
        loopback.stop(proc)
        return None, None
    return proc, port


def statuses(port, data):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(1.5)
    try:
        s.sendall(data)
        got = loopback.read_to_close(s)
    except OSError:
        got = b""
    finally:
        s.close()
    codes = re.findall(rb"HTTP/1\.[01] (\d{3})", got)
    kinds = re.findall(rb"(?i)content-type: *multipart/byteranges", got)
    text = " ".join(c.decode() for c in codes) or "-"
    return text + (" multipart" if kinds else "")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    serve = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="grammar-")
    os.chmod(top, 0o755)  # a peer's workers may run as another user
    data = os.path.join(top, "data")
    os.makedirs(os.path.join(data, "files"))
    for n in ("a.txt", "b.txt"):
        with open(os.path.join(data, "files", n), "w") as f:
            f.write("0123456789\n")
    names = ["tovls"] + [p for p in ("nginx", "lighttpd") if shutil.which(p)]
    table = {}
    try:
        for name in names:
            run = os.path.join(top, name)
            os.makedirs(run)
            proc, port = start(name, serve, data, run)
            if not proc:
                table[name] = ["did not start"] * len(ROWS)
                continue
            try:
                table[name] = [statuses(port, r[1]) for r in ROWS]
            finally:
                loopback.stop(proc)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("| bytes | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for i, (label, _) in enumerate(ROWS):
        print("| %s | %s |" % (label, " | ".join(table[n][i] for n in names)))


if __name__ == "__main__":
    main()
