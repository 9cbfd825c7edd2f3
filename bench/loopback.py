"""What the bench scripts share: a free loopback port, a server process started on one and
waited for until it takes connections, its memory figures, and its stop by its PID.
Standard library only; imported by the scripts beside it."""

import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, seconds=10):
    """True once 127.0.0.1:port takes a connection; False when proc ended first or time ran out."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def read_to_close(s):
    """Every byte s gives until the peer closes or the socket's time-out passes."""
    got = b""
    try:
        while True:
            k = s.recv(65536)
            if not k:
                break
            got += k
    except OSError:
        pass
    return got


def start(cmd, port, **popen):
    """Starts cmd (which listens on port) with its output dropped unless popen says otherwise;
    the process once it takes connections, else RuntimeError with the process stopped."""
    popen.setdefault("stdout", subprocess.DEVNULL)
    popen.setdefault("stderr", subprocess.DEVNULL)
    proc = subprocess.Popen(cmd, **popen)
    if not wait_port(port, proc):
        stop(proc)
        raise RuntimeError("server did not start: " + " ".join(cmd))
    return proc


def memory_mib(pid):
    """The process's VmRSS and VmHWM in MiB, as a dict."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024.0
    return out


def stop(proc, seconds=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
