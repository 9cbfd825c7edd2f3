#!/usr/bin/env python3
"""mpv through the playlists of roots named in Japanese, Russian and with an emoji: at each root's
address with and without its slash the playlist holds the root's tones, each entry the
percent-encoded name (led by the root's own name without the slash), and mpv, handed the
playlist's address, opens every entry on the server in order and plays it to its end; the
first tone's samples, written out by mpv's PCM output, are the file's own."""
import os
import sys
import urllib.parse
import urllib.request

import harness
from harness import Failure


def samples(wav):
    """The bytes of a WAV file's data chunk (the files here have one chunk after the format)."""
    i = wav.index(b"data")
    return wav[i + 8:i + 8 + int.from_bytes(wav[i + 4:i + 8], "little")]


def test(serve, build_dir, tmp):
    mpv = harness.need("mpv", "mpv")
    args, trees = harness.named_roots(tmp)
    with harness.Server(serve, args) as srv:
        for name, files in trees.items():
            enc = urllib.parse.quote(name, safe="")
            tones = [p for p in files if p.endswith(".wav") and "/" not in p]
            lead = f"{srv.base}/{enc}/"  # absolute entries at either address
            for url in [f"{srv.base}/{enc}/?format=m3u", f"{srv.base}/{enc}?format=m3u"]:
                status, ctype, body = fetch(url)
                want = "#EXTM3U\n" + "".join(f"#EXTINF:-1,{t}\n{lead}{urllib.parse.quote(t, safe='')}\n"
                                             for t in tones)
                if status != 200 or ctype != "audio/x-mpegurl":
                    raise Failure(f"GET {url}: {status}, Content-Type {ctype}")
                harness.check_playlist(f"the playlist at {url}", body, want.encode(), 2)

                out = os.path.join(tmp, "played.pcm")
                p = harness.run([mpv, "--no-config", "--load-scripts=no", "--ytdl=no", "--osc=no",
                                 "--input-terminal=no", "--msg-level=all=info", "--untimed",
                                 "--vo=null", "--ao=pcm", f"--ao-pcm-file={out}",
                                 "--ao-pcm-waveheader=no", "--network-timeout=15", url],
                                timeout=60, check=False)
                log = (p.stdout + p.stderr).decode(errors="replace")
                seen = [line[len("Playing: "):].strip() for line in log.splitlines()
                        if line.startswith("Playing: ")]
                played = [f"{srv.base}/{enc}/{urllib.parse.quote(t, safe='')}" for t in tones]
                if p.returncode != 0 or seen != played or "(End of file)" not in log:
                    raise Failure(f"mpv {url} exited {p.returncode} having opened {seen}, want "
                                  f"{played}\n{log[-3000:]}")
                with open(out, "rb") as f:
                    harness.check_bytes(f"the samples mpv played from {url}", f.read(),
                                        b"".join(samples(files[t]) for t in tones))
                os.remove(out)
            print(f"mpv played {len(tones)} item(s) of {name} at both addresses")


def fetch(url):
    with urllib.request.urlopen(url, timeout=15) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
