#!/usr/bin/env python3
"""ffprobe and ffmpeg as a player would use the server: an MP4 whose index (the moov box) sits
after the media data, so the reader has to jump to the end with a Range request before it can
play; then a seek into the middle and one decoded frame, which must equal the frame that the same
command decodes from the local file."""
import json
import os
import re
import struct
import sys

import harness
from harness import Failure

W, H = 640, 360


def top_boxes(path):
    """The MP4's top-level boxes as (type, offset, size)."""
    boxes, data, i = [], open(path, "rb").read(), 0
    while i + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[i:i + 8])
        if size < 8:
            break
        boxes.append((kind.decode("latin-1"), i, size))
        i += size
    return boxes


def probe(ffprobe, src, verbosity):
    """ffprobe's JSON for src and its log text."""
    net = ["-rw_timeout", "15000000"] if src.startswith("http") else []  # microseconds
    p = harness.run([ffprobe, "-v", verbosity, *net, "-show_entries",
                     "format=duration:stream=codec_name,width,height", "-of", "json", src], timeout=60)
    return json.loads(p.stdout), p.stderr.decode(errors="replace")


def frame_at(ffmpeg, src, t):
    net = ["-rw_timeout", "15000000"] if src.startswith("http") else []
    p = harness.run([ffmpeg, "-nostdin", "-v", "error", *net, "-ss", str(t), "-i", src,
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], timeout=60)
    return p.stdout


def test(serve, build_dir, tmp):
    ffmpeg = harness.need("ffmpeg", "ffmpeg")
    ffprobe = harness.need("ffprobe", "ffmpeg")
    root = os.path.join(tmp, "videos")
    os.mkdir(root)
    local = os.path.join(root, "index at end.mp4")
    enc = harness.run([ffmpeg, "-hide_banner", "-encoders"]).stdout.decode()
    codec = ["-c:v", "libx264", "-preset", "veryfast"] if "libx264" in enc else ["-c:v", "mpeg4"]
    harness.run([ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                 f"testsrc=duration=4:size={W}x{H}:rate=25", *codec, "-b:v", "3M", "-g", "25",
                 "-pix_fmt", "yuv420p", local], timeout=120)
    boxes = top_boxes(local)
    kinds = [b[0] for b in boxes]
    if "moov" not in kinds or "mdat" not in kinds or kinds.index("moov") < kinds.index("mdat"):
        raise Failure(f"the fixture must keep its index at the end; boxes are {boxes}")
    moov_at = dict((b[0], b[1]) for b in boxes)["moov"]

    want_info, _ = probe(ffprobe, local, "error")
    with harness.Server(serve, ["videos=" + root]) as srv:
        url = srv.urls["videos"] + "index%20at%20end.mp4"
        info, log = probe(ffprobe, url, "debug")
        starts = [int(s) for s in re.findall(r"Range: bytes=(\d+)-", log)]
        if not any(s >= moov_at for s in starts):
            raise Failure(f"ffprobe never asked for the index at byte {moov_at}; its ranges were "
                          f"{starts}\n{log[-3000:]}")
        if info.get("streams") != want_info.get("streams"):
            raise Failure(f"ffprobe over HTTP sees {info.get('streams')}, the local file "
                          f"{want_info.get('streams')}\n{log[-3000:]}")
        duration = float(info.get("format", {}).get("duration", "nan"))
        if not abs(duration - 4.0) < 0.1:
            raise Failure(f"ffprobe over HTTP reads a duration of {duration} s, want 4\n{log[-3000:]}")
        remote = frame_at(ffmpeg, url, 2)
    want = frame_at(ffmpeg, local, 2)
    if len(want) != W * H * 3:
        raise Failure(f"the local frame has {len(want)} bytes, want {W * H * 3}")
    harness.check_bytes("frame at 2 s over HTTP vs local", remote, want)
    if want == frame_at(ffmpeg, local, 0):
        raise Failure("the frame at 2 s equals the first frame: the seek proves nothing")
    print(f"{info['streams'][0]['codec_name']}, {duration} s, index read at byte {moov_at}; "
          f"frame at 2 s equal over HTTP ({len(remote)} bytes rgb24)")


if __name__ == "__main__":
    sys.exit(harness.main(test, sys.argv))
