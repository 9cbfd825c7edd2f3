"""Shared pieces of the Python client tests: a tovls-serve started on a free loopback port over a
fixture folder made for the test, the tool check that skips on a developer machine and fails
under CI, and failure reports that show what was received.

Every wait here is bounded in time; the server is stopped by its own PID on every way out.
"""
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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
                        # http://IP:PORT/NAME/ for a folder, /NAME/FILE for a file root
                        self.urls[url.split("/", 4)[3]] = url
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
