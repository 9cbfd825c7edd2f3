#!/usr/bin/env python3
"""curl as a download tool: the head of a file (curl -I), single byte ranges (curl -r), several
ranges in one request (curl -r a-b,c-d: a multipart/byteranges body, read back with Python's
email parser), and a download that was cut off halfway and is resumed (curl -C -), each
compared byte for byte with the file on disk. The file spans several of the server's 256 KiB
reads."""
import email
import email.policy
import os
import random
import sys

import harness
from harness import Failure

SIZE = 3 * 262144 + 12345


def head_lines(raw):
    """Status code and lower-cased header dict of the last head in curl's -D/-I output."""
    text = raw.decode("latin-1").replace("\r\n", "\n").strip()
    last = text.split("\n\n")[-1]
    lines = last.split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, last


def test(serve, build_dir, tmp):
    curl = harness.need("curl", "curl")
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    name = "clip with space é.bin"
    data = random.Random(7).randbytes(SIZE)
    with open(os.path.join(root, name), "wb") as f:
        f.write(data)
    base = [curl, "--silent", "--show-error", "--max-time", "30", "--connect-timeout", "5"]
    with harness.Server(serve, ["dl=" + root]) as srv:
        url = srv.urls["dl"] + "clip%20with%20space%20%C3%A9.bin"

        # Head: what a download manager reads before it decides to use ranges.
        out = harness.run(base + ["-I", url]).stdout
        status, h, text = head_lines(out)
        if status != 200 or h.get("content-length") != str(SIZE) or h.get("accept-ranges") != "bytes":
            raise Failure(f"curl -I: want 200, Content-Length {SIZE}, Accept-Ranges bytes; got\n{text}")

        # Ranges: an inside range, one across a 256 KiB read boundary, a suffix and an open end.
        for rng, a, b in (("100-199", 100, 199), ("262100-262200", 262100, 262200),
                           ("-500", SIZE - 500, SIZE - 1), ("786000-", 786000, SIZE - 1)):
            dest = os.path.join(tmp, "range.out")
            hdr = os.path.join(tmp, "range.head")
            harness.run(base + ["-r", rng, "-D", hdr, "-o", dest, url])
            status, h, text = head_lines(open(hdr, "rb").read())
            want_cr = f"bytes {a}-{b}/{SIZE}"
            if status != 206 or h.get("content-range") != want_cr:
                raise Failure(f"curl -r {rng}: want 206 with Content-Range {want_cr}; got\n{text}")
            harness.check_bytes(f"curl -r {rng}", open(dest, "rb").read(), data[a:b + 1])

        # Several ranges, given out of order: their parts come sorted, each with its range.
        dest = os.path.join(tmp, "parts.out")
        hdr = os.path.join(tmp, "parts.head")
        harness.run(base + ["-r", "-500,100-199,262100-262200", "-D", hdr, "-o", dest, url])
        status, h, text = head_lines(open(hdr, "rb").read())
        body = open(dest, "rb").read()
        ctype = h.get("content-type", "")
        if status != 206 or not ctype.startswith("multipart/byteranges; boundary=") \
                or h.get("content-length") != str(len(body)):
            raise Failure(f"curl -r with three ranges: want 206 multipart/byteranges; got\n{text}")
        msg = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
                                       policy=email.policy.HTTP)
        parts = list(msg.iter_parts())
        want = [(100, 199), (262100, 262200), (SIZE - 500, SIZE - 1)]
        if len(parts) != len(want):
            raise Failure(f"curl -r with three ranges: {len(parts)} parts read back, want 3")
        for part, (a, b) in zip(parts, want):
            if part["Content-Range"] != f"bytes {a}-{b}/{SIZE}":
                raise Failure(f"part {a}-{b}: its Content-Range is {part['Content-Range']}")
            harness.check_bytes(f"part {a}-{b}", part.get_payload(decode=True), data[a:b + 1])

        # Resume: a first download that stopped halfway, then curl -C - finishes it.
        half = SIZE // 2
        part = os.path.join(tmp, "resumed.bin")
        harness.run(base + ["-r", f"0-{half - 1}", "-o", part, url])
        if os.path.getsize(part) != half:
            raise Failure(f"the partial download holds {os.path.getsize(part)} bytes, want {half}")
        hdr = os.path.join(tmp, "resume.head")
        harness.run(base + ["-C", "-", "-D", hdr, "-o", part, url])
        status, h, text = head_lines(open(hdr, "rb").read())
        want_cr = f"bytes {half}-{SIZE - 1}/{SIZE}"
        if status != 206 or h.get("content-range") != want_cr:
            raise Failure(f"curl -C -: want 206 with Content-Range {want_cr}; got\n{text}")
        harness.check_bytes("curl -C - (resumed file)", open(part, "rb").read(), data)
        print(f"head, 4 ranges, 3 ranges in parts and a resume at byte {half} of {SIZE}, all byte-exact")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
