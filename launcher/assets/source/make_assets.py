#!/usr/bin/env python3
"""Draws the brand bundle's images and writes them into launcher/assets.

Everything is drawn here from plain geometry (no fonts, no outside artwork),
so the files can be made again at any time:

    python3 launcher/assets/source/make_assets.py [--out DIR] [--sheet FILE.png]

Writes app.ico, one tray-*.ico per tray state, splashscreen.png and logo.svg.
Standard library only: shapes are signed-distance functions, so every edge
is anti-aliased with a single sample a pixel; PNG and ICO containers are
written by hand.
"""

import argparse
import math
import os
import struct
import zlib

# Colours of the brand (0-255 RGB). The accent matches the page spinner
# colour handed to the front end; the dark shades match the title bar.
TEAL = (0, 150, 135)
TEAL_LIGHT = (38, 205, 181)
TEAL_DARK = (0, 96, 88)
INK = (18, 18, 18)
WHITE = (255, 255, 255)
GREY = (138, 146, 150)
GREY_DARK = (88, 94, 98)

ICON_SIZES = (16, 32, 48, 256)
# Sizes up to this are stored as 32-bit bitmaps (readable everywhere); larger
# ones as PNG, as icon files usually do.
LARGEST_BITMAP = 48


# ---------------------------------------------------------------------------
# Shapes: each gives the signed distance (negative inside) from a point, in
# the unit square's coordinates, and its bounding box.


class Circle:
    def __init__(self, cx, cy, r):
        self.cx, self.cy, self.r = cx, cy, r

    def box(self):
        return (self.cx - self.r, self.cy - self.r, self.cx + self.r, self.cy + self.r)

    def distance(self, x, y):
        return math.hypot(x - self.cx, y - self.cy) - self.r


class Ring:
    def __init__(self, cx, cy, r, width):
        self.cx, self.cy, self.r, self.half = cx, cy, r, width / 2

    def box(self):
        e = self.r + self.half
        return (self.cx - e, self.cy - e, self.cx + e, self.cy + e)

    def distance(self, x, y):
        return abs(math.hypot(x - self.cx, y - self.cy) - self.r) - self.half


class Stroke:
    """A polyline drawn with a round pen of the given width."""

    def __init__(self, points, width):
        self.points, self.half = points, width / 2

    def box(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return (min(xs) - self.half, min(ys) - self.half, max(xs) + self.half, max(ys) + self.half)

    def distance(self, x, y):
        best = float("inf")
        for (ax, ay), (bx, by) in zip(self.points, self.points[1:]):
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
        return best - self.half


class Polygon:
    def __init__(self, points):
        self.points = points

    def box(self):
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return (min(xs), min(ys), max(xs), max(ys))

    def distance(self, x, y):
        pts = self.points
        best = float("inf")
        inside = False
        for i, (ax, ay) in enumerate(pts):
            bx, by = pts[i - 1]
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
            if (ay > y) != (by > y) and x < ax + (y - ay) * dx / dy:
                inside = not inside
        return -best if inside else best


class RoundedSquare:
    def __init__(self, x0, y0, x1, y1, radius):
        self.x0, self.y0, self.x1, self.y1, self.radius = x0, y0, x1, y1, radius

    def box(self):
        return (self.x0, self.y0, self.x1, self.y1)

    def distance(self, x, y):
        cx, cy = (self.x0 + self.x1) / 2, (self.y0 + self.y1) / 2
        hx, hy = (self.x1 - self.x0) / 2 - self.radius, (self.y1 - self.y0) / 2 - self.radius
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - self.radius


class Layer:
    """Shapes painted together in one colour; `colour` may be a function of
    the point for gradients. `opacity` scales the coverage."""

    def __init__(self, shapes, colour, opacity=1.0):
        self.shapes, self.colour, self.opacity = shapes, colour, opacity

    def box(self):
        boxes = [s.box() for s in self.shapes]
        return (min(b[0] for b in boxes), min(b[1] for b in boxes),
                max(b[2] for b in boxes), max(b[3] for b in boxes))

    def distance(self, x, y):
        return min(s.distance(x, y) for s in self.shapes)

    def colour_at(self, x, y):
        return self.colour(x, y) if callable(self.colour) else self.colour


# ---------------------------------------------------------------------------
# Rendering into straight (not premultiplied) RGBA rows.


class Canvas:
    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.width, self.height = width, height
        self.pixels = [list(background) for _ in range(width * height)]

    def fill(self, colour_at):
        """Paints every pixel opaque with colour_at(u, v) (u, v in 0..1)."""
        for py in range(self.height):
            v = (py + 0.5) / self.height
            for px in range(self.width):
                r, g, b = colour_at((px + 0.5) / self.width, v)
                self.pixels[py * self.width + px] = [r, g, b, 255]

    def paint(self, layer, scale, offset=(0.0, 0.0)):
        """Paints a layer whose unit square maps to `scale` pixels at
        `offset` (pixels)."""
        x0, y0, x1, y1 = layer.box()
        ox, oy = offset
        px0 = max(0, int(math.floor(x0 * scale + ox)) - 1)
        py0 = max(0, int(math.floor(y0 * scale + oy)) - 1)
        px1 = min(self.width, int(math.ceil(x1 * scale + ox)) + 1)
        py1 = min(self.height, int(math.ceil(y1 * scale + oy)) + 1)
        for py in range(py0, py1):
            y = (py + 0.5 - oy) / scale
            for px in range(px0, px1):
                x = (px + 0.5 - ox) / scale
                # Distance in pixels; half a pixel either side of the edge
                # blends linearly.
                cover = min(1.0, max(0.0, 0.5 - layer.distance(x, y) * scale)) * layer.opacity
                if cover <= 0.0:
                    continue
                self._blend(py * self.width + px, layer.colour_at(x, y), cover)

    def _blend(self, index, colour, alpha):
        dst = self.pixels[index]
        da = dst[3] / 255.0
        out_a = alpha + da * (1.0 - alpha)
        if out_a <= 0.0:
            return
        for c in range(3):
            dst[c] = (colour[c] * alpha + dst[c] * da * (1.0 - alpha)) / out_a
        dst[3] = out_a * 255.0

    def rgba_rows(self):
        rows = []
        for py in range(self.height):
            row = bytearray()
            for px in range(self.width):
                for value in self.pixels[py * self.width + px]:
                    row.append(max(0, min(255, int(round(value)))))
            rows.append(bytes(row))
        return rows


# ---------------------------------------------------------------------------
# The mark: a swift with crescent wings climbing to the upper right, over two
# trailing speed lines. Coordinates are in the unit square.


def quadratic(a, control, b, steps=10):
    return [((1 - t) ** 2 * a[0] + 2 * (1 - t) * t * control[0] + t * t * b[0],
             (1 - t) ** 2 * a[1] + 2 * (1 - t) * t * control[1] + t * t * b[1])
            for t in (i / steps for i in range(steps + 1))]


def swift_outline(angle=-25.0, scale=0.8, centre=(0.56, 0.42)):
    """One half of the bird along its body axis (x forward), mirrored, then
    turned by `angle` degrees and placed at `centre`."""
    tip = (-0.24, -0.44)
    half = [(0.42, 0.0)]  # the head
    half += quadratic((0.30, -0.07), (0.12, -0.14), tip)  # leading edge
    half += quadratic(tip, (-0.04, -0.24), (-0.06, -0.07))[1:]  # trailing edge
    half += [(-0.38, -0.15), (-0.26, 0.0)]  # forked tail and its notch
    points = half + [(x, -y) for x, y in reversed(half[1:-1])]
    a = math.radians(angle)
    return [(centre[0] + (x * math.cos(a) - y * math.sin(a)) * scale,
             centre[1] + (x * math.sin(a) + y * math.cos(a)) * scale) for x, y in points]


BIRD = swift_outline()
SPEED_LINES = [
    [(0.08, 0.72), (0.26, 0.72)],
    [(0.16, 0.82), (0.38, 0.82)],
]
SPEED_WIDTH = 0.065


def mark_layers(colour, small=False):
    """The mark in one colour. Very small renderings drop the speed lines,
    which would only blur at a few pixels."""
    layers = [Layer([Polygon(BIRD)], colour)]
    if not small:
        layers.append(Layer([Stroke(line, SPEED_WIDTH) for line in SPEED_LINES], colour))
    return layers


def mark_svg(colour_hex):
    path = " ".join(("M" if i == 0 else "L") + f"{x * 256:.1f} {y * 256:.1f}"
                    for i, (x, y) in enumerate(BIRD)) + " Z"
    lines = "".join(
        f'<path d="M{a[0] * 256:.1f} {a[1] * 256:.1f} L{b[0] * 256:.1f} {b[1] * 256:.1f}" '
        f'stroke="{colour_hex}" stroke-width="{SPEED_WIDTH * 256:.1f}" stroke-linecap="round"/>'
        for a, b in SPEED_LINES)
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256">'
            f'<path d="{path}" fill="{colour_hex}"/>{lines}</svg>\n')


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def diagonal(light, dark):
    return lambda x, y: mix(light, dark, max(0.0, min(1.0, (x + y) / 2)))


# ---------------------------------------------------------------------------
# State badges for the tray, drawn in the lower right quarter.

BADGE_C, BADGE_R = 0.74, 0.26
RED = (214, 48, 49)
GREEN = (46, 174, 82)
AMBER = (246, 185, 34)
BLUE = (33, 118, 210)
PURPLE = (124, 77, 200)
ORANGE = (236, 112, 20)
SKY = (0, 160, 220)


def disc(colour):
    # A dark rim keeps the badge apart from the mark and any taskbar colour.
    return [Layer([Circle(BADGE_C, BADGE_C, BADGE_R + 0.04)], INK),
            Layer([Circle(BADGE_C, BADGE_C, BADGE_R)], colour)]


def glyph(strokes, width=0.075, colour=WHITE):
    return Layer([Stroke([(BADGE_C + dx, BADGE_C + dy) for dx, dy in pts], width) for pts in strokes],
                 colour)


def dots(colour=WHITE):
    return Layer([Circle(BADGE_C + dx, BADGE_C, 0.045) for dx in (-0.12, 0.0, 0.12)], colour)


def exclamation(colour=WHITE):
    return [glyph([[(0, -0.13), (0, 0.03)]], colour=colour),
            Layer([Circle(BADGE_C, BADGE_C + 0.13, 0.045)], colour)]


def tray_badge(state):
    """The layers of a state's badge; none for the plain tray icon."""
    if state == "tray":
        return []
    if state == "learning":
        return disc(SKY) + [dots()]
    if state == "connected":
        return disc(GREEN) + [glyph([[(-0.12, 0.0), (-0.03, 0.10), (0.13, -0.09)]])]
    if state == "disconnected":
        return disc(GREY_DARK) + [glyph([[(-0.12, 0.0), (0.12, 0.0)]])]
    if state == "nointernet":
        return ([Layer([Circle(BADGE_C, BADGE_C, BADGE_R + 0.04)], INK),
                 Layer([Ring(BADGE_C, BADGE_C, BADGE_R - 0.045, 0.09)], RED)] +
                [glyph([[(-0.14, 0.14), (0.14, -0.14)]], width=0.08, colour=RED)])
    if state == "update":
        return disc(PURPLE) + [glyph([[(0, -0.14), (0, 0.11)], [(-0.11, 0.01), (0, 0.12), (0.11, 0.01)]])]
    if state == "error":
        return disc(RED) + [glyph([[(-0.1, -0.1), (0.1, 0.1)], [(-0.1, 0.1), (0.1, -0.1)]])]
    if state == "warning":
        c, r = BADGE_C, BADGE_R + 0.03
        outline = [(c, c - r - 0.05), (c + r + 0.04, c + r - 0.02), (c - r - 0.04, c + r - 0.02)]
        inner = [(c, c - r + 0.02), (c + r - 0.02, c + r - 0.06), (c - r + 0.02, c + r - 0.06)]
        return [Layer([Polygon(outline)], INK), Layer([Polygon(inner)], AMBER)] + \
            [glyph([[(0, -0.09), (0, 0.04)]], width=0.07, colour=INK),
             Layer([Circle(BADGE_C, BADGE_C + 0.12, 0.04)], INK)]
    if state == "information":
        return disc(BLUE) + [glyph([[(0, -0.01), (0, 0.13)]]),
                             Layer([Circle(BADGE_C, BADGE_C - 0.12, 0.045)], WHITE)]
    if state == "needaction":
        return disc(ORANGE) + exclamation()
    if state == "attention":
        # A plain notification dot in the upper right corner.
        return [Layer([Circle(0.80, 0.20, 0.20)], INK), Layer([Circle(0.80, 0.20, 0.16)], RED)]
    raise ValueError(state)


# Tray states in the order of their mode numbers.
TRAY_STATES = ["tray", "learning", "connected", "disconnected", "nointernet", "update", "error",
               "warning", "information", "needaction", "attention"]
# Without a link the mark is shown grey.
GREY_STATES = {"disconnected", "nointernet"}


def tray_file(state):
    return "tray.ico" if state == "tray" else f"tray-{state}.ico"


def tray_image(state, size):
    canvas = Canvas(size, size)
    # The mark leaves room for the badge: it is shifted up and left when a
    # badge is drawn.
    badge = tray_badge(state)
    colour = diagonal(GREY, GREY_DARK) if state in GREY_STATES else diagonal(TEAL_LIGHT, TEAL)
    scale, offset = (size, (0, 0)) if not badge else (size * 0.9, (-size * 0.04, -size * 0.06))
    if state == "attention":
        offset = (-size * 0.04, size * 0.06)
    # An outline in the ink colour keeps the mark readable on light taskbars;
    # at the tray's 16 px it would only smear the shape, which is dark enough.
    for layer in mark_layers(colour, small=size <= 16):
        if size > 16:
            outline = Layer([Grown(s, 0.035) for s in layer.shapes], INK, opacity=0.9)
            canvas.paint(outline, scale, offset)
        canvas.paint(layer, scale, offset)
    for layer in badge:
        canvas.paint(layer, size)
    return canvas


class Grown:
    """A shape made larger by `by` on every side."""

    def __init__(self, shape, by):
        self.shape, self.by = shape, by

    def box(self):
        x0, y0, x1, y1 = self.shape.box()
        return (x0 - self.by, y0 - self.by, x1 + self.by, y1 + self.by)

    def distance(self, x, y):
        return self.shape.distance(x, y) - self.by


def app_image(size):
    canvas = Canvas(size, size)
    inset = 0.0 if size <= 16 else 0.03
    tile = RoundedSquare(inset, inset, 1 - inset, 1 - inset, 0.2)
    canvas.paint(Layer([tile], diagonal(TEAL_LIGHT, TEAL_DARK)), size)
    # The mark sits a little inside the tile.
    for layer in mark_layers(WHITE, small=size <= 16):
        canvas.paint(layer, size * 0.8, (size * 0.1, size * 0.1))
    return canvas


# ---------------------------------------------------------------------------
# The word KESTRU in monoline strokes on a 1-wide, 1.4-high letter cell.


def arc(cx, cy, rx, ry, start, end, steps=14):
    return [(cx + rx * math.cos(math.radians(start + (end - start) * i / steps)),
             cy + ry * math.sin(math.radians(start + (end - start) * i / steps))) for i in range(steps + 1)]


LETTERS = {
    "K": [[(0, 0), (0, 1.4)], [(0.9, 0), (0, 0.75)], [(0.32, 0.5), (0.95, 1.4)]],
    "E": [[(0.85, 0), (0, 0), (0, 1.4), (0.85, 1.4)], [(0, 0.7), (0.7, 0.7)]],
    "S": [arc(0.45, 0.35, 0.45, 0.35, -20, -270) + arc(0.45, 1.05, 0.45, 0.35, -90, 160)],
    "T": [[(0, 0), (0.9, 0)], [(0.45, 0), (0.45, 1.4)]],
    "R": [[(0, 1.4), (0, 0), (0.5, 0)] + arc(0.5, 0.37, 0.4, 0.37, -90, 90) + [(0, 0.74)],
          [(0.45, 0.74), (0.92, 1.4)]],
    "U": [[(0, 0), (0, 0.95)] + arc(0.45, 0.95, 0.45, 0.45, 180, 0) + [(0.9, 0)]],
}


def word_layer(text, x, y, height, colour, weight=0.16):
    unit = height / 1.4
    strokes, pen = [], x
    for letter in text:
        for line in LETTERS[letter]:
            strokes.append(Stroke([(pen + px * unit, y + py * unit) for px, py in line], weight * unit))
        pen += 1.45 * unit
    return Layer(strokes, colour)


def word_width(text, height):
    unit = height / 1.4
    return (1.45 * len(text) - 0.45) * unit


def splash_image(width, height):
    canvas = Canvas(width, height)
    # Black like the pages around it, lit by a faint teal glow behind the mark.
    aspect = width / height

    def background(u, v):
        # The glow fades out inside the image, so no edge shows on the page.
        d = math.hypot((u - 0.5) * aspect, v - 0.40)
        glow = max(0.0, 1.0 - d / 0.40) ** 2
        return mix((0, 0, 0), (0, 58, 54), glow)

    canvas.fill(background)
    mark_size = height * 0.42
    mark_left = (width - mark_size) / 2
    mark_top = height * 0.16
    for layer in mark_layers(diagonal(TEAL_LIGHT, TEAL)):
        canvas.paint(layer, mark_size, (mark_left, mark_top))
    # The word below, in unit coordinates of the whole height.
    letter_height = 0.085
    word_w = word_width("KESTRU", letter_height)
    left = (aspect - word_w) / 2
    canvas.paint(word_layer("KESTRU", left, 0.68, letter_height, WHITE), height)
    return canvas


# ---------------------------------------------------------------------------
# Containers.


def png_bytes(canvas):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in canvas.rgba_rows())
    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def dib_bytes(canvas):
    """A 32-bit icon bitmap: header (height doubled for the mask), BGRA rows
    bottom-up, then the 1-bit transparency mask, rows padded to 32 bits."""
    w, h = canvas.width, canvas.height
    rows = canvas.rgba_rows()
    mask_stride = ((w + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        mask_row = bytearray(mask_stride)
        for px in range(w):
            r, g, b, a = row[px * 4:px * 4 + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                mask_row[px // 8] |= 0x80 >> (px % 8)
        mask += mask_row
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: (size, bytes) pairs, smallest first."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def icon_file(draw):
    images = []
    for size in ICON_SIZES:
        canvas = draw(size)
        images.append((size, dib_bytes(canvas) if size <= LARGEST_BITMAP else png_bytes(canvas)))
    return ico_bytes(images)


def icon_sheet():
    """A picture of every icon for the documentation: one row each (the
    application icon, then the tray states in mode order); 48 px and 16 px
    (the tray's size, drawn three times larger) on a dark and a light
    taskbar colour."""
    draws = [app_image] + [lambda s, st=state: tray_image(st, s) for state in TRAY_STATES]
    cell, pad = 64, 8
    columns = [(48, 1, (32, 32, 32)), (48, 1, (236, 236, 236)), (16, 3, (32, 32, 32)),
               (16, 3, (236, 236, 236))]
    sheet = Canvas(cell * len(columns), cell * len(draws), (255, 255, 255, 255))
    for row, draw in enumerate(draws):
        for column, (size, zoom, backdrop) in enumerate(columns):
            icon = draw(size)
            x0, y0 = column * cell, row * cell
            for y in range(cell):
                for x in range(cell):
                    px, py = (x - pad) // zoom, (y - pad) // zoom
                    out = list(backdrop)
                    if 0 <= px < size and 0 <= py < size and x >= pad and y >= pad:
                        r, g, b, a = icon.pixels[py * size + px]
                        a /= 255.0
                        out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)]
                    sheet.pixels[(y0 + y) * sheet.width + x0 + x] = out + [255]
    return sheet


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {path} ({len(data)} bytes)")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.dirname(here), help="folder to write into")
    parser.add_argument("--sheet", help="also write a picture of every icon to this PNG file")
    args = parser.parse_args()
    if args.sheet:
        write(args.sheet, png_bytes(icon_sheet()))
    write(os.path.join(args.out, "app.ico"), icon_file(app_image))
    for state in TRAY_STATES:
        write(os.path.join(args.out, tray_file(state)), icon_file(lambda s, st=state: tray_image(st, s)))
    write(os.path.join(args.out, "splashscreen.png"), png_bytes(splash_image(960, 540)))
    write(os.path.join(args.out, "logo.svg"), mark_svg("#26CDB5").encode())


if __name__ == "__main__":
    main()
