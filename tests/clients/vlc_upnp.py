"""VLC 3 as a TV's player finds the media server, browses it and plays from it, on a home
network of the test's own: tovls-serve --lan --upnp --name "Living room" in one network
namespace (vs0 10.252.0.1/24 and fe80::252:1), VLC in a second one (vs1 10.252.0.2/24 and
fe80::252:2), joined by a veth pair (harness.HomeNet).

VLC runs headless (cvlc -I cli, its rc command line on a pipe, -S upnp, the dummy video and
audio outputs). VLC refuses to run as root, so as root the test runs it as the user
tovls-fresh (made with useradd when missing) with a home folder of its own in the test's
temporary folder; without root VLC would be root in the namespace's own user namespace and
refuse all the same, so the test skips. VLC's playlist must list "Living room" under its
UPnP node; played, the server's item lists its two roots, the first root's folder, and the
video in it, whose stream VLC's log shows opened and whose position passes 2 s.
"""
import glob
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import time

import harness
from harness import Failure

USER = "tovls-fresh"
class Rc:
    """VLC's rc command line: commands written to its stdin, what it prints read back."""

    def __init__(self, proc):
        self.proc, self.text = proc, ""

    def ask(self, command, settle=0.5):
        """Sends command and returns what VLC printed in the settle seconds after it."""
        start = len(self.text)
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        end = time.monotonic() + settle
        while (left := end - time.monotonic()) > 0:
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                break
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.text += chunk.decode(errors="replace")
        return self.text[start:]

    def playlist_until(self, want, timeout):
        """The playlist VLC prints, asked again until every line of want is in it or timeout
        seconds pass; None then."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            shown = self.ask("playlist", 0.5)
            if all(any(w in line for line in shown.splitlines()) for w in want):
                return shown
        return None


def entry_id(shown, name):
    """The playlist ID of the entry called name in a printed playlist ("|   4 - Living room")."""
    for line in shown.splitlines():
        body = line.lstrip("| *")
        num, sep, rest = body.partition(" - ")
        if sep and num.isdigit() and rest.split(" [")[0].split(" (")[0] == name:
            return num
    return None


def upnp_lines(log):
    """The lines of VLC's log (an open file) that its UPnP modules wrote, the last 40."""
    log.flush()
    with open(log.name, errors="replace") as f:
        return "\n".join([l.rstrip() for l in f if "upnp" in l][-40:])


def indent(shown, name):
    """How deep the entry called name sits in a printed playlist: its line's leading marks."""
    for line in shown.splitlines():
        if entry_id(line, name):
            return len(line) - len(line.lstrip("| *"))
    return None


def test(serve, build_dir, tmp):
    cvlc = harness.need("cvlc", "vlc-bin")
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    if not glob.glob("/usr/lib/*/vlc/plugins/services_discovery/libupnp_plugin.so"):
        harness.need("vlc's upnp plugin", "vlc-plugin-base")
    net = harness.HomeNet()
    srv = vlc = log = None
    try:
        enter = net.enter
        media, music = os.path.join(tmp, "Media"), os.path.join(tmp, "Music")
        os.makedirs(os.path.join(media, "Videos"))
        os.makedirs(music)
        harness.run([ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc=size=64x48:rate=10:duration=8", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=8", "-pix_fmt", "yuv420p", "-shortest",
                     os.path.join(media, "Videos", "clip.mp4")], timeout=60)
        with open(os.path.join(music, "tone.wav"), "wb") as f:
            f.write(harness.tone(440))
        srv = subprocess.Popen([serve, "--lan", "--upnp", "--name", "Living room", "--port", "0",
                                f"Media={media}", f"Music={music}"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = srv.stdout.readline().decode(errors="replace")
        if not first.startswith("serving http://10.252.0.1:"):
            raise Failure(f"tovls-serve's first line {first!r}, want serving http://10.252.0.1:PORT/")
        port = first.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1]
        base = f"http://10.252.0.1:{port}"

        try:
            pwd.getpwnam(USER)
        except KeyError:
            harness.run(["useradd", "--system", "--no-create-home", USER], timeout=30)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        entry = pwd.getpwnam(USER)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        os.chmod(tmp, 0o755)
        log = open(os.path.join(tmp, "vlc.log"), "wb")
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        vlc = subprocess.Popen(enter + ["runuser", "-u", USER, "--", "env", *[f"{k}={v}" for k, v in env.items()],
                                        cvlc, "-I", "cli", "-S", "upnp", "--miface", "vs1", "-vv",
                                        "--vout", "dummy", "--aout", "dummy", "--no-video-title-show"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        rc = Rc(vlc)
        shown = rc.playlist_until(["Universal Plug'n'Play", "- Living room"], 30)
        if shown is None:
            raise Failure(f"VLC's playlist did not list Living room within 30 s:\n{rc.text[-600:]}\n"
                          f"its log's upnp lines:\n{upnp_lines(log)}")
        server = entry_id(shown, "Living room")
        print(f"found: entry {server} Living room", flush=True)

        rc.ask(f"goto {server}", 0.5)
        shown = rc.playlist_until(["- Media", "- Music", "- Videos", "- clip"], 30)
        if shown is None:
            raise Failure(f"VLC did not list the roots, the folder and the video within 30 s:\n"
                          f"{rc.text[-3000:]}")
        print(shown.strip(), flush=True)
        d = {n: indent(shown, n) for n in ("Living room", "Media", "Music", "Videos", "clip")}
        if not d["Living room"] < d["Media"] == d["Music"] < d["Videos"] < d["clip"]:
            raise Failure(f"VLC's tree is not server > roots > folder > video: {d}")

        position = 0
        end = time.monotonic() + 30
        while time.monotonic() < end and position <= 2:
            got = rc.ask("get_time", 0.5).replace(">", " ").split()
            position = max([position] + [int(w) for w in got if w.isdigit()])
        rc.ask("quit", 1.0)
        log.close()
        text = open(os.path.join(tmp, "vlc.log"), errors="replace").read()
        opened = f"`{base}/Media/Videos/clip.mp4' successfully opened"
        if opened not in text:
            raise Failure(f"VLC's log has no {opened!r}:\n" +
                          "\n".join(l for l in text.splitlines() if "opened" in l or "error" in l)[-3000:])
        print(f"played: {opened}; position {position} s", flush=True)
        if position <= 2:
            raise Failure(f"VLC's position stayed at {position} s:\n{rc.text[-2000:]}")
    finally:
        if log is not None:
            log.close()
        for proc in (vlc, srv):
            harness.end_process(proc)
        if srv is not None:
            harness.close_server(srv)
        net.stop()
    if srv.returncode not in (0, -signal.SIGTERM):
        raise Failure(f"tovls-serve exited {srv.returncode}")


if __name__ == "__main__":
    if os.environ.get("TOVLS_IN_NETNS") != "1":
        if not shutil.which("runuser"):
            print("SKIP: runuser missing: install the Debian package util-linux", flush=True)
            sys.exit(harness.SKIP)
        if os.geteuid() != 0:
            print(f"SKIP: VLC refuses to run as root, and only root can run it as {USER} in a "
                  "namespace of the test's own", flush=True)
            sys.exit(harness.SKIP)
        sys.exit(harness.enter_netns(sys.argv))
    sys.exit(harness.main(test, sys.argv))
