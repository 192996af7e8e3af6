#!/usr/bin/python3
"""Draws the ORMI mark and writes every icon file the application ships.

The mark is a ring open at its upper-right quadrant with a dot in the opening:
an "O" with a satellite. It is drawn in white, centred on an opaque black square.
Shapes are rendered from their signed distance functions, which gives each edge
a one-pixel anti-aliased ramp at every size without supersampling.

Outputs (into this script's folder, or the folder given with --out):
  32x32.png, 128x128.png, 128x128@2x.png (256 x 256),
  icon.icns (PNG payloads: icp5 32, ic07 128, ic08 256),
  icon.ico  (PNG payloads: 32, 128, 256),
  icon.svg  (the same geometry as a vector image).

Only the Python standard library is used; the output is byte-for-byte
reproducible, so `--check` can tell whether the committed files are current.
"""

import argparse
import math
import os
import struct
import sys
import zlib

# Geometry in units of the icon's side (0..1, y grows downwards).
CENTRE = 0.5
RING_RADIUS = 0.28          # centre line of the ring's stroke
RING_WIDTH = 0.11           # stroke width; ends are rounded
GAP_CENTRE_DEG = 45.0       # the opening faces the upper right
GAP_HALF_DEG = 45.0         # so the ring runs from 90 deg round to 0 deg
DOT_RADIUS = 0.08           # the satellite sits in the opening, on the ring's circle

SVG_VIEWBOX = 100.0


def _arc_distance(x, y):
    """Signed distance (icon units) from (x, y) to the open ring with round ends."""
    dx = x - CENTRE
    dy = CENTRE - y  # mathematical orientation: y up
    r = math.hypot(dx, dy)
    theta = math.degrees(math.atan2(dy, dx))
    delta = abs((theta - GAP_CENTRE_DEG + 180.0) % 360.0 - 180.0)
    if delta >= GAP_HALF_DEG:
        return abs(r - RING_RADIUS) - RING_WIDTH / 2
    nearest = float("inf")
    for end_deg in (GAP_CENTRE_DEG - GAP_HALF_DEG, GAP_CENTRE_DEG + GAP_HALF_DEG):
        ex = RING_RADIUS * math.cos(math.radians(end_deg))
        ey = RING_RADIUS * math.sin(math.radians(end_deg))
        nearest = min(nearest, math.hypot(dx - ex, dy - ey))
    return nearest - RING_WIDTH / 2


def _dot_centre():
    a = math.radians(GAP_CENTRE_DEG)
    return CENTRE + RING_RADIUS * math.cos(a), CENTRE - RING_RADIUS * math.sin(a)


def _dot_distance(x, y):
    cx, cy = _dot_centre()
    return math.hypot(x - cx, y - cy) - DOT_RADIUS


def render(size):
    """Returns the RGBA pixels of the icon at size x size, rows top to bottom."""
    rows = []
    for py in range(size):
        row = bytearray()
        y = (py + 0.5) / size
        for px in range(size):
            x = (px + 0.5) / size
            d = min(_arc_distance(x, y), _dot_distance(x, y)) * size  # in pixels
            coverage = min(1.0, max(0.0, 0.5 - d))
            v = int(round(coverage * 255))
            row += bytes((v, v, v, 255))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    """entries: list of (four-byte type, PNG bytes)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    """images: list of (size, PNG bytes); PNG payloads are valid ICO entries."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    payload = b""
    for size, data in images:
        side = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    return header + directory + payload


def svg():
    s = SVG_VIEWBOX

    def pt(deg):
        a = math.radians(deg)
        return (CENTRE + RING_RADIUS * math.cos(a)) * s, (CENTRE - RING_RADIUS * math.sin(a)) * s

    sx, sy = pt(GAP_CENTRE_DEG + GAP_HALF_DEG)
    ex, ey = pt(GAP_CENTRE_DEG - GAP_HALF_DEG)
    dx, dy = _dot_centre()
    r = RING_RADIUS * s

    def f(v):
        return ("%.3f" % v).rstrip("0").rstrip(".")

    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 100 100">\n'
        '  <title>ORMI</title>\n'
        '  <rect width="100" height="100" fill="#000"/>\n'
        '  <path d="M%s %s A%s %s 0 1 0 %s %s" fill="none" stroke="#fff" stroke-width="%s" '
        'stroke-linecap="round"/>\n'
        '  <circle cx="%s" cy="%s" r="%s" fill="#fff"/>\n'
        '</svg>\n'
    ) % (f(sx), f(sy), f(r), f(r), f(ex), f(ey), f(RING_WIDTH * s), f(dx * s), f(dy * s), f(DOT_RADIUS * s))


def build():
    pngs = {size: png(size, render(size)) for size in (32, 128, 256)}
    return {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256])]),
        "icon.ico": ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]),
        "icon.svg": svg().encode(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)),
                        help="folder to write into (default: beside this script)")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; fail if any file in --out differs from a fresh render")
    args = parser.parse_args()
    files = build()
    stale = []
    for name, data in files.items():
        path = os.path.join(args.out, name)
        if args.check:
            try:
                with open(path, "rb") as fh:
                    if fh.read() != data:
                        stale.append(name)
            except FileNotFoundError:
                stale.append(name)
            continue
        with open(path, "wb") as fh:
            fh.write(data)
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
