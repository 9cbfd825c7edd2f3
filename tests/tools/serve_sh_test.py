#!/usr/bin/env python3
"""./serve.sh from a fresh copy of the sources, run by a user without root and without sudo,
built without the QR code library (TOVLS_QRENCODE=OFF, as where libqrencode-dev is missing):
it builds, serves the folder it is given, and says on stderr how to add the QR code. Run as
root, the test makes that user with useradd; it skips only where no such user can be made.
   serve_sh_test.py SOURCE_DIR"""
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(sys.argv[1])
USER = "tovls-fresh"
SKIP = 77  # the test's SKIP_RETURN_CODE
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def plain_user():
    """(uid, gid) of a user without root: this one, or, as root, USER (made when missing)."""
    if os.getuid() != 0:
        return os.getuid(), os.getgid()
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        made = subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/false", USER],
                              capture_output=True, text=True)
        if made.returncode != 0:
            print(f"SKIP: no user without root can be made here (useradd: {made.stderr.strip()})")
            sys.exit(SKIP)
        pw = pwd.getpwnam(USER)
    return pw.pw_uid, pw.pw_gid


def get(port, target):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {target} HTTP/1.0\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b" ", 2)[1], body


def main():
    uid, gid = plain_user()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        copy = os.path.join(tmp, "tovls")
        shutil.copytree(SOURCE, copy, symlinks=True, ignore=shutil.ignore_patterns(
            "build", "build-*", ".git", "out", "__pycache__", "node_modules"))
        media = os.path.join(tmp, "Movies")
        os.mkdir(media)
        with open(os.path.join(media, "clip.txt"), "w") as f:
            f.write("clip\n")
        for root, dirs, files in os.walk(tmp):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), uid, gid)
        os.chown(tmp, uid, gid)

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "LANG": "C.UTF-8",
               "TOVLS_QRENCODE": "OFF"}
        kw = {"user": uid, "group": gid, "extra_groups": []} if os.getuid() == 0 else {}
        p = subprocess.Popen([os.path.join(copy, "serve.sh"), "--port", "0", media], cwd=copy,
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **kw)
        out = b""
        line = None
        end = time.time() + 900  # a guard against a hang: the whole build happens first
        while line is None and time.time() < end and p.poll() is None:
            r, _, _ = select.select([p.stdout], [], [], 5)
            if r:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                for l in out.decode(errors="replace").splitlines():
                    if l.startswith("serving http://127.0.0.1:") and l.endswith("/Movies/"):
                        line = l
        check(line is not None, f"no serving line; stdout {out.decode(errors='replace')!r}")
        if line:
            port = int(line.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
            st, body = get(port, "/Movies/clip.txt")
            check(st == b"200" and body == b"clip\n", f"the served file: {st} {body!r}")
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)  # serve.sh ends in exec: this is the server
        try:
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait()
        out += p.stdout.read()
        err = p.stderr.read().decode(errors="replace")
        check(rc == 0, f"exit {rc}; stderr {err!r}")
        want = ("serve.sh: no QR code (libqrencode-dev is missing): to add it, run apt-get install "
                "libqrencode-dev as root (or with sudo), then ./serve.sh again")
        check(want in err.splitlines(), f"stderr {err!r}, want the line {want!r}")
        check("sudo:" not in err and "installing:" not in out.decode(errors="replace"),
              f"tried to install: {err!r}")
        print(f"serve.sh as uid {uid}: {line}; stderr: {err.strip()!r}", flush=True)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("serve.sh: served without root and said how to add the QR code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
