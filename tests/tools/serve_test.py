#!/usr/bin/env python3
"""The demo host from the outside: its refusals, each saying what to do (a taken port in the
system's words), its warnings and notes, --help against the source's table of options, its one
line per root (a file root's naming its file), root names made from any folder name, the key read
from a file (and never shown), --qr-key in the url lines and the QR code (read back here),
--cors, the change poll, the default root and a clean end on SIGTERM.
   serve_test.py PATH-TO-tovls-serve"""
import base64
import errno
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

SERVE = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run_refused(args, want_prefix, cwd=None):
    p = subprocess.run([SERVE] + args, capture_output=True, text=True, timeout=20, cwd=cwd)
    check(p.returncode == 2, f"{args}: exit {p.returncode}, want 2 (stderr {p.stderr!r})")
    check(p.stderr.startswith(want_prefix), f"{args}: stderr {p.stderr!r}, want {want_prefix!r}...")
    check(p.stdout == "", f"{args}: printed {p.stdout!r} on stdout")
    return p


def is_qr_line(line):
    return line != "" and all(c in " \u2588\u2580\u2584" for c in line)


class Server:
    """tovls-serve started on a free port (after the command of prefix, given its arguments);
    reads its 'serving' lines with a deadline."""

    def __init__(self, args, cwd=None, prefix=()):
        self.p = subprocess.Popen([*prefix, SERVE, "--port", "0"] + args, cwd=cwd,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""
        self.out = []

    def read_line(self, timeout, urls=False):
        """The next stdout line, read straight from the pipe (no buffering that select misses);
        the 'url' lines and a QR code's lines are passed over unless urls is set."""
        end = time.time() + timeout
        while True:
            line = self.read_any_line(end)
            if urls or line is None or not (line.startswith("url ") or is_qr_line(line)):
                return line

    def read_any_line(self, end):
        while b"\n" not in self.buf:
            left = end - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    return None
                self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        self.out.append(line.decode(errors="replace") + "\n")
        return line.decode(errors="replace")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            rc = self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            rc = None
        rest_out, err = self.p.stdout.read(), self.p.stderr.read()
        self.out.append((self.buf + rest_out).decode(errors="replace"))
        return rc, "".join(self.out), err.decode(errors="replace")


def qr_text(lines):
    """The text of a QR code drawn as the demo host draws it (two modules a character, light
    ones as blocks, a quiet zone of 2), read as a reader does for a code of one block in byte
    mode (versions 1-5 at level L): the mask found by the text's leading mode and "http"."""
    light = {"\u2588": (0, 0), "\u2580": (0, 1), "\u2584": (1, 0), " ": (1, 1)}
    rows = []
    for line in lines:
        pairs = [light[c] for c in line]
        rows += [[t for t, _ in pairs], [b for _, b in pairs]]
    grid = [r[2:-2] for r in rows[2:]][: len(rows[0]) - 4]
    w = len(grid)
    version = (w - 17) // 4
    taken = [[False] * w for _ in range(w)]  # finders, separators, format, timing, alignment
    for y in range(w):
        for x in range(w):
            near = (y < 9 and x < 9) or (y < 9 and x >= w - 8) or (y >= w - 8 and x < 9)
            align = version >= 2 and abs(y - (w - 7)) <= 2 and abs(x - (w - 7)) <= 2
            taken[y][x] = near or align or x == 6 or y == 6
    order = []
    x, up = w - 1, True
    while x > 0:
        if x == 6:
            x -= 1
        for y in (range(w - 1, -1, -1) if up else range(w)):
            order += [(y, x), (y, x - 1)]
        x, up = x - 2, not up
    masks = [lambda i, j: (i + j) % 2 == 0, lambda i, j: i % 2 == 0, lambda i, j: j % 3 == 0,
             lambda i, j: (i + j) % 3 == 0, lambda i, j: (i // 2 + j // 3) % 2 == 0,
             lambda i, j: (i * j) % 2 + (i * j) % 3 == 0,
             lambda i, j: ((i * j) % 2 + (i * j) % 3) % 2 == 0,
             lambda i, j: ((i + j) % 2 + (i * j) % 3) % 2 == 0]
    alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"
    for mask in masks:
        bits = [grid[y][x] ^ mask(y, x) for y, x in order if not taken[y][x]]
        at, text = 0, ""

        def take(n):
            nonlocal at
            if at + n > len(bits):
                raise ValueError("past the end")
            at += n
            return int("".join(map(str, bits[at - n:at])), 2)
        try:
            # Segments in numeric (1), alphanumeric (2) and byte (4) mode up to the end (0).
            while at + 4 <= len(bits):
                mode = take(4)
                if mode == 0:
                    break
                if mode == 1:
                    n = take(10)
                    for k in range(0, n, 3):
                        m = min(3, n - k)
                        text += str(take({3: 10, 2: 7, 1: 4}[m])).zfill(m)
                elif mode == 2:
                    n = take(9)
                    for k in range(0, n - 1, 2):
                        v = take(11)
                        text += alnum[v // 45] + alnum[v % 45]
                    if n % 2:
                        text += alnum[take(6)]
                elif mode == 4:
                    text += bytes(take(8) for _ in range(take(8))).decode()
                else:
                    raise ValueError("mode")
        except (ValueError, IndexError, UnicodeDecodeError):
            continue
        if text.startswith("http://"):
            return text
    return None


def port_of(line):
    # serving http://127.0.0.1:PORT/NAME/
    return int(line.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])


def get(port, target, headers=""):
    status, body, _ = get_with_head(port, target, headers)
    return status, body


def get_with_head(port, target, headers=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {target} HTTP/1.0\r\n{headers}\r\n".encode())
    data = b""
    for _ in range(10000):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, body, head.decode(errors="replace")


def served_names(args, cwd=None):
    """The NAME of each 'serving' line of a server over args, and the lines; stops it."""
    srv = Server(args, cwd=cwd)
    lines = []
    for _ in range(len([a for a in args if not a.startswith("--")])):
        lines.append(srv.read_line(10))
    rc, _, err = srv.stop()
    check(rc == 0, f"{args}: exit {rc} (stderr {err!r})")
    names = [urllib.parse.unquote(l.split("//", 1)[1].split("/")[1]) if l else None for l in lines]
    return names, lines


def main():
    with tempfile.TemporaryDirectory() as tmp:
        media = os.path.join(tmp, "Media")
        os.mkdir(media)
        with open(os.path.join(media, "a.txt"), "w") as f:
            f.write("alpha\n")
        odd = os.path.join(tmp, "bad name")
        os.mkdir(odd)
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken_port = busy.getsockname()[1]

        # Refusals: what was wrong (an unknown option, a missing value, the library's own
        # message naming the setting and the value), exit 2.
        usage = "\nusage: tovls-serve [--lan] [--bind IP]..."
        for args, first in [
                (["--bogus", media], "unknown option --bogus"),
                (["-x"], "unknown option -x"),
                (["--port=8080", media], "unknown option --port=8080 (write --port 8080)"),
                ([media, "--port"], "--port needs a value (--port N)"),
                (["--key-file"], "--key-file needs a value (--key-file FILE)"),
                (["--allow-host"], "--allow-host needs a value (--allow-host NAME)"),
                (["--poll"], "--poll needs a value (--poll SECONDS)"),
                (["--upnp", "--name"], "--name needs a value (--name NAME)")]:
            p = run_refused(args, "tovls-serve: " + first + usage)
        for args, line in [
                (["--poll", "0", media], '--poll must be 1..86400 seconds, not "0"'),
                (["--poll", "+5", media], '--poll must be 1..86400 seconds, not "+5"'),
                (["--port", "70000", media], 'port must be 0..65535, not "70000"'),
                (["--port", "--threads", media], 'port must be decimal digits, not "--threads"'),
                (["--threads", "0", media], 'threads must be 1..16, not "0"'),
                (["--name", "n" * 65, media], 'server_name must be 1..64 bytes of UTF-8, not "' +
                 "n" * 48 + '"...'),
                (["--max-connections", "0", media], 'max_connections must be 1..65536, not "0"'),
                (["--allow-host", "a b", media], "allowed_hosts must be host names separated by "
                 "commas, labels of letters, digits and '-' joined by single dots, none starting "
                 "with '-', not \"a b\""),
                ([".bad name=" + odd], "root name must not begin with '.', as \".bad name\" does"),
                (["api=" + odd], 'root name must not be api, the server\'s own /api/, as "api" does'),
                (["--cors", "http://tv.lan/", media], "cors_origin must end after its host and "
                 "port (no path, query or user), as an origin a browser sends (such as "
                 'http://192.168.1.5:8080), not "http://tv.lan/"')]:
            p = run_refused(args, "tovls-serve: " + line + "\n")
            check(p.stderr.count("\n") == 1, f"{args}: one line, got {p.stderr!r}")
        run_refused(["--bind", "0.0.0.0", media], "tovls-serve: bind_ip 0.0.0.0 would listen on "
                    "every network, mobile data included: use --lan for the home network's")
        run_refused(["--bind", "127.0.0.1", "--bind", "::", media], "tovls-serve: bind_ip :: would")
        run_refused(["--bind", "fe80::1", media], "tovls-serve: bind_ip fe80::1: a link-local "
                    "address needs its interface")
        # Each message says what went wrong and what to do; the system's reason where it has one.
        missing = os.path.join(tmp, "missing")
        for args, line in [
                (["--port", str(taken_port), media],
                 f"bind/listen 127.0.0.1:{taken_port} failed (errno {errno.EADDRINUSE}): "
                 f"{os.strerror(errno.EADDRINUSE)}; another program holds the port: choose another "
                 "with --port N, or --port 0 for any free one"),
                ([missing],
                 f"no such folder: {missing} (give the path of a folder or file to serve)"),
                ([os.path.join(media, "a.txt", "x")], f"no such folder: {media}/a.txt/x (give the "
                 "path of a folder or file to serve)"),
                (["--key-file", missing, media], f"cannot read the key file {missing}: "
                 f"{os.strerror(errno.ENOENT)} (put one line of secret text in it: the key)"),
                (["--key-file", odd, media], f"cannot read the key file {odd}: "
                 f"{os.strerror(errno.EISDIR)} (put one line of secret text in it: the key)"),
                (["--name", "", media],
                 '--name must be 1..64 bytes of UTF-8 (the name TVs list the media server by), '
                 'not ""'),
                (["--qr-key", media], "--qr-key puts the key into the QR code: give the key with "
                 "--key-file FILE")]:
            run_refused(args, "tovls-serve: " + line + "\n")
        busy.close()
        run_refused(["a=" + media, "a=" + media], "tovls-serve: root name already used: a")
        for blank in ["", "\n", " \t\r\nkey on the second line\n"]:
            empty = os.path.join(tmp, "empty-key")
            with open(empty, "w") as f:
                f.write(blank)
            run_refused(["--key-file", empty, media], "tovls-serve: no key on the first line of ")

        # Names made from folder and file names: every character a name may hold stays, in any
        # script; '-' for each byte that may not stand in one (a control byte, '\\', a byte
        # outside UTF-8); no leading '.'; at most 128 bytes, cut at a character's end; -2, -3
        # past the names given and made before, and past "api". The lines link to each name
        # percent-encoded, and each link answers.
        kana = "\u30e1\u30c7\u30a3\u30a2"  # メディア
        made = {b"bad name": "bad name", "\u00dcn\u00efcode .x".encode(): "\u00dcn\u00efcode .x",
                b".hidden": "hidden", b"-.-dash": "-.-dash", b"...": "files",
                "\u65e5\u672c".encode(): "\u65e5\u672c",
                "\u0424\u0438\u043b\u044c\u043c\u044b \u0438 \u0441\u0435\u0440\u0438\u0430\u043b\u044b".encode():
                    "\u0424\u0438\u043b\u044c\u043c\u044b \u0438 \u0441\u0435\u0440\u0438\u0430\u043b\u044b",
                "Clips \U0001f3ac".encode(): "Clips \U0001f3ac",
                b"tab\there\\back\x7f": "tab-here-back-", b"bad\xffutf\xc3": "bad-utf-",
                "c1\u0085x".encode(): "c1--x", b"API": "API-2",
                (kana * 20).encode(): kana * 10 + "\u30e1\u30c7", b"a" * 200: "a" * 128}
        folders = []
        for i, folder in enumerate(made):
            path = os.path.join(tmp.encode(), f"made{i}".encode(), folder)
            os.makedirs(path)
            folders.append(os.fsdecode(path))
        names, lines = served_names(folders)
        check(names == list(made.values()), f"made names {names!r}, want {list(made.values())!r}")
        srv = Server(folders[:8])
        for name in list(made.values())[:8]:
            line = srv.read_line(10)
            want = "/" + urllib.parse.quote(name, safe="") + "/"
            check(bool(line) and line.endswith(want), f"line {line!r}, want it to end {want!r}")
            if line:
                st, body = get(port_of(line), want)
                check(st == 200 and b"<title>Index of /" in body, f"{want}: {st}")
        rc, _, err = srv.stop()
        check(rc == 0, f"made names: exit {rc} (stderr {err!r})")
        again = os.path.join(tmp, "again")
        for rel in ["x/Media", "y/Media", "z/" + "a" * 200]:
            os.makedirs(os.path.join(again, rel))
        names, lines = served_names([media, os.path.join(again, "x/Media"), "Media-2=" + odd,
                                     os.path.join(again, "y/Media"), folders[-1],
                                     os.path.join(again, "z", "a" * 200)])
        check(names == ["Media", "Media-3", "Media-2", "Media-4", "a" * 128, "a" * 126 + "-2"],
              f"names past the others: {names!r}")

        # A file root's line is the link of its one file, percent-encoded; it serves that file.
        clip = os.path.join(tmp, "my clip \u00e9.mp4")
        with open(clip, "wb") as f:
            f.write(b"clip bytes")
        srv = Server(["c=" + clip, clip])
        lines = [srv.read_line(10), srv.read_line(10)]
        check(all(l and l.startswith("serving http://127.0.0.1:") for l in lines), f"{lines!r}")
        if all(lines):
            paths = ["/" + l.split("//", 1)[1].split("/", 1)[1] for l in lines]
            want = ["/c/my%20clip%20%C3%A9.mp4", "/my%20clip%20%C3%A9.mp4/my%20clip%20%C3%A9.mp4"]
            check(paths == want, f"file root links {paths!r}, want {want!r}")
            for l, path in zip(lines, paths):
                st, body = get(port_of(l), path)
                check(st == 200 and body == b"clip bytes", f"{path}: {st} {body!r}")
        rc, _, err = srv.stop()
        check(rc == 0, f"file roots: exit {rc} (stderr {err!r})")

        # A key from a file (its first line, trailing blanks and CR cut off): required on every
        # request, printed only percent-encoded in each root's keyed links, after the serving
        # lines: the browser's link with the key parameter, and the player's address with the
        # key as the password.
        key = "s3cret Key-" + str(os.getpid())
        keyfile = os.path.join(tmp, "key")
        with open(keyfile, "w") as f:
            f.write(key + " \t\r\nsecond line ignored\n")
        srv = Server(["--key-file", keyfile, "--cors", "*", "--poll", "1", "M=" + media, media])
        lines = [srv.read_line(10), srv.read_line(10)]
        check(all(l and l.startswith("serving http://127.0.0.1:") for l in lines),
              f"serving lines: {lines!r}")
        if all(lines):
            check(lines[0].endswith("/M/") and lines[1].endswith("/Media/"), f"names: {lines!r}")
            port = port_of(lines[0])
            enc = key.replace(" ", "%20")
            keyed = [srv.read_line(10) for _ in range(4)]
            browser = " (open this one in a browser)"
            player = " (for a player or TV, not a browser)"
            want = [f"keyed http://127.0.0.1:{port}/M/?key={enc}" + browser,
                    f"player http://tv:{enc}@127.0.0.1:{port}/M/" + player,
                    f"keyed http://127.0.0.1:{port}/Media/?key={enc}" + browser,
                    f"player http://tv:{enc}@127.0.0.1:{port}/Media/" + player]
            check(keyed == want, f"keyed lines: {keyed!r}, want {want!r}")
            basic = base64.b64encode(f"tv:{key}".encode()).decode()
            st, body = get(port, "/M/a.txt", f"Authorization: Basic {basic}\r\n")
            check(st == 200 and body == b"alpha\n", f"as the player's password: {st} {body!r}")
            check(get(port, "/api/ping")[0] == 401, "no key: want 401")
            check(get(port, "/api/ping", "Authorization: Bearer wrong\r\n")[0] == 401,
                  "wrong key: want 401")
            st, body = get(port, "/M/a.txt", f"Authorization: Bearer {key}\r\n")
            check(st == 200 and body == b"alpha\n", f"with the key: {st} {body!r}")
            check(get(port, "/M/a.txt", f"Authorization: Bearer {key} \r\n")[0] == 200,
                  "the header's trailing blank is no part of the key")
            check(get(port, "/M/a.txt", f"Authorization: Bearer {key}\t\r\n")[0] == 200,
                  "nor a tab")
            st, body, head = get_with_head(port, f"/M/a.txt?key={enc}")
            check(st == 200 and f"\r\nSet-Cookie: tovls_key={enc}; HttpOnly; " in head,
                  f"with the key parameter: {st} {head!r}")
            check("\r\nAccess-Control-Allow-Origin: *\r\n" in head, f"--cors *: {head!r}")
            check(get(port, f"/M/a.txt?key={enc}%20")[0] == 401, "the key with a blank after it")
            # The poll reports a new top-level file of a root within a few polls.
            with open(os.path.join(media, "new.txt"), "w") as f:
                f.write("n")
            seen = srv.read_line(8)
            check(seen in ("changed: M", "changed: Media"), f"poll line: {seen!r}")
        rc, out, err = srv.stop()
        check(rc == 0, f"SIGTERM: exit {rc}, want 0 (stderr {err!r})")
        check(key not in out and key not in err, "the key appeared in the output")

        # The media server: refused beside a key (a TV cannot send one); on, it is named by
        # --name and its description's address is printed after the URLs.
        run_refused(["--upnp", "--key-file", keyfile, media],
                    "tovls-serve: upnp 1 cannot start with require_key 1: a TV cannot send the key\n")
        name = "\u30ea\u30d3\u30f3\u30b0 & TV"
        srv = Server(["--upnp", "--name", name, media])
        line, desc = srv.read_line(10), srv.read_line(10)
        check(bool(line), "--upnp: no serving line")
        if line:
            want = f"upnp http://127.0.0.1:{port_of(line)}/upnp/device.xml"
            check(desc == want, f"--upnp: {desc!r}, want {want!r}")
            st, body = get(port_of(line), "/upnp/device.xml")
            check(st == 200 and f"<friendlyName>{name.replace('&', '&amp;')}</friendlyName>".encode()
                  in body, f"--name in the description: {st} {body[:400]!r}")
        rc, _, err = srv.stop()
        check(rc == 0, f"--upnp SIGTERM: exit {rc} (stderr {err!r})")

        # What will not work as the user may think is said on stderr, and the server runs: the
        # media server on this machine's own address, a name without the media server, a key
        # in the url lines. Without any of them stderr stays empty.
        tvs = ("tovls-serve: warning: --upnp on this machine's own address only: TVs cannot find "
               "it; add --lan to serve the home network")
        unnamed = ("tovls-serve: note: --name is the name TVs list the media server by; without "
                   "--upnp nothing uses it")
        seen = ("tovls-serve: note: the QR code and the url lines carry the key: anyone who sees "
                "them gets in")
        for args, want in [([media], []),
                           (["--upnp", media], [tvs]),
                           (["--upnp", "--bind", "127.0.0.2", media], [tvs]),
                           (["--name", "Den", media], [unnamed]),
                           (["--upnp", "--name", "Den", media], [tvs]),
                           (["--key-file", keyfile, "--qr-key", media], [seen])]:
            srv = Server(args)
            line = srv.read_line(10)
            check(bool(line) and line.startswith("serving http://127.0.0."), f"{args}: {line!r}")
            if line and "--qr-key" in args:
                # The url lines lead a browser in with the key, as the keyed line does.
                port = port_of(line)
                urls = [l for l in (srv.read_line(10, urls=True) for _ in range(3))
                        if l and l.startswith("url ")]
                want_url = f"url http://127.0.0.1:{port}/?key={enc} ("
                check(len(urls) == 1 and urls[0].startswith(want_url),
                      f"--qr-key url lines {urls!r}, want {want_url!r}...")
                st, _, head = get_with_head(port, f"/?key={enc}")
                check(st == 200 and "\r\nSet-Cookie: tovls_key=" in head, f"--qr-key url: {head!r}")
            rc, _, err = srv.stop()
            check(rc == 0 and err.splitlines() == want, f"{args}: exit {rc}, stderr {err!r}, "
                  f"want {want!r}")

        # On a home network (a namespace of its own with one address of it), the QR code after
        # the url lines leads to the first home URL, and with --qr-key carries the key as the
        # url lines do.
        linked = subprocess.run(["ldd", SERVE], capture_output=True, text=True).stdout
        net = ("ip link set lo up && ip link add tv0 type veth peer name tv1 && "
               "ip addr add 192.168.77.1/24 dev tv0 && ip link set tv1 up && ip link set tv0 up")
        made = subprocess.run(["unshare", "--net", "sh", "-c", net], capture_output=True,
                              text=True) if os.getuid() == 0 and shutil.which("unshare") else None
        if "libqrencode" not in linked:
            print("QR code not checked: this tovls-serve was built without libqrencode")
        elif not made or made.returncode != 0:
            print("QR code not checked: no network namespace can be made here "
                  f"({made.stderr.strip() if made else 'needs root and unshare'})")
        else:
            for extra, suffix in [([], ""), (["--key-file", keyfile, "--qr-key"], f"?key={enc}")]:
                srv = Server(["--bind", "192.168.77.1"] + extra + [media],
                             prefix=["unshare", "--net", "sh", "-c", net + ' && exec "$0" "$@"'])
                urls, qr = [], []
                # The serving, keyed and url lines, then the QR code's: as many as half its width.
                while not qr or len(qr) < (len(qr[0]) + 1) // 2:
                    l = srv.read_line(10, urls=True)
                    if not l or (qr and not is_qr_line(l)):
                        break
                    if is_qr_line(l):
                        qr.append(l)
                    elif l.startswith("url "):
                        urls.append(l)
                want = urls[0].split(" ")[1] if urls else None
                got = qr_text(qr) if qr else None
                check(bool(want) and want.endswith("/" + suffix) and got == want,
                      f"{extra}: QR code reads {got!r}, want the url line's {want!r}")
                rc, _, err = srv.stop()
                check(rc == 0, f"QR code {extra}: exit {rc} (stderr {err!r})")

        # --help: the usage line, then a line of its own for every option of the parser's table
        # (read from the source), its value's word and a text after it; -h the same.
        src = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "tovls-serve.cpp"), encoding="utf-8").read()
        table = src[src.index("OPTIONS[] = {"):]
        table = table[:table.index("};")]
        options = re.findall(r'\{"(--[a-z-]+)", (?:nullptr|"([A-Z]+)"), (true|false),', table)
        check(len(options) >= 13, f"options read from the table: {options!r}")
        parsed = set(re.findall(r'a == "(-[-a-z]+)"', src)) - {"-h"}
        lacking = parsed - {o for o, _, _ in options}
        check(not lacking, f"options the parser knows but the table lacks: {lacking}")
        helps = []
        for flag in ["--help", "-h"]:
            p = subprocess.run([SERVE, flag], capture_output=True, text=True, timeout=20)
            check(p.returncode == 0 and p.stderr == "", f"{flag}: exit {p.returncode} {p.stderr!r}")
            helps.append(p.stdout)
        check(helps[0] == helps[1], "-h and --help differ")
        lines = helps[0].splitlines()
        check(lines[0].startswith("usage: tovls-serve [--lan] [--bind IP]... ") and
              lines[0].endswith(" [NAME=]PATH..."), f"--help usage line: {lines[0]!r}")
        for opt, value, many in options:
            left = opt + (" " + value if value else "")
            rows = [l for l in lines if re.match("  " + re.escape(left) + r"  +\S", l)]
            check(len(rows) == 1, f"--help: {len(rows)} lines for {left!r}")
            if opt != "--help":
                check("[" + left + "]" + ("..." if many == "true" else "") in lines[0],
                      f"usage line lacks {left!r}: {lines[0]!r}")

        # No PATH: the current folder under the name "files".
        srv = Server([], cwd=media)
        line = srv.read_line(10)
        check(bool(line) and line.endswith("/files/"), f"default root line: {line!r}")
        if line:
            st, body = get(port_of(line), "/files/a.txt")
            check(st == 200 and body == b"alpha\n", f"default root file: {st} {body!r}")
        rc, _, err = srv.stop()
        check(rc == 0, f"SIGTERM: exit {rc} (stderr {err!r})")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("tovls-serve: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
