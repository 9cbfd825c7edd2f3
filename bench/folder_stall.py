#!/usr/bin/env python3
"""How long /api/ping waits while archives' lists are made and large folders examined: one
tovls-serve build serves a flat folder of 99,000 files, a deep tree of 99,000 files whose paths
are about 3.7 KB long and a folder of 100,000 videos; for the archives of the first two and the
playlist and the page of the third, 4 client processes repeat the HEAD while one client asks
/api/ping every 10 ms over its own connection and times each answer. Then 8 readers ask for each archive and stop
reading after its head, and the server's peak resident memory is read.

  bench/folder_stall.py BUILD/tovls-serve [--threads N] [--seconds S] [--keep DIR]

The fixture is made in a temporary folder (or kept in DIR, made there once and reused). Prints,
for each folder, the ping's p50, p99 and worst time, and the HEADs answered by status; then the
statuses the stalled readers got and the server's peak memory (VmHWM) while they held on."""
import argparse
import http.client
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import loopback

FILES = 99000
VIDEOS = 100000
DEEP_LEVELS = 15           # folders of 240-byte names above the files: 3.6 KB
DEEP_FOLDERS = 99          # at the bottom, each holding FILES / DEEP_FOLDERS files
HEADERS = {"Accept": "*/*"}


def make_files(dirfd, prefix, count, suffix=""):
    for i in range(count):
        os.close(os.open(f"{prefix}{i:06d}{suffix}", os.O_CREAT | os.O_WRONLY, 0o644,
                         dir_fd=dirfd))


def fixture(top):
    done = os.path.join(top, ".made")
    if os.path.exists(done):
        return
    flat = os.path.join(top, "flat")
    os.makedirs(flat, exist_ok=True)
    fd = os.open(flat, os.O_RDONLY)
    make_files(fd, "file-", FILES)
    os.close(fd)
    path = os.path.join(top, "deep")
    for level in range(DEEP_LEVELS):
        path = os.path.join(path, f"{level:02d}" + "d" * 238)
    os.makedirs(path, exist_ok=True)
    for k in range(DEEP_FOLDERS):
        sub = os.path.join(path, f"{k:02d}")
        os.makedirs(sub, exist_ok=True)
        fd = os.open(sub, os.O_RDONLY)
        make_files(fd, "f" * 93 + "-", FILES // DEEP_FOLDERS)
        os.close(fd)
    videos = os.path.join(top, "videos")
    os.makedirs(videos, exist_ok=True)
    fd = os.open(videos, os.O_RDONLY)
    make_files(fd, "a video of the family, part ", VIDEOS, ".mp4")
    os.close(fd)
    open(done, "w").close()


def repeat_head(port, target, seconds, out):
    """One client: the archive's HEAD again and again over one connection, for seconds."""
    counts = {}
    end = time.monotonic() + seconds
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while time.monotonic() < end:
        try:
            conn.request("HEAD", target, headers=HEADERS)
            r = conn.getresponse()
            r.read()
            counts[r.status] = counts.get(r.status, 0) + 1
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        except (OSError, http.client.HTTPException):
            counts["error"] = counts.get("error", 0) + 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.close()
    out.put(counts)


def measure(port, target, seconds):
    out = multiprocessing.Queue()
    heads = [multiprocessing.Process(target=repeat_head, args=(port, target, seconds, out))
             for _ in range(4)]
    for p in heads:
        p.start()
    time.sleep(0.2)  # every HEAD client has asked once
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    times = []
    end = time.monotonic() + seconds - 0.4
    while time.monotonic() < end:
        t0 = time.monotonic()
        conn.request("GET", "/api/ping")
        r = conn.getresponse()
        r.read()
        times.append(time.monotonic() - t0)
        time.sleep(0.01)
    conn.close()
    counts = {}
    for _ in heads:
        for k, v in out.get().items():
            counts[k] = counts.get(k, 0) + v
    for p in heads:
        p.join()
    times.sort()
    return times, counts


def stalled(port, target, readers=8):
    """readers GETs of target whose clients take the head and stop: their statuses."""
    held, statuses = [], {}
    for _ in range(readers):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(120)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        head = s.recv(12)
        status = int(head[9:12]) if len(head) == 12 else 0
        statuses[status] = statuses.get(status, 0) + 1
        held.append(s)
    return held, statuses


def quantile(sorted_times, q):
    return sorted_times[min(len(sorted_times) - 1, int(q * len(sorted_times)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--keep")
    a = ap.parse_args()
    top = a.keep or tempfile.mkdtemp(prefix="tovls-stall-")
    os.makedirs(top, exist_ok=True)
    print(f"making the fixture in {top} ...", flush=True)
    fixture(top)
    port = loopback.free_port()
    srv = loopback.start([a.binary, "--threads", str(a.threads), "--port", str(port),
                          f"b={top}"], port)
    try:
        print(f"{'answer':8} {'pings':>6} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}  HEADs by status")
        rows = [("flat", "/b/flat/?format=zip"), ("deep", "/b/deep/?format=zip"),
                ("m3u", "/b/videos/?format=m3u"), ("page", "/b/videos/")]
        for name, target in rows:
            times, counts = measure(port, target, a.seconds)
            ms = [t * 1000 for t in times]
            print(f"{name:8} {len(ms):6d} {quantile(ms, 0.5):8.2f} {quantile(ms, 0.99):8.2f} "
                  f"{ms[-1]:8.2f}  {counts}", flush=True)
        held = []
        for name in ("flat", "deep"):
            socks, statuses = stalled(port, f"/b/{name}/?format=zip")
            held += socks
            time.sleep(1)
            print(f"8 stalled readers of {name}: {statuses}; server peak {loopback.memory_mib(srv.pid)['VmHWM']:.0f} MiB",
                  flush=True)
        for s in held:
            s.close()
    finally:
        loopback.stop(srv)
        if not a.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
