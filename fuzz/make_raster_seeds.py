#!/usr/bin/env python3
"""Writes the tiny TGA, PCX, WBMP and SKA seeds of the fuzz corpus (fuzz/seeds/<format>/): a
few pixels per file, covering the pixel sizes, row orders, packet kinds and plane layouts the
readers know, so the fuzzer starts from inputs that already reach their branches.
Deterministic; run it again after a change:
    python3 fuzz/make_raster_seeds.py fuzz/seeds
"""
import os
import struct
import sys


def tga(image_type, width, height, depth, descriptor=0, colour_map=b"", map_bits=0, ident=b""):
    entries = len(colour_map) // max(1, (map_bits + 7) // 8) if colour_map else 0
    header = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if colour_map else 0, image_type, 0, entries,
                         map_bits, 0, 0, width, height, depth, descriptor)
    return header + ident + colour_map


def pcx(bits, width, height, planes, bytes_per_line, colour_map=b""):
    header = struct.pack("<BBBBHHHHHH", 10, 5, 1, bits, 0, 0, width - 1, height - 1, 72, 72)
    header += colour_map.ljust(48, b"\0") + struct.pack("<BBHH", 0, planes, bytes_per_line, 1)
    return header.ljust(128, b"\0")


def multi_byte(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(groups))


def ska(width, height, pixels):
    palette = b"".join(bytes((i, 255 - i, (i * 7) & 0xFF)) for i in range(256))
    return struct.pack("<HHBI", width, height, 3, 0x01000000) + palette + pixels


SEEDS = {
    "tga": {
        "grey8-rle-cross-rows-3x2.tga": tga(11, 3, 2, 8) + bytes((0x84, 9, 0x00, 5)),
        "map24-2x2.tga": tga(1, 2, 2, 8, colour_map=bytes(range(6)), map_bits=24) + bytes((0, 1, 1, 0)),
        "map16-2x1.tga": tga(1, 2, 1, 8, colour_map=bytes((0x1F, 0, 0, 0x7C)), map_bits=16) + bytes((1, 0)),
        "rgb15-2x1.tga": tga(2, 2, 1, 15) + bytes((0xFF, 0x7F, 0x1F, 0x80)),
        "rgb24-topright-2x2.tga": tga(2, 2, 2, 24, 0x30, ident=b"id") + bytes(range(12)),
        "rgba32-rle-2x2.tga": tga(10, 2, 2, 32, 0x28) + bytes((0x81, 1, 2, 3, 4, 0x01, 5, 6, 7, 8, 9, 10, 11, 12)),
        "greyalpha16-rle-2x2.tga": tga(11, 2, 2, 16, 0x08) + bytes((0x83, 50, 128)),
    },
    "pcx": {
        "pal8-3x2.pcx": pcx(8, 3, 2, 1, 4) + bytes((1, 0xC1, 0xC8, 0xC4, 7, 9, 8)) + b"\x0c" + bytes(768),
        "bilevel-10x2.pcx": pcx(1, 10, 2, 1, 2) + bytes((0xA5, 0xC1, 0xC0, 0xC2, 0xFF)),
        "planes4-3x1.pcx": pcx(1, 3, 1, 4, 2, bytes(range(48))) + bytes((0x20, 0, 0x40, 0, 0x80, 0, 0xC1, 0xE0, 0)),
        "planes2-4x1.pcx": pcx(1, 4, 1, 2, 2, bytes(range(48))) + bytes((0x50, 0, 0x30, 0)),
        "packed2-5x1.pcx": pcx(2, 5, 1, 1, 2, bytes(range(48))) + bytes((0x1B, 0xC1, 0xC0)),
        "rgb-3x1.pcx": pcx(8, 3, 1, 3, 4) + bytes((10, 11, 12, 0, 20, 21, 22, 0, 30, 31, 32, 0)),
        "rgba-2x1.pcx": pcx(8, 2, 1, 4, 2) + bytes((1, 2, 3, 4, 5, 6, 0xC2, 0xC9)),
    },
    "wbmp": {
        "bilevel-10x2.wbmp": bytes((0, 0, 10, 2, 0xA5, 0x40, 0xFF, 0xC0)),
        "wide-200x1.wbmp": bytes((0, 0)) + multi_byte(200) + multi_byte(1) + bytes(25),
        "continued-header-3x2.wbmp": bytes((0, 0x80, 0x00, 3, 2, 0xE0, 0x40)),
    },
    "ska": {
        "tiny-3x2.ska": ska(3, 2, bytes((1, 2, 3, 4, 5, 6))),
        "row-5x1.ska": ska(5, 1, bytes((0, 64, 128, 192, 255))),
        "short-4x4.ska": ska(4, 4, bytes((9, 9, 9))),
    },
}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
    for folder, files in SEEDS.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(root, folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
