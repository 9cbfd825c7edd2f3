#!/usr/bin/env python3
"""Draws the media server's two icons (48 and 120 px: a white play sign on the listing's blue,
corners rounded) and writes them as PNG bytes into src/upnp_doc.cpp, between the lines
"// icons: made by tools/make-icons.py" and "// icons: end". The PNG is written here by hand:
signature, IHDR (8-bit RGB), one IDAT (each row led by filter 0, deflated) and IEND, every
chunk with its CRC-32. Run it again only to change the drawing; the library needs nothing of it.
    python3 tools/make-icons.py
"""
import os
import struct
import zlib

BLUE = (0x1B, 0xA1, 0xE2)
WHITE = (0xFF, 0xFF, 0xFF)
BACK = (0x00, 0x00, 0x00)


def pixel(x, y, size):
    r = size * 0.18  # corner radius
    cx = min(max(x + 0.5, r), size - r)
    cy = min(max(y + 0.5, r), size - r)
    if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 > r * r:
        return BACK
    # The play sign: a triangle pointing right, centred a little right of the middle.
    left, right = size * 0.36, size * 0.72
    top, bottom = size * 0.26, size * 0.74
    px, py = x + 0.5, y + 0.5
    if left <= px <= right:
        half = (bottom - top) / 2 * (right - px) / (right - left)
        if abs(py - size / 2) <= half:
            return WHITE
    return BLUE


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size))
                    for y in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def c_array(name, data):
    lines = ["static const unsigned char %s[%d] = {" % (name, len(data))]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "src", "upnp_doc.cpp")
    with open(path) as f:
        text = f.read()
    begin = "// icons: made by tools/make-icons.py\n"
    end = "// icons: end\n"
    a, b = text.index(begin) + len(begin), text.index(end)
    arrays = "\n".join(c_array("ICON_%d" % s, png(s)) for s in (48, 120)) + "\n"
    with open(path, "w") as f:
        f.write(text[:a] + arrays + text[b:])


if __name__ == "__main__":
    main()
