"""tovls-serve --lan on a home network of its own: a network namespace this test makes (the
only place a test uses addresses outside 127.0.0.0/8 and ::1), with a veth pair whose one end
holds 192.168.77.1/24, fd00:77::1/64, fe80::77:1/64, 100.64.0.5/10 and 203.0.113.9/24.

The demo host prints each URL of the home network and loopback with its interface (never the
carrier-grade or the public address) and a QR code where it was built with libqrencode; curl -6
and headless Chromium fetch a listing and a byte range over [fd00:77::1] (the range by a page
of the test's own server beside it, a served page being sandboxed); an address added and
removed while it runs is printed as a new and then a gone URL.
"""
import http.server
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import harness
from harness import Failure


def page_server(page):
    """An HTTP server on [fd00:77::1] and a free port, in a thread, giving page at any path."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server6(http.server.HTTPServer):
        address_family = socket.AF_INET6

    srv = Server6(("fd00:77::1", 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv

STEPS = [
    "ip link set lo up",
    "ip link add tv0 type veth peer name tv1",
    "ip link set tv0 addrgenmode none",
    "ip link set tv1 addrgenmode none",
    "ip addr add 192.168.77.1/24 dev tv0",
    "ip -6 addr add fd00:77::1/64 dev tv0 nodad",
    "ip -6 addr add fe80::77:1/64 dev tv0 nodad",
    "ip addr add 100.64.0.5/10 dev tv0",
    "ip addr add 203.0.113.9/24 dev tv0",
    "ip link set tv0 up",
    "ip link set tv1 up",
]


def enter_namespace():
    """Runs this script again inside a new network namespace (a user namespace too when not
    root); returns its exit status, or skips when no namespace can be made."""
    for cmd in (["unshare", "-n"], ["unshare", "-Urn"]):
        if cmd == ["unshare", "-n"] and os.geteuid() != 0:
            continue
        probe = subprocess.run(cmd + ["true"], capture_output=True, timeout=20)
        if probe.returncode == 0:
            env = dict(os.environ, TOVLS_IN_NETNS="1")
            return subprocess.run(cmd + [sys.executable] + sys.argv, env=env, timeout=170).returncode
    msg = "no network namespace can be made here (unshare -n and unshare -Urn both failed)"
    print(f"SKIP: {msg}", flush=True)
    return harness.SKIP


class Lines:
    """The stdout lines of a process, each read with a deadline."""

    def __init__(self, proc):
        self.proc, self.buf, self.seen = proc, b"", []

    def next(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    return None
                self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        text = line.decode(errors="replace")
        self.seen.append(text)
        return text

    def until(self, want, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            line = self.next(end - time.monotonic())
            if line is None:
                break
            if line == want:
                return True
        return False


def test(serve, build_dir, tmp):
    curl = harness.need("curl", "curl")
    chromium = harness.need("chromium", "chromium")
    for step in STEPS:
        harness.run(step.split(), timeout=20)
    media = os.path.join(tmp, "Media")
    os.mkdir(media)
    data = bytes((i * 7 + 3) % 256 for i in range(5000))
    with open(os.path.join(media, "data.bin"), "wb") as f:
        f.write(data)

    # A page served from the root runs sandboxed, without script: the page that fetches the
    # range comes from a server of the test's own on the same address, and reads the answer
    # through --cors.
    proc = subprocess.Popen([serve, "--lan", "--port", "0", "--cors", "*", media],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(proc)
    try:
        serving = out.next(15)
        if not serving or not serving.startswith("serving http://192.168.77.1:"):
            raise Failure(f"first line {serving!r}, want serving http://192.168.77.1:PORT/Media/")
        port = int(serving.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
        want = [f"url http://192.168.77.1:{port}/ (tv0)", f"url http://[fd00:77::1]:{port}/ (tv0)",
                f"url http://[fe80::77:1%25tv0]:{port}/ (tv0)", f"url http://127.0.0.1:{port}/ (lo)",
                f"url http://[::1]:{port}/ (lo)"]
        got = [out.next(5) for _ in want]
        if got != want:
            raise Failure(f"url lines {got!r}, want {want!r}")
        linked = subprocess.run(["ldd", serve], capture_output=True, text=True).stdout
        if "libqrencode" in linked:
            qr = out.next(5) or ""
            if not qr or any(c not in " \u2588\u2580\u2584" for c in qr):
                raise Failure(f"no QR code after the URLs: {qr!r}")

        base = f"http://[fd00:77::1]:{port}/Media/"
        p = harness.run([curl, "-6", "-g", "-sS", "-f", base + "?format=json"], timeout=30)
        if b'"data.bin"' not in p.stdout:
            raise Failure(f"curl -6 listing: {p.stdout[:500]!r}")
        p = harness.run([curl, "-6", "-g", "-sS", "-f", "-r", "100-199", base + "data.bin"], timeout=30)
        harness.check_bytes("curl -6 range", p.stdout, data[100:200])
        p = harness.run([curl, "-6", "-g", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                         f"Host: [fd00:77::1]:{port}", base], timeout=30)
        if p.stdout != b"200":
            raise Failure(f"Host [fd00:77::1]:{port} answered {p.stdout!r}")

        profile = os.path.join(tmp, "profile")
        browse = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  f"--user-data-dir={profile}", "--virtual-time-budget=10000", "--dump-dom"]
        p = harness.run(browse + [base], timeout=90)
        if b'href="./data.bin"' not in p.stdout:
            raise Failure(f"Chromium's listing over IPv6 lacks the file: {p.stdout[:800]!r}")
        page = ("<!doctype html><title>range</title><body>waiting</body><script>"
                f"fetch('{base}data.bin',{{headers:{{Range:'bytes=10-19'}}}}).then(r=>r.arrayBuffer()"
                ".then(b=>{document.body.textContent='got '+r.status+':'+"
                "Array.from(new Uint8Array(b)).join(',')}))</script>")
        pages = page_server(page)
        try:
            p = harness.run(browse + [f"http://[fd00:77::1]:{pages.server_port}/range.html"],
                            timeout=90)
        finally:
            pages.shutdown()
            pages.server_close()
        want_range = "got 206:" + ",".join(str(b) for b in data[10:20])
        if want_range.encode() not in p.stdout:
            raise Failure(f"Chromium's range over IPv6: {p.stdout[:800]!r}, want {want_range!r}")

        harness.run("ip addr add 192.168.77.2/24 dev tv0".split(), timeout=20)
        new = f"new url http://192.168.77.2:{port}/ (tv0)"
        if not out.until(new, 3.5):
            raise Failure(f"no {new!r} within 3 s; printed {out.seen[-5:]!r}")
        harness.run("ip addr del 192.168.77.2/24 dev tv0".split(), timeout=20)
        gone = f"gone url http://192.168.77.2:{port}/ (tv0)"
        if not out.until(gone, 3.5):
            raise Failure(f"no {gone!r} within 3 s; printed {out.seen[-5:]!r}")
    finally:
        harness.end_process(proc)
        err = proc.stderr.read().decode(errors="replace")
        if err:
            print(f"tovls-serve stderr: {err}", flush=True)
    if proc.returncode not in (0, -signal.SIGTERM):
        raise Failure(f"tovls-serve exited {proc.returncode}")


if __name__ == "__main__":
    if os.environ.get("TOVLS_IN_NETNS") != "1":
        if not shutil.which("unshare") or not shutil.which("ip"):
            print("SKIP: unshare or ip missing: install the Debian packages util-linux and "
                  "iproute2", flush=True)
            sys.exit(harness.SKIP)
        sys.exit(enter_namespace())
    sys.exit(harness.main(test, sys.argv))
