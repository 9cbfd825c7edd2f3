#!/usr/bin/env python3
"""System calls per request, by kind, of one tovls-serve build: a 4 KiB file, the HTML listing
of a folder of one file and of one of 1,000 entries, its JSON page, a media server Browse of 50 items and the archive
of a one-file folder. Each kind is asked over one keep-alive connection, warmed up first, then
REPEAT times under strace attached to the server's one worker; the counts are divided by REPEAT.

  bench/calls_per_request.py BUILD/tovls-serve [BUILD/tovls-serve ...]

Prints one table: per kind, all calls and the file system calls among them, for each build."""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

import loopback

REPEAT = 20
FS_CALLS = {"openat", "openat2", "open", "close", "fstat", "newfstatat", "statx", "stat", "lstat",
            "readlink", "readlinkat", "getdents64", "pread64", "read", "lseek", "fcntl"}

BROWSE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
          's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
          '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
          '<ObjectID>0/media/videos</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>'
          '<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount>'
          '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>')


def fixture(top):
    media = os.path.join(top, "media")
    os.makedirs(os.path.join(media, "big"))
    os.makedirs(os.path.join(media, "videos"))
    os.makedirs(os.path.join(media, "one"))
    with open(os.path.join(media, "small.bin"), "wb") as f:
        f.write(os.urandom(4096))
    for i in range(1000):
        with open(os.path.join(media, "big", f"entry {i:04d}.txt"), "wb") as f:
            f.write(b"x" * (i % 97))
    for i in range(50):
        with open(os.path.join(media, "videos", f"clip {i:02d}.mp4"), "wb") as f:
            f.write(b"\0" * 1024)
    with open(os.path.join(media, "one", "only.txt"), "wb") as f:
        f.write(b"the one file\n")
    return media


def worker_tids(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid)


def ask(conn, kind):
    if kind == "browse":
        conn.request("POST", "/upnp/control/cds", body=BROWSE, headers={
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
    else:
        conn.request("GET", kind)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise SystemExit(f"{kind}: status {r.status}")
    return len(body)


def count(binary, media):
    port = loopback.free_port()
    srv = loopback.start([binary, "--threads", "1", "--port", str(port), "--upnp", media], port)
    try:
        kinds = [("file 4 KiB", "/media/small.bin"), ("listing of 1", "/media/one/"),
                 ("listing 1,000", "/media/big/"),
                 ("JSON page", "/media/big/?format=json"), ("Browse 50", "browse"),
                 ("zip of one file", "/media/one/?format=zip")]
        out = {}
        for label, kind in kinds:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for _ in range(3):
                ask(conn, kind)
            log = tempfile.mktemp(prefix="tovls-strace-")
            tids = worker_tids(srv.pid)
            args = ["strace", "-qq", "-o", log]
            for t in tids:
                args += ["-p", str(t)]
            st = subprocess.Popen(args, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            for _ in range(REPEAT):
                ask(conn, kind)
            time.sleep(0.3)
            st.send_signal(signal.SIGINT)
            st.wait(10)
            conn.close()
            calls = {}
            with open(log) as f:
                for line in f:
                    m = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
                    if m:
                        calls[m.group(1)] = calls.get(m.group(1), 0) + 1
            os.unlink(log)
            total = sum(calls.values())
            fs = sum(v for k, v in calls.items() if k in FS_CALLS)
            out[label] = (total / REPEAT, fs / REPEAT, calls)
        return out
    finally:
        loopback.stop(srv)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as top:
        media = fixture(top)
        results = [(b, count(b, media)) for b in argv[1:]]
    labels = list(results[0][1])
    head = "| request | " + " | ".join(f"{b}: all, file system" for b, _ in results) + " |"
    print(head)
    print("|---|" + "---|" * len(results))
    for label in labels:
        cells = [f"{r[label][0]:.1f}, {r[label][1]:.1f}" for _, r in results]
        print(f"| {label} | " + " | ".join(cells) + " |")
    if os.environ.get("TOVLS_CALLS_DETAIL"):
        for b, r in results:
            for label in labels:
                print(b, label, sorted(r[label][2].items(), key=lambda kv: -kv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
