#!/usr/bin/env python3
"""Draws the program's six pictures (our own artwork) as RGBA PNG files.

Standard library only: a few anti-aliased shapes (supersampled coverage),
composited back to front, written with zlib. Run from anywhere:

    python3 app/resources/draw_icons.py

It rewrites File/open_icon.png, File/save_icon.png, Zoom/zoom_in.png,
Zoom/zoom_out.png, About/about_logo.png and Window Logo/logo.png beside it, and
the program's desktop icon (the logo) at the usual icon-theme sizes in
app/desktop/icons/NxN/quenza-demo.png.
"""
import math
import os
import struct
import zlib

SUB = 4  # subsamples per pixel side
DESKTOP_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def fill(self, inside, bbox, colour):
        """Composites `colour` (r, g, b, a in 0..255) over the pixels inside the
        shape; `inside(x, y)` takes coordinates in pixels, `bbox` limits the work."""
        x0, y0, x1, y1 = (max(0, int(math.floor(bbox[0]))), max(0, int(math.floor(bbox[1]))),
                          min(self.size, int(math.ceil(bbox[2]))),
                          min(self.size, int(math.ceil(bbox[3]))))
        r, g, b, a = colour
        a /= 255.0
        offsets = [(i + 0.5) / SUB for i in range(SUB)]
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if inside(x + ox, y + oy):
                            hits += 1
                if not hits:
                    continue
                cov = a * hits / (SUB * SUB)
                p = self.px[y * self.size + x]
                out_a = cov + p[3] * (1 - cov)
                for k, c in enumerate((r, g, b)):
                    p[k] = (c * cov + p[k] * p[3] * (1 - cov)) / out_a if out_a else 0
                p[3] = out_a

    def save(self, path):
        rows = []
        for y in range(self.size):
            row = bytearray([0])
            for x in range(self.size):
                p = self.px[y * self.size + x]
                row += bytes(max(0, min(255, int(round(v)))) for v in p[:3])
                row.append(max(0, min(255, int(round(p[3] * 255)))))
            rows.append(bytes(row))
        raw = b"".join(rows)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9))
        png += chunk(b"IEND", b"")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)


# Shapes: each returns (inside, bbox).
def circle(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r), (cx - r, cy - r, cx + r, cy + r)


def ring(cx, cy, r_out, r_in):
    return ((lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out),
            (cx - r_out, cy - r_out, cx + r_out, cy + r_out))


def rrect(x0, y0, x1, y1, rad=0.0):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        dx = max(x0 + rad - x, 0, x - (x1 - rad))
        dy = max(y0 + rad - y, 0, y - (y1 - rad))
        return dx * dx + dy * dy <= rad * rad
    return inside, (x0, y0, x1, y1)


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                result = not result
        return result
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def capsule(xa, ya, xb, yb, r):
    dx, dy = xb - xa, yb - ya
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / length2))
        px, py = xa + t * dx - x, ya + t * dy - y
        return px * px + py * py <= r * r
    return inside, (min(xa, xb) - r, min(ya, yb) - r, max(xa, xb) + r, max(ya, yb) + r)


def draw(size, items, path):
    canvas = Canvas(size)
    for (inside, bbox), colour in items:
        canvas.fill(inside, bbox, colour)
    canvas.save(path)


def open_icon(s):  # folder with an upward arrow
    k = s / 128.0
    folder_back = (226, 170, 52, 255)
    folder_front = (247, 201, 92, 255)
    arrow = (46, 160, 67, 255)
    return [
        (polygon([(10 * k, 40 * k), (48 * k, 40 * k), (56 * k, 50 * k), (118 * k, 50 * k),
                  (118 * k, 112 * k), (10 * k, 112 * k)]), folder_back),
        (polygon([(4 * k, 62 * k), (124 * k, 62 * k), (114 * k, 116 * k), (14 * k, 116 * k)]),
         folder_front),
        (polygon([(64 * k, 4 * k), (96 * k, 38 * k), (76 * k, 38 * k), (76 * k, 70 * k),
                  (52 * k, 70 * k), (52 * k, 38 * k), (32 * k, 38 * k)]), (30, 110, 45, 255)),
        (polygon([(64 * k, 9 * k), (91 * k, 35 * k), (73 * k, 35 * k), (73 * k, 67 * k),
                  (55 * k, 67 * k), (55 * k, 35 * k), (37 * k, 35 * k)]), arrow),
    ]


def save_icon(s):  # floppy disk
    k = s / 256.0
    return [
        (polygon([(24 * k, 20 * k), (200 * k, 20 * k), (236 * k, 56 * k), (236 * k, 236 * k),
                  (24 * k, 236 * k)]), (38, 70, 140, 255)),
        (rrect(70 * k, 20 * k, 190 * k, 96 * k, 4 * k), (200, 205, 214, 255)),
        (rrect(150 * k, 32 * k, 174 * k, 86 * k, 3 * k), (38, 70, 140, 255)),
        (rrect(52 * k, 130 * k, 208 * k, 236 * k, 8 * k), (245, 245, 240, 255)),
        (rrect(70 * k, 156 * k, 190 * k, 164 * k), (170, 180, 200, 255)),
        (rrect(70 * k, 184 * k, 190 * k, 192 * k), (170, 180, 200, 255)),
        (rrect(70 * k, 212 * k, 160 * k, 220 * k), (170, 180, 200, 255)),
    ]


def magnifier(s, plus):
    k = s / 256.0
    cx, cy = 104 * k, 104 * k
    items = [
        (capsule(160 * k, 160 * k, 226 * k, 226 * k, 20 * k), (70, 52, 40, 255)),
        (circle(cx, cy, 78 * k), (200, 228, 250, 230)),
        (ring(cx, cy, 86 * k, 70 * k), (60, 70, 90, 255)),
        (rrect(cx - 42 * k, cy - 10 * k, cx + 42 * k, cy + 10 * k, 4 * k), (30, 110, 200, 255)),
    ]
    if plus:
        items.append((rrect(cx - 10 * k, cy - 42 * k, cx + 10 * k, cy + 42 * k, 4 * k),
                      (30, 110, 200, 255)))
    return items


def about_logo(s):  # white letter i on a blue disc
    k = s / 256.0
    return [
        (circle(128 * k, 128 * k, 120 * k), (25, 95, 200, 255)),
        (ring(128 * k, 128 * k, 120 * k, 110 * k), (15, 65, 150, 255)),
        (circle(128 * k, 68 * k, 18 * k), (255, 255, 255, 255)),
        (rrect(112 * k, 102 * k, 144 * k, 196 * k, 6 * k), (255, 255, 255, 255)),
        (rrect(100 * k, 102 * k, 144 * k, 116 * k, 4 * k), (255, 255, 255, 255)),
        (rrect(98 * k, 186 * k, 158 * k, 200 * k, 4 * k), (255, 255, 255, 255)),
    ]


def logo(s):  # paint bucket with blue paint
    k = s / 128.0
    blue = (30, 100, 215, 255)
    return [
        (ring(60 * k, 46 * k, 38 * k, 32 * k), (90, 90, 100, 255)),
        (polygon([(22 * k, 44 * k), (98 * k, 44 * k), (90 * k, 118 * k), (30 * k, 118 * k)]),
         (170, 176, 186, 255)),
        (polygon([(22 * k, 44 * k), (98 * k, 44 * k), (96 * k, 58 * k), (24 * k, 58 * k)]),
         (135, 140, 150, 255)),
        (polygon([(24 * k, 44 * k), (96 * k, 44 * k), (108 * k, 50 * k), (118 * k, 72 * k),
                  (112 * k, 74 * k), (102 * k, 58 * k), (30 * k, 52 * k)]), blue),
        (circle(114 * k, 86 * k, 8 * k), blue),
        (polygon([(106 * k, 86 * k), (114 * k, 66 * k), (122 * k, 86 * k)]), blue),
        (circle(96 * k, 112 * k, 6 * k), blue),
        (rrect(34 * k, 72 * k, 86 * k, 80 * k, 3 * k), (200, 205, 214, 255)),
    ]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    draw(128, open_icon(128), os.path.join(here, "File", "open_icon.png"))
    draw(256, save_icon(256), os.path.join(here, "File", "save_icon.png"))
    draw(256, magnifier(256, True), os.path.join(here, "Zoom", "zoom_in.png"))
    draw(256, magnifier(256, False), os.path.join(here, "Zoom", "zoom_out.png"))
    draw(256, about_logo(256), os.path.join(here, "About", "about_logo.png"))
    draw(128, logo(128), os.path.join(here, "Window Logo", "logo.png"))
    for size in DESKTOP_ICON_SIZES:
        folder = os.path.join(here, "..", "desktop", "icons", "%dx%d" % (size, size))
        os.makedirs(folder, exist_ok=True)
        draw(size, logo(size), os.path.join(folder, "quenza-demo.png"))


if __name__ == "__main__":
    main()
