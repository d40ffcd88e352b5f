#!/usr/bin/env python3
"""Writes the tiny PNG and ICO seeds of the fuzz corpus (fuzz/seeds/png/, fuzz/seeds/ico/):
each PNG colour type and depth the reader maps differently, interlaced and not, with tRNS and
pHYs; icons with 1, 4, 8 and 32-bit bitmap entries, a PNG entry, and a two-entry cursor.
Every file is a few pixels, so the fuzzer starts from inputs that reach every branch.
Deterministic; run it again after a change:
    python3 fuzz/make_png_ico_seeds.py fuzz/seeds
"""
import os
import struct
import sys
import zlib

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, bits, used = bytearray(), 0, 0
    for s in samples:
        bits, used = (bits << depth) | s, used + depth
        if used == 8:
            out.append(bits)
            bits, used = 0, 0
    if used:
        out.append(bits << (8 - used))
    return bytes(out)


def png(width, height, depth, color, interlaced=False, plte=b"", trns=b"", phys=None):
    channels = CHANNELS[color]
    top = (1 << depth) - 1
    pixel = lambda x, y: [((x * 7 + y * 13 + c * 5) * 37) & top for c in range(channels)]
    raw = bytearray()
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        if x0 >= width:
            continue
        for y in range(y0, height, dy):
            samples = [s for x in range(x0, width, dx) for s in pixel(x, y)]
            raw += b"\0" + pack_row(samples, depth)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, int(interlaced)))
    if phys:
        out += chunk(b"pHYs", struct.pack(">IIB", *phys))
    if plte:
        out += chunk(b"PLTE", plte)
    if trns:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    return out


def palette(n):
    return bytes(v for i in range(n) for v in (i * 40 & 255, 255 - i * 16 & 255, i * 90 & 255))


def dib_entry(width, height, bpp, masked):
    colors = 1 << bpp if bpp <= 8 else 0
    out = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bpp, 0, 0, 0, 0, 0, 0)
    out += b"".join(struct.pack("<BBBB", i * 50 & 255, i * 20 & 255, 255 - i & 255, 0) for i in range(colors))
    stride = (width * bpp + 31) // 32 * 4
    for y in range(height):
        if bpp >= 24:
            step = bpp // 8
            row = bytearray()
            for x in range(width):
                px = bytes([x * 30 & 255, y * 40 & 255, 99, 0 if masked(x, y) else 255])
                row += px[:step]
        else:
            row = pack_row([(x + y) % colors for x in range(width)], bpp)
        out += bytes(row) + bytes(stride - len(row))
    mask_stride = (width + 31) // 32 * 4
    for y in range(height):
        out += pack_row([1 if masked(x, y) else 0 for x in range(width)], 1).ljust(mask_stride, b"\0")
    return out


def ico(entries, kind=1):
    out = struct.pack("<HHH", 0, kind, len(entries))
    offset = 6 + 16 * len(entries)
    for width, height, data in entries:
        out += struct.pack("<BBBBHHII", width & 255, height & 255, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in entries)


def main(root):
    pngs = {
        "grey1.png": png(9, 3, 1, 0, trns=b"\0\1"),
        "grey2_adam7.png": png(9, 9, 2, 0, interlaced=True),
        "grey16_trns.png": png(3, 3, 16, 0, trns=b"\x12\x34", phys=(2835, 3780, 1)),
        "palette2.png": png(5, 4, 2, 3, plte=palette(4), trns=b"\0\x80\xff"),
        "palette8_adam7.png": png(11, 10, 8, 3, interlaced=True, plte=palette(256), trns=b"\0"),
        "rgb16_trns.png": png(3, 2, 16, 2, trns=b"\0\1\0\2\0\3", phys=(3, 2, 0)),
        "grey_alpha16_adam7.png": png(9, 9, 16, 4, interlaced=True),
        "rgba8.png": png(4, 3, 8, 6),
    }
    diagonal = lambda x, y: x == y
    icos = {
        "mono_mask.ico": ico([(8, 4, dib_entry(8, 4, 1, diagonal))]),
        "odd_4bit.ico": ico([(13, 3, dib_entry(13, 3, 4, lambda x, y: x < 3))]),
        "index8.ico": ico([(4, 4, dib_entry(4, 4, 8, diagonal))]),
        "alpha32.ico": ico([(4, 3, dib_entry(4, 3, 32, diagonal))]),
        "png_entry.ico": ico([(0, 0, png(6, 5, 8, 6)), (2, 2, dib_entry(2, 2, 24, diagonal))]),
        "cursor.cur": ico([(3, 3, dib_entry(3, 3, 24, diagonal)), (6, 6, dib_entry(6, 6, 4, diagonal))], kind=2),
    }
    for folder, files in (("png", pngs), ("ico", icos)):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name, data in files.items():
            assert len(data) < 2048, name
            with open(os.path.join(root, folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds"))
