#!/usr/bin/python3
"""Draws the Kolvex application icon and writes it in the sizes the window and the desktop use.

The picture: a landscape photo card at the back, a second card in front of it, and a curved
arrow from one to the other, saying "this picture becomes that picture". Each size is drawn
at four times its size and reduced, so the edges are smooth; the 16-pixel one leaves out the
landscape detail, which would only blur at that size.

Run: /usr/bin/python3 app/icons/make_icons.py   (writes app/icons/kolvex-<size>.png)
"""
import os
from PIL import Image, ImageDraw

SIZES = (128, 64, 48, 32, 16)
HERE = os.path.dirname(os.path.abspath(__file__))

BACK_CARD = (46, 110, 190, 255)
BACK_SKY = (160, 205, 245, 255)
HILL = (70, 150, 80, 255)
SUN = (250, 200, 60, 255)
FRONT_CARD = (235, 120, 40, 255)
FRONT_FILL = (255, 240, 220, 255)
ARROW = (40, 40, 48, 255)


def card(draw, box, frame, fill, scale, landscape):
    x0, y0, x1, y1 = box
    radius = max(1, int(6 * scale))
    draw.rounded_rectangle(box, radius=radius, fill=frame)
    inset = max(1, int(6 * scale))
    inner = (x0 + inset, y0 + inset, x1 - inset, y1 - inset)
    draw.rectangle(inner, fill=fill)
    if not landscape:
        return
    ix0, iy0, ix1, iy1 = inner
    width, height = ix1 - ix0, iy1 - iy0
    sun = (ix0 + width * 0.62, iy0 + height * 0.12, ix0 + width * 0.88, iy0 + height * 0.38)
    draw.ellipse(sun, fill=SUN)
    draw.polygon([(ix0, iy1), (ix0 + width * 0.35, iy0 + height * 0.45),
                  (ix0 + width * 0.6, iy0 + height * 0.75), (ix0 + width * 0.75, iy0 + height * 0.6),
                  (ix1, iy1)], fill=HILL)


def arrow(draw, scale, detailed):
    # A quarter-circle shaft from the back card's corner round to the front card, with a head.
    thickness = max(2, int((9 if detailed else 14) * scale))
    box = (28 * scale, 40 * scale, 100 * scale, 112 * scale)
    draw.arc(box, start=90, end=180, fill=ARROW, width=thickness)
    tip_x, tip_y = 64 * scale + thickness * 2.2, 112 * scale - thickness / 2
    draw.polygon([(tip_x, tip_y), (64 * scale - thickness * 0.2, tip_y - thickness * 1.9),
                  (64 * scale - thickness * 0.2, tip_y + thickness * 1.9)], fill=ARROW)


def draw_icon(size):
    oversample = 4
    canvas = size * oversample
    scale = canvas / 128.0
    image = Image.new("RGBA", (canvas, canvas), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    detailed = size >= 32
    card(draw, (4 * scale, 6 * scale, 84 * scale, 70 * scale), BACK_CARD, BACK_SKY, scale, detailed)
    card(draw, (52 * scale, 52 * scale, 124 * scale, 122 * scale), FRONT_CARD, FRONT_FILL, scale, False)
    if detailed:
        # Pixel blocks in the front card: the same picture, in another form.
        cell = 14 * scale
        for row in range(3):
            for column in range(3):
                if (row + column) % 2 == 0:
                    x = 67 * scale + column * cell
                    y = 67 * scale + row * cell
                    draw.rectangle((x, y, x + cell - 1, y + cell - 1), fill=FRONT_CARD)
    arrow(draw, scale, detailed)
    return image.resize((size, size), Image.LANCZOS)


def main():
    for size in SIZES:
        draw_icon(size).save(os.path.join(HERE, "kolvex-%d.png" % size), optimize=True)


if __name__ == "__main__":
    main()
