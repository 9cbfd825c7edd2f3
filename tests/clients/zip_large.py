#!/usr/bin/env python3
"""Archives past the classic zip limits, read by unzip -t, bsdtar -tf and Python's zipfile: a
folder holding a 5 GiB sparse file (the Zip64 sizes and offsets) and one of 70,000 small files
(the Zip64 entry count), each extracted file equal to its source; zipfile also reads the large
archive through ranges alone, which need the big file's CRC before its data was ever sent. A
folder of more than 100,000 entries is answered 413 before any byte of an archive. The large
download is written sparse, so neither side needs 5 GiB of disk. Each part is its own test,
zip_big.py and zip_many.py, to keep each under a minute."""
import os
import random
import sys
import urllib.error
import urllib.request
import zipfile
import zlib

import harness
from harness import Failure

BIG = 5 << 30
SMALL_FILES = 70_000
PER_FOLDER = 1000
BLOCK = 1 << 20


class RangeFile:
    """A read-only, seekable file over HTTP ranges of one address, for zipfile."""

    def __init__(self, url, size):
        self.url, self.size, self.pos, self.requests = url, size, 0, 0

    def seekable(self):
        return True

    def tell(self):
        return self.pos

    def seek(self, off, whence=0):
        self.pos = off if whence == 0 else self.pos + off if whence == 1 else self.size + off
        return self.pos

    def read(self, n=-1):
        end = self.size if n is None or n < 0 else min(self.size, self.pos + n)
        if end <= self.pos:
            return b""
        req = urllib.request.Request(self.url, headers={"Range": f"bytes={self.pos}-{end - 1}"})
        with urllib.request.urlopen(req, timeout=55) as r:
            data = r.read()
            if r.status != 206 or len(data) != end - self.pos:
                raise Failure(f"range {self.pos}-{end - 1}: {r.status} with {len(data)} bytes")
        self.requests += 1
        self.pos = end
        return data


def download_sparse(url, path):
    """The whole answer written to path, blocks of zeros skipped; its length."""
    zero = bytes(BLOCK)
    n = 0
    with urllib.request.urlopen(url, timeout=55) as r, open(path, "wb") as f:
        while True:
            chunk = r.read(BLOCK)
            if not chunk:
                break
            if chunk == zero[: len(chunk)]:
                f.seek(len(chunk), 1)
            else:
                f.write(chunk)
            n += len(chunk)
        f.truncate(n)
    return n


def readers_agree(path, names, members=(), every_crc=True):
    """unzip -t passes (on the given members, or all), bsdtar lists exactly names, zipfile names
    them too and (with every_crc) finds every CRC right; zipfile's infos."""
    out = harness.run(["unzip", "-t", path, *members], timeout=55).stdout.decode()
    if "No errors detected" not in out:
        raise Failure(f"unzip -t {path}:\n{out[-2000:]}")
    listed = harness.run(["bsdtar", "-tf", path], timeout=55).stdout.decode().splitlines()
    if set(listed) != names or len(listed) != len(names):
        raise Failure(f"bsdtar lists {len(listed)} entries; differences: {sorted(set(listed) ^ names)[:5]}")
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if {i.filename for i in infos} != names:
            raise Failure("zipfile names other entries than the folder holds")
        bad = z.testzip() if every_crc else None
        if bad is not None:
            raise Failure(f"zipfile finds a bad CRC in {bad}")
        return infos


def test_big(srv, tmp, root):
    os.mkdir(os.path.join(root, "big"))
    with open(os.path.join(root, "big", "huge.bin"), "wb") as f:
        f.truncate(BIG)
    tail = random.Random(5).randbytes(4097)
    with open(os.path.join(root, "big", "zz after.txt"), "wb") as f:
        f.write(tail)
    url = srv.urls["lots"] + "big/?format=zip"
    with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=10) as r:
        size = int(r.headers["Content-Length"])
    if size <= BIG + len(tail):
        raise Failure(f"the archive announces {size} bytes, less than what it holds")
    crc = 0
    zero = bytes(1 << 26)
    for _ in range(BIG // len(zero)):
        crc = zlib.crc32(zero, crc)

    # Ranges alone, before the file was ever sent: the central directory needs its CRC.
    rf = RangeFile(url, size)
    with zipfile.ZipFile(rf) as z:
        info = {i.filename: i for i in z.infolist()}
        huge, after = info["huge.bin"], info["zz after.txt"]
        if huge.file_size != BIG or huge.CRC != crc:
            raise Failure(f"huge.bin: size {huge.file_size}, CRC {huge.CRC:08x}; want {BIG}, {crc:08x}")
        if after.header_offset <= BIG:
            raise Failure(f"the file after the big one starts at {after.header_offset}")
        harness.check_bytes("zipfile reads the file past 4 GiB through ranges", z.read("zz after.txt"), tail)
    print(f"zipfile read the 5 GiB archive in {rf.requests} ranges")

    path = os.path.join(tmp, "big.zip")
    got = download_sparse(url, path)
    if got != size:
        raise Failure(f"the download holds {got} bytes, want {size}")
    # unzip tests the file past 4 GiB (its CRC over 5 GiB would take it half a minute; the big
    # file's CRC was checked above): the download holds no data but headers, records and the
    # small file, so every byte of the big file's data came as a zero.
    if os.stat(path).st_blocks * 512 > 4 * BLOCK:
        raise Failure(f"the download of zeros holds {os.stat(path).st_blocks * 512} bytes of data")
    infos = readers_agree(path, {"huge.bin", "zz after.txt"}, ["zz after.txt"], every_crc=False)
    huge = next(i for i in infos if i.filename == "huge.bin")
    with open(path, "rb") as f:  # the big file's data descriptor: CRC and 8-byte sizes
        f.seek(huge.header_offset + 30 + len("huge.bin") + 20 + BIG)
        desc = f.read(24)
    want = (0x08074b50).to_bytes(4, "little") + crc.to_bytes(4, "little") + BIG.to_bytes(8, "little") * 2
    harness.check_bytes("the data descriptor after 5 GiB", desc, want)
    dest = os.path.join(tmp, "big.out")
    harness.run(["unzip", "-q", path, "zz after.txt", "-d", dest])
    with open(os.path.join(dest, "zz after.txt"), "rb") as f:
        harness.check_bytes("unzip extracts the file past 4 GiB", f.read(), tail)
    os.unlink(path)


def test_many(srv, tmp, root):
    many = os.path.join(root, "many")
    rnd = random.Random(70)
    data = {}
    for i in range(SMALL_FILES):
        folder = f"d{i // PER_FOLDER:03d}"
        if i % PER_FOLDER == 0:
            os.makedirs(os.path.join(many, folder))
        rel = f"{folder}/f{i:05d}.txt"
        data[rel] = rnd.randbytes(rnd.randrange(0, 40))
        with open(os.path.join(many, rel), "wb") as f:
            f.write(data[rel])
    names = set(data) | {f"d{k:03d}/" for k in range(SMALL_FILES // PER_FOLDER)}
    path = os.path.join(tmp, "many.zip")
    urllib.request.urlretrieve(srv.urls["lots"] + "many/?format=zip", path)
    with open(path, "rb") as f:
        f.seek(-22, 2)
        end = f.read(22)
    if end[8:12] != b"\xff\xff\xff\xff":
        raise Failure("the end record of 70,070 entries does not defer the count to Zip64")
    infos = readers_agree(path, names)
    if len(infos) != len(names):
        raise Failure(f"zipfile counts {len(infos)} entries, want {len(names)}")
    dest = os.path.join(tmp, "many.out")
    harness.run(["unzip", "-q", path, "-d", dest], timeout=55)
    for rel, want in data.items():
        with open(os.path.join(dest, rel), "rb") as f:
            if f.read() != want:
                raise Failure(f"unzip extracts {rel} unlike its source")
    print(f"{len(names)} entries read by unzip, bsdtar and zipfile, every file byte-equal")

    # Past 100,000 entries: 413 with the limit named, and no archive begun.
    more = os.path.join(root, "more")
    os.mkdir(more)
    for i in range(30_000):
        open(os.path.join(more, f"m{i:05d}"), "wb").close()
    try:
        urllib.request.urlopen(srv.urls["lots"] + "?format=zip", timeout=30)
        raise Failure("an archive of more than 100,000 entries was begun")
    except urllib.error.HTTPError as e:
        body = e.read()
        if e.code != 413 or b"100000" not in body:
            raise Failure(f"more than 100,000 entries: want 413 naming the limit; got {e.code} {body!r}")


def run_part(part, serve, tmp):
    harness.need("unzip", "unzip")
    harness.need("bsdtar", "libarchive-tools")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    with harness.Server(serve, ["lots=" + root]) as srv:
        part(srv, tmp, root)


def test_big_folder(serve, build_dir, tmp):
    run_part(test_big, serve, tmp)


def test_many_files(serve, build_dir, tmp):
    run_part(test_many, serve, tmp)
