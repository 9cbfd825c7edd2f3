"""Shared pieces of the Python client tests: a tovls-serve started on a free loopback port over a
fixture folder made for the test, the tool check that skips on a developer machine and fails
under CI, and failure reports that show what was received.

Every wait here is bounded in time; the server is stopped by its own PID on every way out.
"""
import io
import math
import os
import selectors
import shutil
import signal
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import wave

SKIP = 77  # the test's SKIP_RETURN_CODE in clients.cmake


class Failure(Exception):
    pass


def need(tool, package):
    """The full path of tool; without it the test is skipped, or fails when CI=true."""
    path = shutil.which(tool)
    if path:
        return path
    msg = f"{tool} not found: install the Debian package {package} (scripts/clients-deps.sh)"
    if os.environ.get("CI") == "true":
        print(f"FAIL: {msg}", flush=True)
        sys.exit(1)
    print(f"SKIP: {msg}", flush=True)
    sys.exit(SKIP)


def first_difference(got, want):
    """Text naming the first byte where two byte strings differ, or None when they are equal."""
    if got == want:
        return None
    n = min(len(got), len(want))
    i = next((k for k in range(n) if got[k] != want[k]), n)
    g = f"0x{got[i]:02x}" if i < len(got) else "end"
    w = f"0x{want[i]:02x}" if i < len(want) else "end"
    return f"{len(got)} bytes received, {len(want)} expected; first difference at byte {i}: got {g}, want {w}"


def check_bytes(what, got, want):
    diff = first_difference(got, want)
    if diff:
        raise Failure(f"{what}: {diff}")


def check_playlist(what, got, want, longest_s):
    """A playlist against want, whose entries say -1 for their duration: the server may know a
    file's duration by now (it reads the files' headers after listing them) and then gives the
    seconds, which must lie in 0..longest_s; the rest byte for byte."""
    seen = []

    def unknown(m):
        seen.append(int(m.group(1)))
        return b"#EXTINF:-1,"

    plain = re.sub(rb"#EXTINF:(-?[0-9]+),", unknown, got)
    wrong = [s for s in seen if s != -1 and not 0 <= s <= longest_s]
    if wrong:
        raise Failure(f"{what}: durations {wrong} outside 0..{longest_s} s")
    check_bytes(what, plain, want)


def end_process(proc):
    """Stops a process the test started, by its handle: SIGTERM, SIGKILL after 10 s."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def close_server(srv):
    """Shows what a tovls-serve that ended wrote on stderr and closes its pipes."""
    err = srv.stderr.read().decode(errors="replace")
    if err:
        print(f"tovls-serve stderr: {err}", flush=True)
    srv.stdout.close()
    srv.stderr.close()


def run(cmd, timeout=60, check=True):
    """Runs a client to completion; its exit status, stdout and stderr (bytes)."""
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise Failure(f"{cmd[0]} did not finish within {timeout} s: {' '.join(map(str, cmd))}\n"
                      f"stderr: {(e.stderr or b'')[-2000:].decode(errors='replace')}")
    if check and p.returncode != 0:
        raise Failure(f"{' '.join(map(str, cmd))} exited {p.returncode}\n"
                      f"stderr: {p.stderr[-3000:].decode(errors='replace')}")
    return p


class Server:
    """tovls-serve over the given roots ([NAME=]PATH strings) on 127.0.0.1 with a free port."""

    def __init__(self, binary, roots, extra_args=(), start_timeout=15):
        self.proc = subprocess.Popen(
            [binary, "--bind", "127.0.0.1", "--port", "0", *extra_args, *roots],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.urls = {}
        out = b""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + start_timeout
        try:
            while len(self.urls) < len(roots):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    break
                if not sel.select(timeout=min(left, 0.5)):
                    continue
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                for line in out.decode(errors="replace").splitlines():
                    if line.startswith("serving http://"):
                        url = line.split(" ", 1)[1].strip()
                        # http://IP:PORT/NAME/ for a folder, /NAME/FILE for a file root, the
                        # name percent-encoded; kept under the name itself
                        self.urls[urllib.parse.unquote(url.split("/", 4)[3])] = url
        finally:
            sel.close()
        if len(self.urls) < len(roots):
            err = self.stop()
            raise Failure(f"tovls-serve did not announce {len(roots)} roots within {start_timeout} s\n"
                          f"stdout: {out.decode(errors='replace')}\nstderr: {err}")
        first = next(iter(self.urls.values()))
        self.base = first[: first.index("/", len("http://"))]  # http://127.0.0.1:PORT

    def stop(self):
        """Stops the server by its PID (SIGTERM, then SIGKILL after 10 s); its stderr text."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        err = self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
        return err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        err = self.stop()
        if exc[0] is not None and err:
            print(f"tovls-serve stderr:\n{err}", flush=True)
        code = self.proc.returncode
        if exc[0] is None and code not in (0, -signal.SIGTERM):
            raise Failure(f"tovls-serve exited {code} after SIGTERM\nstderr: {err}")


# Roots named in three scripts, each a folder with a tone, a text and a subfolder; the Cyrillic
# one is named by the demo host after its folder (no NAME=). name -> {relative path: bytes}.
KANA = "\u30e1\u30c7\u30a3\u30a2"  # メディア
CYRILLIC = "\u0424\u0438\u043b\u044c\u043c\u044b \u0438 \u0441\u0435\u0440\u0438\u0430\u043b\u044b"  # Фильмы и сериалы
EMOJI = "Clips \U0001f3ac"  # Clips 🎬


def tone(freq, seconds=0.25, rate=8000):
    """A mono 16-bit WAV file of a sine tone, as bytes."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(int(12000 * math.sin(2 * math.pi * freq * i / rate)).to_bytes(
            2, "little", signed=True) for i in range(int(seconds * rate))))
    return out.getvalue()


def named_roots(tmp):
    """Makes the folders of KANA, CYRILLIC and EMOJI under tmp; the tovls-serve arguments and,
    per root name, its files as {relative path: bytes}."""
    trees = {
        KANA: {"\u6620\u753b \u4e00.wav": tone(440), "\u6620\u753b \u4e8c.wav": tone(880), "\u30e1\u30e2.txt": "\u3053\u3093\u306b\u3061\u306f\n".encode(),
               "\u30b5\u30d6/\u4e2d\u8eab.txt": b"inner kana\n"},
        CYRILLIC: {"\u0421\u0435\u0440\u0438\u044f 1.wav": tone(550), "\u0447\u0438\u0442\u0430\u0439.txt": "\u043f\u0440\u0438\u0432\u0435\u0442\n".encode(),
                   "\u0421\u0435\u0437\u043e\u043d 2/\u0421\u0435\u0440\u0438\u044f 2.wav": tone(660)},
        EMOJI: {"clip \U0001f3ac #1.wav": tone(330), "read me \U0001f600.txt": b"emoji\n",
                "more \U0001f39e/x.txt": b"inner emoji\n"},
    }
    args = []
    for i, (name, files) in enumerate(trees.items()):
        folder = os.path.join(tmp, f"n{i}", name)
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(data)
        args.append(folder if name == CYRILLIC else f"{name}={folder}")
    return args, trees


def main(test, argv):
    """Runs test(serve_binary, build_dir, tmp) in a fresh temporary folder; exit 0, 1 or 77."""
    if len(argv) < 2 or not os.access(argv[1], os.X_OK):
        print(f"usage: {argv[0]} TOVLS_SERVE [BUILD_DIR] (tovls-serve not found at "
              f"{argv[1] if len(argv) > 1 else '(none)'})", flush=True)
        return 1
    build_dir = argv[2] if len(argv) > 2 else os.path.dirname(argv[1])
    tmp = tempfile.mkdtemp(prefix="tovls-clients-")
    try:
        test(argv[1], build_dir, tmp)
    except Failure as e:
        print(f"FAIL: {e}", flush=True)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS", flush=True)
    return 0


class HomeNet:
    """A home network of two network namespaces joined by a veth pair, made from inside the
    first (the server's, a namespace the caller's process already holds alone): vs0
    10.252.0.1/24 with the link-local fe80::252:1 here, vs1 10.252.0.2/24 in the second (the
    TV's), held by a sleeping process of its own and entered with the `enter` prefix (nsenter).
    The TV's end has fe80::252:2. Neither end makes a link-local address of its own (its
    duplicate detection would leave it unusable for a while, and a client binding it fails).
    Multicast is on at both ends and the TV's side has a default route, as a TV on a home
    network has. stop() ends the holder by its PID."""

    def __init__(self):
        here = ["ip link set lo up", "ip link add vs0 type veth peer name vs1",
                "ip link set vs0 addrgenmode none",
                "ip addr add 10.252.0.1/24 dev vs0",
                "ip -6 addr add fe80::252:1/64 dev vs0 nodad",  # nodad: usable at once
                "ip link set vs0 multicast on up"]
        # vs1's addrgenmode is set once it is in its namespace: a move does not keep it
        there = ["ip link set lo up", "ip link set vs1 addrgenmode none",
                 "ip addr add 10.252.0.2/24 dev vs1", "ip -6 addr add fe80::252:2/64 dev vs1 nodad",
                 "ip link set vs1 multicast on up", "ip route add default dev vs1"]
        for step in here:
            run(step.split(), timeout=20)
        self.tv = subprocess.Popen(["unshare", "-n", "sleep", "600"], stdin=subprocess.DEVNULL)
        try:
            for _ in range(250):  # the holder's own namespace, once unshare made it
                if os.readlink(f"/proc/{self.tv.pid}/ns/net") != os.readlink("/proc/self/ns/net"):
                    break
                time.sleep(0.02)
            run(["ip", "link", "set", "vs1", "netns", str(self.tv.pid)], timeout=20)
            self.enter = ["nsenter", "-t", str(self.tv.pid), "-n"]
            for step in there:
                run(self.enter + step.split(), timeout=20)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.tv.poll() is None:
            self.tv.kill()
            self.tv.wait(timeout=10)


def enter_netns(script_argv, seconds=170):
    """Runs the script again inside a network namespace of its own (a user namespace too when
    not root) with TOVLS_IN_NETNS=1; its exit status, or SKIP when no namespace can be made or
    unshare, nsenter or ip is missing."""
    for tool, package in (("unshare", "util-linux"), ("nsenter", "util-linux"), ("ip", "iproute2")):
        if not shutil.which(tool):
            print(f"SKIP: {tool} missing: install the Debian package {package}", flush=True)
            return SKIP
    for cmd in (["unshare", "-n"], ["unshare", "-Urn"]):
        if cmd == ["unshare", "-n"] and os.geteuid() != 0:
            continue
        if subprocess.run(cmd + ["true"], capture_output=True, timeout=20).returncode == 0:
            env = dict(os.environ, TOVLS_IN_NETNS="1")
            return subprocess.run(cmd + [sys.executable] + script_argv, env=env,
                                  timeout=seconds).returncode
    print("SKIP: no network namespace can be made here (unshare -n and unshare -Urn both "
          "failed)", flush=True)
    return SKIP
