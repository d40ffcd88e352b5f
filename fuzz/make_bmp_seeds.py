#!/usr/bin/env python3
"""Writes the tiny BMP seeds of the fuzz corpus (fuzz/seeds/bmp/): one file per header kind,
depth and compression the reader knows, each a few pixels, so the fuzzer starts from inputs
that already reach every branch of the BMP decoder. Deterministic; run it again after a change:
    python3 fuzz/make_bmp_seeds.py fuzz/seeds/bmp
"""
import os
import struct
import sys

BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS = 0, 1, 2, 3


def info_header(width, height, bpp, compression=BI_RGB, image_size=0, colors=0):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, image_size,
                       2835, 2835, colors, colors)


def v5_header(width, height, bpp, masks):
    red, green, blue, alpha = masks
    header = struct.pack("<IiiHHIIiiII", 124, width, height, 1, bpp, BI_BITFIELDS, 0,
                         2835, 2835, 0, 0)
    header += struct.pack("<IIII", red, green, blue, alpha)
    header += b"sRGB"                    # colour space type
    header += bytes(36 + 12)             # endpoints, gamma
    header += struct.pack("<IIII", 4, 0, 0, 0)  # intent, profile data, profile size, reserved
    assert len(header) == 124
    return header


def palette(colors):
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in colors)


def rows(pixel_rows, bytes_per_row_fn):
    """Packs rows (given in file order) and pads each to four bytes."""
    out = b""
    for row in pixel_rows:
        data = bytes_per_row_fn(row)
        out += data + bytes(-len(data) % 4)
    return out


def pack_bits(row, bpp):
    value, count, out = 0, 0, bytearray()
    for pixel in row:
        value = (value << bpp) | pixel
        count += bpp
        if count == 8:
            out.append(value)
            value, count = 0, 0
    if count:
        out.append(value << (8 - count))
    return bytes(out)


def bmp_file(header, extra, pixels):
    offset = 14 + len(header) + len(extra)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + extra + pixels


GREYS = [(0, 0, 0), (85, 85, 85), (170, 170, 170), (255, 255, 255)]
SIXTEEN = [((i * 16) % 256, (i * 37) % 256, (255 - i * 16) % 256) for i in range(16)]


def seeds():
    # 1 bit, odd width so the row padding and the last partial byte matter.
    one = [[(x + y) % 2 for x in range(9)] for y in range(3)]
    yield "1bit-9x3.bmp", bmp_file(info_header(9, 3, 1, colors=2), palette([(0, 0, 0), (255, 255, 255)]),
                                   rows(one, lambda r: pack_bits(r, 1)))

    four = [[(x * 3 + y) % 16 for x in range(5)] for y in range(3)]
    yield "4bit-5x3.bmp", bmp_file(info_header(5, 3, 4, colors=16), palette(SIXTEEN),
                                   rows(four, lambda r: pack_bits(r, 4)))

    eight = [[(x + y) % 4 for x in range(4)] for y in range(4)]
    yield "8bit-4x4.bmp", bmp_file(info_header(4, 4, 8, colors=4), palette(GREYS), rows(eight, bytes))

    # Negative height: rows stored top to bottom.
    yield "8bit-topdown-3x3.bmp", bmp_file(info_header(3, -3, 8, colors=4), palette(GREYS),
                                           rows([[0, 1, 2], [3, 2, 1], [1, 1, 1]], bytes))

    # RLE8: an encoded run, an absolute run (padded to a word), a delta, end of line, end of bitmap.
    rle8 = bytes([4, 1, 0, 0,
                  0, 3, 2, 3, 1, 0, 1, 0, 0, 0,
                  0, 2, 1, 1, 2, 3, 0, 0,
                  0, 1])
    yield "rle8-6x4.bmp", bmp_file(info_header(6, 4, 8, BI_RLE8, len(rle8), 4), palette(GREYS), rle8)

    # RLE4: runs alternate two nibbles; an absolute run of three nibbles padded to a word.
    rle4 = bytes([6, 0x12, 0, 0,
                  0, 3, 0x34, 0x50, 3, 0xAB, 0, 0,
                  0, 1])
    yield "rle4-6x2.bmp", bmp_file(info_header(6, 2, 4, BI_RLE4, len(rle4), 16), palette(SIXTEEN), rle4)

    rgb = [[(255, 0, 0), (0, 255, 0), (0, 0, 255)], [(255, 255, 0), (0, 255, 255), (255, 0, 255)]]

    def bgr(row):
        return b"".join(struct.pack("<BBB", b, g, r) for r, g, b in row)

    yield "24bit-3x2.bmp", bmp_file(info_header(3, 2, 24), b"", rows(rgb, bgr))

    def rgb555(row):
        return b"".join(struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)) for r, g, b in row)

    yield "16bit-555-3x2.bmp", bmp_file(info_header(3, 2, 16), b"", rows(rgb, rgb555))

    def rgb565(row):
        return b"".join(struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)) for r, g, b in row)

    yield "16bit-565-bitfields-3x2.bmp", bmp_file(info_header(3, 2, 16, BI_BITFIELDS), struct.pack("<III", 0xF800, 0x07E0, 0x001F),
                                                  rows(rgb, rgb565))

    # V5 header, 32 bits with an alpha mask.
    def bgra(row):
        return b"".join(struct.pack("<BBBB", b, g, r, a) for r, g, b, a in row)

    rgba = [[(255, 0, 0, 255), (0, 255, 0, 128)], [(0, 0, 255, 0), (255, 255, 255, 64)]]
    yield "32bit-v5-alpha-2x2.bmp", bmp_file(v5_header(2, 2, 32, (0xFF0000, 0xFF00, 0xFF, 0xFF000000)), b"",
                                             rows(rgba, bgra))

    # OS/2 core header: 16-bit dimensions and a full palette of three-byte entries.
    core = struct.pack("<IHHHH", 12, 2, 2, 1, 1)
    triples = b"".join(struct.pack("<BBB", b, g, r) for r, g, b in [(0, 0, 0), (255, 128, 0)])
    yield "os2-1bit-2x2.bmp", bmp_file(core, triples, rows([[0, 1], [1, 0]], lambda r: pack_bits(r, 1)))


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds", "bmp")
    os.makedirs(target, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(target, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
