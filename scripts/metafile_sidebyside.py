#!/usr/bin/python3
"""Side-by-side pictures of our metafile renders and the two peer renders of the corpus:
ours, LibreOffice, Inkscape from left to right, each scaled to at most 300 x 300 pixels.

  metafile_sidebyside.py RENDERS OUT CORPUS_FILE...

RENDERS holds our NAME.ext.png (metafile_bench --out); OUT receives NAME.ext.png.
"""
import os
import sys

from PIL import Image, ImageDraw

PANEL = 300


def panel(path, size):
    if not os.path.exists(path):
        image = Image.new('RGB', size, (235, 235, 235))
        ImageDraw.Draw(image).text((4, 4), 'no render', fill=(160, 0, 0))
    else:
        image = Image.open(path).convert('RGB')
    image.thumbnail((PANEL, PANEL), Image.LANCZOS)
    return image


def main():
    renders, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    for path in files:
        name = os.path.basename(path)
        ours = os.path.join(renders, name + '.png')
        size = Image.open(ours).size
        panels = [panel(ours, size), panel(path + '.peer-lo.png', size), panel(path + '.peer-ink.png', size)]
        width = sum(p.size[0] for p in panels) + 2 * 8
        height = max(p.size[1] for p in panels) + 16
        sheet = Image.new('RGB', (width, height), (128, 128, 128))
        draw = ImageDraw.Draw(sheet)
        x = 0
        for label, picture in zip(('Kolvex', 'LibreOffice', 'Inkscape'), panels):
            sheet.paste(picture, (x, 16))
            draw.text((x + 2, 2), label, fill=(255, 255, 255))
            x += picture.size[0] + 8
        sheet.save(os.path.join(out, name + '.png'), optimize=True)


if __name__ == '__main__':
    main()
