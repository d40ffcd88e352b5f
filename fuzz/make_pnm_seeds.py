#!/usr/bin/env python3
"""Writes the tiny PNM, PGX and Sun raster seeds of the fuzz corpus (fuzz/seeds/pnm/): a few
pixels per file, covering the plain and binary PNM kinds, maxvals below, at and above a byte,
both PGX byte orders and signs, and the Sun raster types, depths and colour maps.
Deterministic; run it again after a change:
    python3 fuzz/make_pnm_seeds.py fuzz/seeds
"""
import os
import struct
import sys


def sun(width, height, depth, kind, data, colour_map=b""):
    return struct.pack(">8I", 0x59A66A95, width, height, depth, len(data), kind,
                       1 if colour_map else 0, len(colour_map)) + colour_map + data


SEEDS = {
    "p1-plain-3x2.pbm": b"P1\n# bits\n3 2\n010\n1 1 0\n",
    "p2-plain-maxval15-2x2.pgm": b"P2 2 2 15\n0 15\n5 10\n",
    "p3-plain-maxval1000-2x1.ppm": b"P3\n2 1\n1000\n1000 500 0 0 0 1000\n",
    "p4-raw-9x2.pbm": b"P4\n9 2\n" + bytes([0xA5, 0x80, 0x5A, 0x00]),
    "p5-raw-16bit-2x1.pgm": b"P5 2 1 65535\n" + bytes([0x12, 0x34, 0xFF, 0xFF]),
    "p6-raw-2x2.ppm": b"P6\n2 2\n255\n" + bytes(range(12)),
    "pgx-ml-unsigned8-3x1.pgx": b"PG ML + 8 3 1\n" + bytes([0, 128, 255]),
    "pgx-lm-signed10-2x1.pgx": b"PG LM -10 2 1\n" + bytes([0x00, 0xFE, 0xFF, 0x01]),
    "pgx-ml-4bit-2x1.pgx": b"PG ML +4 2 1\n" + bytes([0, 15]),
    "sun-1bit-9x1.ras": sun(9, 1, 1, 1, bytes([0xA5, 0x80])),
    "sun-8bit-grey-3x1.ras": sun(3, 1, 8, 1, bytes([0, 128, 255, 0])),
    "sun-8bit-map-rle-3x2.ras": sun(3, 2, 8, 2, bytes([0x80, 2, 1, 0x80, 0, 0x80, 0, 0, 1, 0]),
                                    bytes([10, 20, 30, 40, 50, 60])),
    "sun-24bit-rgb-1x1.ras": sun(1, 1, 24, 3, bytes([1, 2, 3, 0])),
    "sun-32bit-2x1.ras": sun(2, 1, 32, 1, bytes([0, 1, 2, 3, 0, 4, 5, 6])),
}


def main():
    folder = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds", "pnm")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
