#!/usr/bin/env python3
"""Draws the program's artwork (tool bar images, program icon, About picture) as PNG files.

Standard library only: every shape is a coverage test sampled 4 x 4 times per pixel, so the
edges come out smooth. Run it again after changing a drawing; the PNGs are committed.
"""
import math
import os
import struct
import zlib

SAMPLES = 4


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[(0.0, 0.0, 0.0, 0.0)] * width for _ in range(height)]

    def fill(self, inside, colour, box=None):
        """Paints colour (an RGBA tuple, or a function of x and y giving one) where inside(x, y)."""
        x0, y0, x1, y1 = box if box else (0, 0, self.width, self.height)
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.width, int(math.ceil(x1))), min(self.height, int(math.ceil(y1)))
        step = 1.0 / SAMPLES
        for py in range(y0, y1):
            row = self.pixels[py]
            for px in range(x0, x1):
                hits = 0
                for sy in range(SAMPLES):
                    y = py + (sy + 0.5) * step
                    for sx in range(SAMPLES):
                        if inside(px + (sx + 0.5) * step, y):
                            hits += 1
                if hits == 0:
                    continue
                c = colour(px + 0.5, py + 0.5) if callable(colour) else colour
                a = c[3] * hits / (SAMPLES * SAMPLES)
                r, g, b, da = row[px]
                out = a + da * (1 - a)
                if out <= 0:
                    continue
                row[px] = (
                    (c[0] * a + r * da * (1 - a)) / out,
                    (c[1] * a + g * da * (1 - a)) / out,
                    (c[2] * a + b * da * (1 - a)) / out,
                    out,
                )

    def save(self, path):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes(max(0, min(255, int(round(v * 255)))) for v in (r, g, b, a))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                    + chunk(b"IEND", b""))


def rgb(hex_text, alpha=1.0):
    v = int(hex_text, 16)
    return ((v >> 16) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0, alpha)


def vertical(top_colour, bottom_colour, y0, y1):
    def colour(_x, y):
        t = min(1.0, max(0.0, (y - y0) / float(y1 - y0)))
        return tuple(a + (b - a) * t for a, b in zip(top_colour, bottom_colour))
    return colour


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in < (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def segment(ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= (width / 2.0) ** 2
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def gear(cx, cy, r_body, r_tooth, r_hole, teeth):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if d <= r_hole:
            return False
        if d <= r_body:
            return True
        if d > r_tooth:
            return False
        angle = math.atan2(y - cy, x - cx) * teeth / (2 * math.pi)
        return abs(angle - round(angle)) < 0.25
    return inside


def options_image():
    c = Canvas(16, 16)
    c.fill(gear(8, 8, 5.2, 7.4, 2.2, 8), rgb("3f4d5c"))
    c.fill(minus(circle(8, 8, 4.2), circle(8, 8, 2.2)), vertical(rgb("c7d3df"), rgb("7d8fa3"), 3, 13))
    return c


def key_image():
    c = Canvas(16, 16)
    gold = vertical(rgb("f7d36b"), rgb("c8870f"), 1, 15)
    c.fill(minus(circle(5, 5.5, 4.3), circle(4.2, 4.7, 1.4)), rgb("8a5a00"))
    c.fill(minus(circle(5, 5.5, 3.4), circle(4.2, 4.7, 1.4)), gold)
    c.fill(segment(7.5, 8, 14, 14.5, 2.8), rgb("8a5a00"))
    c.fill(segment(7.5, 8, 14, 14.5, 1.4), gold)
    c.fill(union(rect(10.2, 11.4, 11.4, 14.2), rect(12.4, 13.4, 13.6, 15.4)), rgb("8a5a00"))
    return c


def about_image():
    c = Canvas(16, 16)
    c.fill(circle(8, 8, 7.5), rgb("1d4f91"))
    c.fill(circle(8, 8, 6.5), vertical(rgb("5b9be6"), rgb("1f62b8"), 1, 15))
    c.fill(union(circle(8, 4.6, 1.25), rounded(6.9, 6.6, 9.1, 12.4, 0.6)), rgb("ffffff"))
    return c


def exit_image():
    c = Canvas(16, 16)
    c.fill(rect(2, 1.5, 10, 14.5), rgb("5a3a1a"))
    c.fill(rect(3, 2.5, 9, 14.5), vertical(rgb("c98b4a"), rgb("8e5a26"), 2, 15))
    c.fill(circle(7.6, 8.5, 0.8), rgb("f1d27a"))
    arrow = union(rect(8.5, 7.2, 12.5, 9.8), polygon([(11.5, 4.5), (15.5, 8.5), (11.5, 12.5)]))
    c.fill(union(rect(7.8, 6.5, 12.2, 10.5), polygon([(10.8, 3.3), (16, 8.5), (10.8, 13.7)])), rgb("1e6b1e"))
    c.fill(arrow, rgb("3cb043"))
    return c


def program_icon(size):
    c = Canvas(size, size)
    s = size / 32.0
    c.fill(rounded(1 * s, 1 * s, 31 * s, 31 * s, 6 * s), vertical(rgb("2b6cb0"), rgb("163d6e"), 0, size))
    # A key card: white card, gold chip, keyhole.
    c.fill(rounded(6 * s, 8 * s, 26 * s, 24 * s, 2.5 * s), rgb("0f2a4d", 0.45), (5 * s, 8 * s, 28 * s, 26 * s))
    c.fill(rounded(5 * s, 7 * s, 25 * s, 23 * s, 2.5 * s), rgb("f4f7fb"))
    c.fill(rounded(8 * s, 10.5 * s, 14 * s, 15 * s, 1 * s), vertical(rgb("f7d36b"), rgb("c8870f"), 10 * s, 15 * s))
    c.fill(union(circle(19.5 * s, 13.5 * s, 2.3 * s), polygon([(18.3 * s, 14 * s), (20.7 * s, 14 * s),
                                                                (21.5 * s, 19.5 * s), (17.5 * s, 19.5 * s)])),
           rgb("163d6e"))
    c.fill(rect(8 * s, 18 * s, 15 * s, 19.2 * s), rgb("9aa9bb"))
    return c


def about_picture():
    w, h = 132, 238
    c = Canvas(w, h)
    c.fill(rect(0, 0, w, h), vertical(rgb("163d6e"), rgb("2f8f9d"), 0, h))
    # Soft light bands.
    for i, y in enumerate((150, 175, 200)):
        c.fill(lambda x, yy, y=y: abs(yy - (y + 10 * math.sin(x / 18.0 + y))) < 3, rgb("ffffff", 0.08 + 0.03 * i))
    # A door with an arched top, its frame and handle.
    c.fill(union(rect(30, 70, 102, 206), circle(66, 70, 36)), rgb("0c2440", 0.55))
    c.fill(union(rect(36, 74, 96, 206), circle(66, 74, 30)), vertical(rgb("d49a5c"), rgb("8e5a26"), 44, 206))
    for x0 in (42, 69):
        c.fill(rounded(x0, 84, x0 + 21, 132, 3), rgb("ffffff", 0.12))
        c.fill(rounded(x0, 142, x0 + 21, 198, 3), rgb("ffffff", 0.12))
    # The lock: a reader plate with a card slot and a light.
    c.fill(rounded(78, 126, 92, 166, 3), rgb("2d3748"))
    c.fill(rect(80.5, 132, 89.5, 134), rgb("0b1220"))
    c.fill(circle(85, 141, 2), rgb("48e07a"))
    c.fill(rounded(74, 150, 90, 154, 2), rgb("e2e8f0"))
    # A key card held in front of the lock.
    c.fill(polygon([(58, 18), (100, 34), (92, 58), (50, 42)]), rgb("0c2440", 0.35))
    c.fill(polygon([(56, 14), (98, 30), (90, 54), (48, 38)]), rgb("f4f7fb"))
    c.fill(polygon([(60, 24), (70, 28), (67, 36), (57, 32)]), vertical(rgb("f7d36b"), rgb("c8870f"), 24, 36))
    c.fill(segment(60, 42, 84, 51, 2), rgb("9aa9bb"))
    # Radio waves between card and lock.
    for r in (10, 16, 22):
        c.fill(lambda x, y, r=r: abs(math.hypot(x - 86, y - 96) - r) < 1.3 and y < 96 - 0.4 * abs(x - 86),
               rgb("ffffff", 0.8), (60, 60, 112, 100))
    return c


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {
        "options.png": options_image(),
        "change-password.png": key_image(),
        "about.png": about_image(),
        "exit.png": exit_image(),
        "program-16.png": program_icon(16),
        "program-32.png": program_icon(32),
        "program-48.png": program_icon(48),
        "about-picture.png": about_picture(),
    }
    for name, canvas in images.items():
        canvas.save(os.path.join(here, name))


if __name__ == "__main__":
    main()
