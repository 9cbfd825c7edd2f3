#!/usr/bin/env python3
"""A program that reads a big folder the way the JSON listing asks to be read: page after page,
passing each page's "next" back as the cursor until it is null. Every visible entry must arrive
exactly once, folders first and then in natural order, with kind, size and link as on disk, and
none of the hidden entries."""
import functools
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

import harness
from harness import Failure

FILES = 3000
FOLDERS = 40
HIDDEN = 25
LIMIT = 97


def natural_cmp(x, y):
    """The natural order of two names' bytes: runs of digits as numbers (leading zeros aside),
    other bytes with ASCII case ignored, ties by the bytes themselves."""
    digit = lambda c: 0x30 <= c <= 0x39
    fold = lambda c: c + 32 if 0x41 <= c <= 0x5A else c
    p = q = 0
    while p < len(x) and q < len(y):
        if digit(x[p]) and digit(y[q]):
            while p < len(x) and x[p] == 0x30: p += 1
            while q < len(y) and y[q] == 0x30: q += 1
            np = nq = 0
            while p + np < len(x) and digit(x[p + np]): np += 1
            while q + nq < len(y) and digit(y[q + nq]): nq += 1
            if np != nq: return -1 if np < nq else 1
            a, b = x[p:p + np], y[q:q + nq]
            if a != b: return -1 if a < b else 1
            p += np
            q += nq
            continue
        a, b = fold(x[p]), fold(y[q])
        if a != b: return -1 if a < b else 1
        p += 1
        q += 1
    if p < len(x) or q < len(y): return 1 if p < len(x) else -1
    return (x > y) - (x < y)


def make_tree(big):
    """The folder and its expected entries: (name, is_dir, size) in listing order."""
    os.mkdir(big)
    want = []
    for i in range(FILES):
        # Mixed case, digits, UTF-8 and punctuation, so byte order is not the order a person sorts.
        name = ("File-%04d.bin", "file_%d.txt", "Ünïcødé %03d.dat", "a b&c %d", "9_%d")[i % 5] % i
        size = i % 257
        with open(os.path.join(big, name), "wb") as f:
            f.write(bytes([i % 256]) * size)
        want.append((name, False, size))
    for i in range(FOLDERS):
        name = ("Dir %02d", "dir-%d", "éfolder%d")[i % 3] % i
        os.mkdir(os.path.join(big, name))
        want.append((name, True, -1))
    for i in range(HIDDEN):
        open(os.path.join(big, ".hidden-%d" % i), "wb").close()
    os.mkdir(os.path.join(big, ".hidden-dir"))
    want.sort(key=functools.cmp_to_key(
        lambda a, b: (a[1] < b[1]) - (a[1] > b[1]) or natural_cmp(os.fsencode(a[0]), os.fsencode(b[0]))))
    return want


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=15) as r:
            head = f"HTTP {r.status}\n{r.headers}"
            body = r.read()
            ctype = r.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        raise Failure(f"GET {url}: HTTP {e.code}\n{e.headers}\n{e.read()[:300]!r}")
    except OSError as e:
        raise Failure(f"GET {url}: {e}")
    if ctype != "application/json":
        raise Failure(f"GET {url}: Content-Type {ctype!r}, want application/json\n{head}")
    try:
        return json.loads(body.decode("utf-8")), head, body
    except ValueError as e:
        raise Failure(f"GET {url}: not JSON ({e})\n{head}\nbody starts {body[:300]!r}")


def test(serve, build_dir, tmp):
    root = os.path.join(tmp, "root")
    os.mkdir(root)
    want = make_tree(os.path.join(root, "big"))
    with harness.Server(serve, ["pages=" + root]) as srv:
        folder = srv.urls["pages"] + "big/"
        got = []
        cursor = "0"
        max_pages = len(want) // LIMIT + 3  # a cursor that never ends is caught, not followed
        for page in range(max_pages + 1):
            if page == max_pages:
                raise Failure(f"'next' still not null after {max_pages} pages (cursor {cursor})")
            url = f"{folder}?format=json&cursor={cursor}&limit={LIMIT}"
            doc, head, body = fetch(url)
            items, nxt = doc.get("items"), doc.get("next", "missing")
            if not isinstance(items, list):
                raise Failure(f"GET {url}: no items array\n{head}\n{body[:300]!r}")
            start = int(cursor)
            expect_n = min(LIMIT, len(want) - start)
            if len(items) != expect_n:
                raise Failure(f"GET {url}: {len(items)} items, want {expect_n}\n{head}")
            end = start + len(items)
            expect_next = str(end) if end < len(want) else None
            if nxt != expect_next:
                raise Failure(f"GET {url}: next {nxt!r}, want {expect_next!r}\n{head}")
            got.extend(items)
            if nxt is None:
                break
            cursor = nxt
        names = [it.get("name") for it in got]
        if len(set(names)) != len(names):
            dup = next(n for n in names if names.count(n) > 1)
            raise Failure(f"entry {dup!r} arrived more than once")
        for i, (it, (name, is_dir, size)) in enumerate(zip(got, want)):
            href = urllib.parse.quote(name, safe="-._~") + ("/" if is_dir else "")
            expect = {"name": name, "kind": "dir" if is_dir else "file", "href": href}
            if not is_dir:
                expect["size"] = size
            seen = {k: it.get(k) for k in expect}
            if seen != expect or ("size" in it) == is_dir or not isinstance(it.get("mtime_unix"), int):
                raise Failure(f"entry {i} of the walk is {it}, want {expect} with mtime_unix")
        print(f"{len(got)} entries in {len(got) // LIMIT + 1} pages of {LIMIT}, in order, once each")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
