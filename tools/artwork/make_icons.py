#!/usr/bin/env python3
"""Draws Tolvo's icon files with the standard library alone.

    python3 tools/artwork/make_icons.py [ASSETS_DIR]

Writes ASSETS_DIR/tolvo.ico (the app and tray icon: the mascot on a terracotta tile, 16 to 256
pixels) and ASSETS_DIR/img/happy.png (the mascot's happy face, 256 pixels, transparent
background). The shapes are described in a 256-unit square and rendered at each size with 4x4
supersampling, so small sizes stay crisp instead of being scaled down from the large one.
"""

import math
import os
import struct
import sys
import zlib

TERRA = (0xD9, 0x77, 0x57)
TERRA_PRESS = (0xC4, 0x66, 0x47)
BG_DARK = (0x15, 0x11, 0x0D)
CREAM = (0xFA, 0xF9, 0xF5)

SS = 4  # samples per pixel along each axis


def rounded_square(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def arc(cx, cy, r, a0, a1, width):
    """A stroked arc with round caps; angles in degrees, y pointing down, a0 < a1."""
    half = width / 2.0
    ends = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in (a0, a1)]

    def inside(x, y):
        ang = math.degrees(math.atan2(y - cy, x - cx)) % 360.0
        lo, hi = a0 % 360.0, a0 % 360.0 + (a1 - a0)
        if lo <= ang <= hi or lo <= ang + 360.0 <= hi:
            return abs(math.hypot(x - cx, y - cy) - r) <= half
        return any((x - ex) ** 2 + (y - ey) ** 2 <= half * half for ex, ey in ends)
    return inside


def face(cx, cy, scale):
    """The happy face: closed, smiling eyes, rosy cheeks and a wide smile, in layer order."""
    s = scale
    return [
        (ellipse(cx - 62 * s, cy + 34 * s, 17 * s, 10 * s), TERRA_PRESS),
        (ellipse(cx + 62 * s, cy + 34 * s, 17 * s, 10 * s), TERRA_PRESS),
        (arc(cx - 40 * s, cy - 8 * s, 22 * s, 200, 340, 15 * s), BG_DARK),
        (arc(cx + 40 * s, cy - 8 * s, 22 * s, 200, 340, 15 * s), BG_DARK),
        (arc(cx, cy + 6 * s, 50 * s, 25, 155, 17 * s), BG_DARK),
    ]


def tile_layers():
    return [(rounded_square(8, 8, 248, 248, 56), TERRA)] + face(128, 128, 1.0) + [
        (circle(206, 50, 9), CREAM),  # a highlight, so the tile reads as a screen
    ]


def happy_layers():
    return [(circle(128, 128, 116), TERRA)] + face(128, 124, 1.1)


def render(layers, size):
    """RGBA rows (top to bottom) of the layers drawn into a size x size image."""
    unit = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) * unit
                    y = (py + (sy + 0.5) / SS) * unit
                    colour = None
                    for test, rgb in layers:
                        if test(x, y):
                            colour = rgb
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1.0
            n = SS * SS
            a = acc[3] / n
            if a == 0:
                row += bytes(4)
            else:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(a * 255)))
        rows.append(bytes(row))
    return rows


def png_bytes(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib_bytes(rows, size):
    """A 32-bit icon bitmap: header, BGRA rows bottom-up, then an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * size)


def ico_bytes(images):
    """images: (size, entry bytes) pairs. Sizes of 256 are written as 0, as the format wants."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def main():
    assets = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets")
    os.makedirs(os.path.join(assets, "img"), exist_ok=True)

    entries = []
    for size in (16, 24, 32, 48, 256):
        rows = render(tile_layers(), size)
        # Large entries as PNG keep the file small; small ones as bitmaps for every reader.
        entries.append((size, png_bytes(rows, size) if size >= 256 else dib_bytes(rows, size)))
    with open(os.path.join(assets, "tolvo.ico"), "wb") as f:
        f.write(ico_bytes(entries))

    with open(os.path.join(assets, "img", "happy.png"), "wb") as f:
        f.write(png_bytes(render(happy_layers(), 256), 256))


if __name__ == "__main__":
    main()
