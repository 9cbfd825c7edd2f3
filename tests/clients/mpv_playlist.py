#!/usr/bin/env python3
"""mpv as a person's player: a folder's ?format=m3u playlist holds its audio and video files in
listing order and nothing else (not the subfolder, the picture, the text, the subtitles or the
hidden file), byte for byte at both of the folder's addresses; then mpv is handed the playlist's
URL and plays it through, every item from the server in order, the first a WAV tone whose samples,
written out by mpv's PCM output, must be the file's own. The entries are absolute, at the host
the request named, so the playlist saved to disk plays too, and ffprobe reads a file through
its first entry."""
import os
import sys
import urllib.request

import harness
from harness import Failure

FOLDER = "Mixed bag"
FIRST = "01 first tone.wav"

# The playlist's entries in listing order: title and URL.
ENTRIES = [
    ("01 first tone.wav", "01%20first%20tone.wav"),
    ("02 second & last #2.mp3", "02%20second%20%26%20last%20%232.mp3"),
    ("Clip 100%.MP4", "Clip%20100%25.MP4"),
    ("\u00dcn\u00efc\u00f8d\u00e9 chant.ogg", "%C3%9Cn%C3%AFc%C3%B8d%C3%A9%20chant.ogg"),
]


def playlist(lead):
    """The playlist as a player must receive it, each URL after lead."""
    return ("#EXTM3U\n" + "".join(f"#EXTINF:-1,{t}\n{lead}{u}\n" for t, u in ENTRIES)).encode()



def build(ffmpeg, folder):
    os.makedirs(os.path.join(folder, "A side"))
    gen = [ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi"]
    harness.run(gen + ["-i", "sine=frequency=440:duration=1:sample_rate=8000", "-c:a", "pcm_s16le",
                       os.path.join(folder, FIRST)])
    harness.run(gen + ["-i", "sine=frequency=660:duration=1", "-c:a", "libmp3lame",
                       os.path.join(folder, "02 second & last #2.mp3")])
    harness.run(gen + ["-i", "testsrc=duration=1:size=160x120:rate=10", "-c:v", "mpeg4", "-f", "mp4",
                       os.path.join(folder, "Clip 100%.MP4")])
    harness.run(gen + ["-i", "sine=frequency=220:duration=1", "-c:a", "libvorbis",
                       os.path.join(folder, "\u00dcn\u00efc\u00f8d\u00e9 chant.ogg")])
    for name, body in [("A side/inner.mp3", b"not listed: in a subfolder"),
                       ("cover.jpg", b"\xff\xd8 picture"), ("notes.txt", b"text\n"),
                       ("subs.srt", b"1\n00:00:00,000 --> 00:00:01,000\nhi\n"),
                       (".hidden.mp3", b"hidden")]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body)


def wav_samples(data):
    """The bytes of a WAV file's data chunk."""
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise Failure(f"not a WAV file: {data[:16]!r}")
    i = 12
    while i + 8 <= len(data):
        kind, size = data[i:i + 4], int.from_bytes(data[i + 4:i + 8], "little")
        if kind == b"data":
            return data[i + 8:i + 8 + size]
        i += 8 + size + (size & 1)
    raise Failure("the WAV file has no data chunk")


def fetch(url):
    with urllib.request.urlopen(url, timeout=15) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def test(serve, build_dir, tmp):
    mpv = harness.need("mpv", "mpv")
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    root = os.path.join(tmp, "music")
    build(ffmpeg, os.path.join(root, FOLDER))
    with open(os.path.join(root, FOLDER, FIRST), "rb") as f:
        want_pcm = wav_samples(f.read())

    with harness.Server(serve, ["music=" + root]) as srv:
        folder_url = srv.urls["music"] + "Mixed%20bag"
        saved = os.path.join(tmp, "Mixed bag.m3u")
        for url in [folder_url + "/?format=m3u", folder_url + "?format=M3U"]:
            status, ctype, body = fetch(url)
            if status != 200 or ctype != "audio/x-mpegurl":
                raise Failure(f"GET {url}: {status}, Content-Type {ctype}")
            harness.check_playlist(f"the playlist at {url}", body, playlist(folder_url + "/"), 2)
            with open(saved, "wb") as f:
                f.write(body)
        first_entry = folder_url + "/" + ENTRIES[0][1]
        probe = harness.run([harness.need("ffprobe", "ffmpeg"), "-v", "error", "-show_entries",
                             "stream=codec_name,sample_rate", "-of", "csv=p=0", first_entry])
        if probe.stdout.decode().strip() != "pcm_s16le,8000":
            raise Failure(f"ffprobe of the saved playlist's first entry: {probe.stdout!r}")

        played = [folder_url + "/" + u for _, u in ENTRIES]
        for url in [folder_url + "/?format=m3u", folder_url + "?format=m3u", saved]:
            # Each item's decoded audio is added to one raw file: the first item's comes first.
            out = os.path.join(tmp, "played.pcm")
            p = harness.run([mpv, "--no-config", "--load-scripts=no", "--ytdl=no", "--osc=no",
                             "--input-terminal=no", "--msg-level=all=info", "--untimed", "--vo=null",
                             "--ao=pcm", f"--ao-pcm-file={out}", "--ao-pcm-waveheader=no",
                             "--ao-pcm-append=yes", "--network-timeout=15", url],
                            timeout=60, check=False)
            log = (p.stdout + p.stderr).decode(errors="replace")
            seen = [line[len("Playing: "):].strip() for line in log.splitlines()
                    if line.startswith("Playing: ")]
            # mpv exits 0 only when every item played.
            if p.returncode != 0 or seen != played or "(End of file)" not in log:
                raise Failure(f"mpv {url} exited {p.returncode} having opened {seen}, want {played}"
                              f"\n{log[-3000:]}")
            with open(out, "rb") as f:
                first = f.read()[:len(want_pcm)]
            harness.check_bytes(f"the first item's samples as mpv played them from {url}", first,
                                want_pcm)
            os.remove(out)
            print(f"mpv played the {len(played)} items of {url} in order; the first, {played[0]}, "
                  f"gave {len(want_pcm) // 2} samples equal to the file's")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
