#!/usr/bin/env python3
"""A folder as one zip download, read by the archive tools people use: unzip -t, bsdtar -tvf and
Python's zipfile each read the archive of a nested folder with Japanese, spaced and quoted names,
an empty folder and links that stay inside or lead out; every file extracted equals its source.
Ranges of the archive asked for on a fresh server (so the CRCs they need are read from the files
first) equal the same bytes of the whole; curl -C - finishes a download cut in the middle; an
If-Range with the tag of a folder since changed gets the whole new archive; HEAD tells the
length; the page links the archive; with a key, the archive needs it as any address does."""
import io
import os
import random
import subprocess
import sys
import urllib.error
import urllib.request
import zipfile

import harness
from harness import Failure

FILES = {  # path below the folder: size in bytes (several span the server's 64 KiB makes)
    "Album/01 intro.mp3": 200_001,
    "Album/日本語の曲.flac": 70_000,
    "Album/it's \"quoted\" & <odd>.txt": 17,
    "Season 1/ep 01.mkv": 1_300_000,
    "Season 1/deep/er/most.txt": 5,
    "top.txt": 0,
}


def make_fixture(root):
    rnd = random.Random(26)
    data = {}
    for rel, size in FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data[rel] = rnd.randbytes(size)
        with open(path, "wb") as f:
            f.write(data[rel])
    os.mkdir(os.path.join(root, "empty"))
    with open(os.path.join(root, ".hidden"), "wb") as f:
        f.write(b"never archived")
    os.mkfifo(os.path.join(root, "a pipe"))
    os.symlink("Album/日本語の曲.flac", os.path.join(root, "link in.flac"))   # a file inside
    os.symlink("Season 1/deep", os.path.join(root, "deep link"))           # a folder inside
    os.symlink("/etc/hostname", os.path.join(root, "link out"))            # leads out: left out
    os.symlink("..", os.path.join(root, "Album", "up"))                    # a loop: left out
    data["link in.flac"] = data["Album/日本語の曲.flac"]
    data["deep link/er/most.txt"] = data["Season 1/deep/er/most.txt"]
    folders = {"Album/", "Season 1/", "Season 1/deep/", "Season 1/deep/er/", "empty/",
               "deep link/", "deep link/er/"}
    return data, folders


def fetch(url, headers=None, method="GET"):
    """Status, lower-cased headers and body of one request."""
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()


def check_archive(tmp, label, blob, data, folders):
    """The three readers on one archive, and every file extracted byte for byte."""
    path = os.path.join(tmp, label + ".zip")
    with open(path, "wb") as f:
        f.write(blob)
    names = set(data) | folders
    out = harness.run(["unzip", "-t", path]).stdout.decode()
    if "No errors detected" not in out:
        raise Failure(f"{label}: unzip -t says\n{out}")
    listed = harness.run(["bsdtar", "-tvf", path]).stdout.decode().splitlines()
    got = {line.split(None, 8)[8] for line in listed}
    if got != names:
        raise Failure(f"{label}: bsdtar lists {sorted(got ^ names)} unlike the folder")
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad:
            raise Failure(f"{label}: zipfile finds a bad CRC in {bad}")
        infos = {i.filename: i for i in z.infolist()}
        if set(infos) != names:
            raise Failure(f"{label}: zipfile names {sorted(set(infos) ^ names)} unlike the folder")
        for name, info in infos.items():
            if not info.flag_bits & 0x800 or info.compress_type != zipfile.ZIP_STORED:
                raise Failure(f"{label}: {name} is not stored with the UTF-8 flag")
            if name in data:
                harness.check_bytes(f"{label}: zipfile reads {name}", z.read(name), data[name])
    dest = os.path.join(tmp, label + ".out")
    harness.run(["unzip", "-q", path, "-d", dest])
    for rel, want in data.items():
        with open(os.path.join(dest, rel), "rb") as f:
            harness.check_bytes(f"{label}: unzip extracts {rel}", f.read(), want)
    if not os.path.isdir(os.path.join(dest, "empty")):
        raise Failure(f"{label}: unzip made no empty folder")


# Names that are not UTF-8 (a card written by an old camera, a Latin-1 folder): the names as
# bytes, and what each reader must open. Two of them differ only in bytes that are not UTF-8.
RAW_NAMES = [b"caf\xe9.txt", b"a\xff", b"a\xfe", b"ok \xc3\xa9.txt", b"d\xe9p\xf4t/in.txt"]


def check_raw_names(serve, tmp):
    """Every reader opens an archive with names that are not UTF-8, each a name of its own."""
    seven = harness.need("7z", "p7zip-full")
    root = os.path.join(tmp, "raw").encode()
    os.mkdir(root)
    for n in RAW_NAMES:
        path = os.path.join(root, n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"bytes of " + n)
    with harness.Server(serve, ["raw=" + root.decode("utf-8", "surrogateescape")]) as srv:
        status, _, blob = fetch(srv.urls["raw"] + "?format=zip")
    if status != 200:
        raise Failure(f"the archive of raw names: want 200, got {status}")
    path = os.path.join(tmp, "raw.zip")
    with open(path, "wb") as f:
        f.write(blob)
    with zipfile.ZipFile(path) as z:
        if z.testzip() is not None:
            raise Failure("zipfile finds a bad CRC among raw names")
        files = [i for i in z.infolist() if not i.is_dir()]
        if len({i.filename for i in files}) != len(RAW_NAMES):
            raise Failure(f"zipfile reads {sorted(i.filename for i in files)}: not {len(RAW_NAMES)} names")
        for i in files:
            want_utf8 = i.filename == "ok é.txt"  # the one name that is UTF-8 throughout
            if bool(i.flag_bits & 0x800) != want_utf8:
                raise Failure(f"{i.filename!r}: the UTF-8 flag is {'set' if i.flag_bits & 0x800 else 'off'}")
    out = harness.run(["unzip", "-t", path]).stdout.decode("utf-8", "replace")
    if "No errors detected" not in out:
        raise Failure(f"unzip -t on raw names says\n{out}")
    listed = harness.run(["bsdtar", "-tf", path]).stdout.splitlines()
    if len([n for n in listed if not n.endswith(b"/")]) != len(RAW_NAMES):
        raise Failure(f"bsdtar lists {listed}")
    out = harness.run([seven, "t", path]).stdout.decode("utf-8", "replace")
    if "Everything is Ok" not in out:
        raise Failure(f"7z t on raw names says\n{out}")
    dest = os.path.join(tmp, "raw.out")
    harness.run([seven, "x", "-o" + dest, path])
    got = []
    for dirpath, _, names in os.walk(dest.encode()):
        got += [os.path.join(dirpath, n) for n in names]
    if len(got) != len(RAW_NAMES):
        raise Failure(f"7z extracts {got}: not {len(RAW_NAMES)} files")


def test(serve, build_dir, tmp):
    harness.need("unzip", "unzip")
    harness.need("bsdtar", "libarchive-tools")
    curl = harness.need("curl", "curl")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    data, folders = make_fixture(root)
    with harness.Server(serve, ["shelf=" + root]) as srv:
        url = srv.urls["shelf"] + "?format=zip"

        status, h, body = fetch(url, method="HEAD")
        size = int(h.get("content-length", "-1"))
        want_disp = "attachment; filename=\"shelf.zip\"; filename*=UTF-8''shelf.zip"
        if (status != 200 or h.get("content-type") != "application/zip" or body or size <= 0
                or h.get("content-disposition") != want_disp or not h.get("etag")):
            raise Failure(f"HEAD: want 200, application/zip, a length, {want_disp}, a tag; got {status} {h}")
        tag = h["etag"]

        # Ranges first, while the server has seen none of the files: each needs CRCs read first.
        ranges = [(0, 29), (100, 150_000), (size // 2, size // 2 + 70_000), (size - 600, size - 1),
                  (size - 22, size - 1)]
        parts = []
        for a, b in ranges:
            status, h, part = fetch(url, {"Range": f"bytes={a}-{b}", "If-Range": tag})
            if status != 206 or h.get("content-range") != f"bytes {a}-{b}/{size}" or len(part) != b - a + 1:
                raise Failure(f"range {a}-{b}: got {status} {h.get('content-range')} and {len(part)} bytes")
            parts.append(part)

        status, h, whole = fetch(url)
        if status != 200 or len(whole) != size or h.get("etag") != tag:
            raise Failure(f"GET: want 200 of {size} bytes tagged {tag}; got {status}, {len(whole)}, {h.get('etag')}")
        for (a, b), part in zip(ranges, parts):
            harness.check_bytes(f"range {a}-{b} against the whole", part, whole[a:b + 1])
        check_archive(tmp, "whole", whole, data, folders)

        # curl -C -: a download cut in the middle, finished by a second run.
        cut = os.path.join(tmp, "cut.zip")
        with open(cut, "wb") as f:
            f.write(whole[: size // 2 + 12345])
        base = [curl, "--silent", "--show-error", "--max-time", "30", "--fail"]
        harness.run(base + ["-C", "-", "-o", cut, url])
        with open(cut, "rb") as f:
            resumed = f.read()
        harness.check_bytes("curl -C - (the resumed archive)", resumed, whole)
        check_archive(tmp, "resumed", resumed, data, folders)

        # The folder changes: the old tag no longer names the bytes, so the whole new archive.
        more = os.urandom(1000)
        with open(os.path.join(root, "Album", "01 intro.mp3"), "ab") as f:
            f.write(more)
        data["Album/01 intro.mp3"] += more
        status, h, fresh = fetch(url, {"Range": "bytes=100-", "If-Range": tag})
        if status != 200 or h.get("etag") == tag or len(fresh) != size + 1000:
            raise Failure(f"If-Range after a change: want 200 of {size + 1000} bytes with a new tag; "
                          f"got {status}, {len(fresh)} bytes, tag {h.get('etag')}")
        check_archive(tmp, "changed", fresh, data, folders)

        # A byte rewritten in place with the modification time set back (as cp -p or a tagger
        # that keeps times does): the same size and time, yet not the bytes whose CRC was kept.
        ep = os.path.join(root, "Season 1", "ep 01.mkv")
        was = os.stat(ep)
        with open(ep, "r+b") as f:
            f.seek(777)
            old = f.read(1)
            f.seek(777)
            f.write(bytes([old[0] ^ 0x5A]))
        os.utime(ep, ns=(was.st_atime_ns, was.st_mtime_ns))
        blob = bytearray(data["Season 1/ep 01.mkv"])
        blob[777] ^= 0x5A
        data["Season 1/ep 01.mkv"] = bytes(blob)
        fresh_tag = h.get("etag")
        status, h, rewritten = fetch(url)
        if status != 200 or h.get("etag") == fresh_tag:
            raise Failure(f"after a rewrite with its time set back: want 200 with a new tag; "
                          f"got {status}, tag {h.get('etag')} (was {fresh_tag})")
        check_archive(tmp, "rewritten", rewritten, data, folders)
        status, h, tail = fetch(url, {"Range": "bytes=100-"})
        harness.check_bytes("a range of the rewritten archive", tail, rewritten[100:])

        status, h, page = fetch(srv.urls["shelf"] + "Season%201/")
        form = (b'<form class="download" action="./" method="get"><input type="hidden" '
                b'name="format" value="zip"><button type="submit">Download all (zip)</button></form>')
        if page.count(form) != 1:
            raise Failure("the folder's page has no Download all (zip) button")
        status, h, _ = fetch(srv.urls["shelf"] + "Season%201/?format=zip", method="HEAD")
        if h.get("content-disposition") != "attachment; filename=\"Season 1.zip\"; filename*=UTF-8''Season%201.zip":
            raise Failure(f"a subfolder's archive is named {h.get('content-disposition')}")

    check_raw_names(serve, tmp)

    keyfile = os.path.join(tmp, "key")
    with open(keyfile, "w") as f:
        f.write("s3cret key\n")
    with harness.Server(serve, ["shelf=" + root], ["--key-file", keyfile]) as srv:
        url = srv.urls["shelf"] + "?format=zip"
        status, _, _ = fetch(url)
        if status != 401:
            raise Failure(f"the archive without the key: want 401, got {status}")
        status, _, blob = fetch(url + "&key=s3cret%20key")
        if status != 200:
            raise Failure(f"the archive with the key: want 200, got {status}")
        with zipfile.ZipFile(io.BytesIO(blob)) as z:
            if z.testzip() is not None:
                raise Failure("the archive with the key does not check out")
    print(f"an archive of {size} bytes read by unzip, bsdtar and zipfile; {len(ranges)} ranges, "
          "a resume, a changed folder and the key")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
