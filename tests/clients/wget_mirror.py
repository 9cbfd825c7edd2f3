#!/usr/bin/env python3
"""wget as a mirroring tool: it follows the links of the HTML listings from a root's top and must
bring home the root's tree byte for byte, with nothing of what the listing keeps back: hidden
files and folders, and symbolic links that lead out of the root, to a file or to a folder."""
import os
import random
import sys

import harness
from harness import Failure

# Relative path -> contents; a None value is a folder. Odd names on purpose: space, quote,
# apostrophe, '%', '#', '&', '+', UTF-8 in two and three bytes, upper case before lower case.
TREE = {
    "README.txt": b"top-level file\n",
    "empty.dat": b"",
    "big.bin": random.Random(3).randbytes(262144 + 1),  # two of the server's reads
    'say "hi" & it\'s 100% #1 +x.txt': b"odd name\n",
    "\u00dcn\u00efc\u00f8d\u00e9 \u20ac.bin": bytes(range(256)) * 3,
    "Zeta": None,
    "Zeta/inner.txt": b"inside Zeta\n",
    "Zeta/deeper": None,
    "Zeta/deeper/leaf one.bin": b"\x00\x01\x02 leaf\n",
    "alpha": None,
    "alpha/B.txt": b"upper\n",
    "alpha/a.txt": b"lower\n",
    "empty folder": None,
}
HIDDEN = {".hidden.txt": b"secret\n", ".cache": None, ".cache/kept.bin": b"not listed\n",
          "Zeta/.dotfile": b"also hidden\n"}


def build(root, outside):
    for rel, body in {**TREE, **HIDDEN}.items():
        p = os.path.join(root, rel)
        if body is None:
            os.makedirs(p, exist_ok=True)
        else:
            with open(p, "wb") as f:
                f.write(body)
    os.makedirs(os.path.join(outside, "dir"))
    with open(os.path.join(outside, "secret.txt"), "wb") as f:
        f.write(b"outside the root\n")
    with open(os.path.join(outside, "dir", "in-outside-dir.txt"), "wb") as f:
        f.write(b"outside the root too\n")
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(root, "link-out-file.txt"))
    os.symlink(os.path.join(outside, "dir"), os.path.join(root, "link-out-dir"))
    # A link to a file in the same folder is listed and fetched as the file it points to.
    os.symlink("README.txt", os.path.join(root, "link-in.txt"))


def snapshot(top):
    """Relative path -> bytes (None for a folder) of everything under top, links followed."""
    seen = {}
    for d, dirs, files in os.walk(top):
        for n in dirs:
            seen[os.path.relpath(os.path.join(d, n), top)] = None
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                seen[os.path.relpath(p, top)] = f.read()
    return seen


def test(serve, build_dir, tmp):
    wget = harness.need("wget", "wget")
    root = os.path.join(tmp, "site")
    outside = os.path.join(tmp, "outside")
    os.mkdir(root)
    build(root, outside)
    want = dict(TREE)
    want["link-in.txt"] = TREE["README.txt"]
    mirror = os.path.join(tmp, "mirror")
    with harness.Server(serve, ["site=" + root]) as srv:
        # A page links its folder's other orders and its playlist (addresses with a query, as
        # the README's mirroring line leaves out); the files' own links never hold a '?'.
        p = harness.run([wget, "--recursive", "--no-parent", "--no-host-directories",
                         "--reject-regex", "[?]",
                         "--cut-dirs=1", "--level=10", "-e", "robots=off", "--tries=1",
                         "--timeout=15", "--restrict-file-names=nocontrol", "--no-verbose",
                         "--directory-prefix", mirror, srv.urls["site"]], timeout=120, check=False)
        if p.returncode != 0:
            raise Failure(f"wget exited {p.returncode}\n{p.stderr[-4000:].decode(errors='replace')}")
    got = snapshot(mirror)
    # Each folder's listing page is saved as its index.html; the tree is compared without them.
    pages = {k for k, v in got.items() if v is not None and os.path.basename(k) == "index.html"}
    folders = {""} | {k for k, v in want.items() if v is None}
    missing_pages = sorted(f for f in folders if os.path.join(f, "index.html") not in pages)
    if missing_pages:
        raise Failure(f"no listing page saved for the folders {missing_pages}")
    for k in pages:
        del got[k]
    extra = sorted(set(got) - set(want))
    lost = sorted(set(want) - set(got))
    if extra or lost:
        log = p.stderr.decode(errors="replace")[-3000:]
        raise Failure(f"mirror differs from the root: extra {extra}, missing {lost}\nwget log:\n{log}")
    for rel, body in want.items():
        if body is not None:
            harness.check_bytes(f"mirrored {rel!r}", got[rel], body)
    print(f"{len(want)} entries mirrored byte-exact; hidden entries and links out of the root absent")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
