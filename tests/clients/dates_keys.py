#!/usr/bin/env python3
"""The clients people fetch with, on the server's dates and on a key a TV can type. wget -N keeps
the server's time on the file and, run again, leaves the unchanged file alone (the server answers
its If-Modified-Since with 304); curl -R stamps the file with the server's time, and curl -z with
that file's time gets 304, with an older time 200. mpv, handed the playlist in natural order,
plays track 2 before track 10. With a key, curl and mpv reach a keyed folder through
http://x:KEY@ADDRESS/ (Basic: any user, the key as the password), and without it get 401."""
import os
import sys
import urllib.parse

import harness
from harness import Failure

MTIME = 1700000000  # the server's files' time: Tue, 14 Nov 2023 22:13:20 GMT
TRACKS = ["Track 1.wav", "Track 10.wav", "Track 2.wav"]  # the name order
NATURAL = ["Track 1.wav", "Track 2.wav", "Track 10.wav"]


def build(ffmpeg, folder):
    os.makedirs(folder)
    for i, name in enumerate(TRACKS):
        harness.run([ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                     f"sine=frequency={300 + 100 * i}:duration=0.3:sample_rate=8000",
                     "-c:a", "pcm_s16le", os.path.join(folder, name)])
    with open(os.path.join(folder, "notes.txt"), "wb") as f:
        f.write(b"same size marker\n")
    for name in TRACKS + ["notes.txt"]:
        os.utime(os.path.join(folder, name), (MTIME, MTIME))


def mpv_played(mpv, url):
    """The URLs mpv opened, in order, playing url through; fails unless every item played."""
    p = harness.run([mpv, "--no-config", "--load-scripts=no", "--ytdl=no", "--osc=no",
                     "--input-terminal=no", "--msg-level=all=info", "--untimed", "--vo=null",
                     "--ao=null", "--network-timeout=15", url], timeout=60, check=False)
    log = (p.stdout + p.stderr).decode(errors="replace")
    seen = [line[len("Playing: "):].strip() for line in log.splitlines()
            if line.startswith("Playing: ")]
    if p.returncode != 0:
        raise Failure(f"mpv {url} exited {p.returncode} having opened {seen}\n{log[-3000:]}")
    return seen


def dates(wget, curl, base, tmp):
    url = base + "notes.txt"
    # wget -N: the server's time on the file; the second run fetches nothing.
    into = os.path.join(tmp, "wget")
    os.makedirs(into)
    p = harness.run([wget, "-N", "-S", "-P", into, url], timeout=60)
    log = p.stderr.decode(errors="replace")
    if "invalid" in log.lower():
        raise Failure(f"wget found a header invalid:\n{log}")
    got = os.path.join(into, "notes.txt")
    if int(os.stat(got).st_mtime) != MTIME:
        raise Failure(f"wget -N left the time {os.stat(got).st_mtime}, want {MTIME}\n{log}")
    with open(got, "wb") as f:  # the same size and time, other bytes: a refetch would show
        f.write(b"SAME SIZE MARKER\n")
    os.utime(got, (MTIME, MTIME))
    p = harness.run([wget, "-N", "-S", "-P", into, url], timeout=60)
    log = p.stderr.decode(errors="replace")
    with open(got, "rb") as f:
        kept = f.read()
    if kept != b"SAME SIZE MARKER\n" or "304" not in log:
        raise Failure(f"wget -N fetched the unchanged file again: {kept!r}\n{log}")

    # curl -R stamps the file; -z with its time is a 304, with an older one a 200.
    stamped = os.path.join(tmp, "curl-notes.txt")
    harness.run([curl, "-sS", "-R", "-o", stamped, url], timeout=60)
    if int(os.stat(stamped).st_mtime) != MTIME:
        raise Failure(f"curl -R left the time {os.stat(stamped).st_mtime}, want {MTIME}")
    older = os.path.join(tmp, "older")
    with open(older, "wb"):
        pass
    os.utime(older, (MTIME - 1, MTIME - 1))
    for since, want in [(stamped, "304"), (older, "200")]:
        p = harness.run([curl, "-sS", "-o", os.devnull, "-w", "%{http_code}", "-z", since, url],
                        timeout=60)
        if p.stdout.decode() != want:
            raise Failure(f"curl -z {since}: {p.stdout.decode()}, want {want}")
    print("wget -N kept the server's time and skipped the unchanged file (304); curl -R stamped "
          "it; curl -z gave 304, and 200 for an older copy")


def test(serve, build_dir, tmp):
    wget = harness.need("wget", "wget")
    curl = harness.need("curl", "curl")
    mpv = harness.need("mpv", "mpv")
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    root = os.path.join(tmp, "music")
    build(ffmpeg, os.path.join(root, "Album"))

    with harness.Server(serve, ["music=" + root]) as srv:
        base = srv.urls["music"] + "Album/"
        dates(wget, curl, base, tmp)
        seen = mpv_played(mpv, base + "?format=m3u&sort=natural")
        want = [base + urllib.parse.quote(n) for n in NATURAL]
        if seen != want:
            raise Failure(f"mpv played {seen}, want {want}")
        print(f"mpv played the natural-order playlist as {[os.path.basename(s) for s in seen]}")

    key = f"tv key/{os.getpid()}&="
    keyfile = os.path.join(tmp, "key")
    with open(keyfile, "w") as f:
        f.write(key + "\n")
    enc = urllib.parse.quote(key, safe="")
    with harness.Server(serve, ["music=" + root], ["--key-file", keyfile]) as srv:
        base = srv.urls["music"] + "Album/"
        keyed = base.replace("http://", f"http://x:{enc}@", 1)
        for url, want in [(base + "notes.txt", "401"), (keyed + "notes.txt", "200"),
                          (keyed.replace(enc, "wrong", 1) + "notes.txt", "401")]:
            p = harness.run([curl, "-sS", "-o", os.devnull, "-w", "%{http_code}", url], timeout=60)
            if p.stdout.decode() != want:
                raise Failure(f"curl {url}: {p.stdout.decode()}, want {want}")
        seen = mpv_played(mpv, keyed + "?format=m3u&sort=natural")
        # A player carries no address's user and password over to a playlist's entries: each
        # carries the key as its parameter.
        want = [base + urllib.parse.quote(n) + "?key=" + enc for n in NATURAL]
        if seen != want:
            raise Failure(f"mpv through {keyed} played {seen}, want {want}")
        names = NATURAL
        print(f"curl and mpv reached the keyed folder through http://x:KEY@...; mpv played {names}")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
