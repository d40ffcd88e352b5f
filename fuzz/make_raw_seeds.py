#!/usr/bin/env python3
"""Writes the camera raw seeds of the fuzz corpus (fuzz/seeds/raw/): uncompressed DNGs of the
four colour filter layouts at 12, 14 and 16 bits in both byte orders, a turned one, a linear
(three samples a pixel) one, a grey TIFF naming a camera (refused as a plain picture), and the
first bytes of a few makers' own containers so the fuzzer starts inside their parsers. Each
picture is the smallest the library accepts (22 x 22). Deterministic; run it again after a
change:
    python3 fuzz/make_raw_seeds.py fuzz/seeds/raw
"""
import os
import struct
import sys

BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL = 1, 2, 3, 4, 5, 10
RGGB, BGGR, GRBG, GBRG = (0, 1, 1, 2), (2, 1, 1, 0), (1, 0, 2, 1), (1, 2, 0, 1)
XYZ_TO_SRGB = [3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
               0.0556434, -0.2040259, 1.0572252]


def tiff(entries, strip, big_endian):
    """Header, the strip, then one directory with its long values after it."""
    o = ">" if big_endian else "<"
    directory = 8 + len(strip) + (len(strip) & 1)
    extra_at = directory + 2 + 12 * len(entries) + 4
    out = bytearray(b"MM\x00\x2a" if big_endian else b"II\x2a\x00")
    out += struct.pack(o + "I", directory) + strip
    out += b"\0" * (directory - len(out))
    out += struct.pack(o + "H", len(entries))
    extra = bytearray()
    for tag, kind, values in sorted(entries, key=lambda e: e[0]):
        if kind == ASCII:
            raw = values.encode() + b"\0"
        elif kind in (RATIONAL, SRATIONAL):
            f = "i" if kind == SRATIONAL else "I"
            raw = b"".join(struct.pack(o + f + "I", int(round(v * 10000)), 10000) for v in values)
        else:
            f = {BYTE: "B", SHORT: "H", LONG: "I"}[kind]
            raw = b"".join(struct.pack(o + f, v) for v in values)
        count = len(raw) if kind in (ASCII, BYTE) else len(values)
        if tag == 273:
            raw = struct.pack(o + "I", 8)
        if len(raw) <= 4:
            out += struct.pack(o + "HHI", tag, kind, count) + raw.ljust(4, b"\0")
        else:
            out += struct.pack(o + "HHII", tag, kind, count, extra_at + len(extra))
            extra += raw + (b"\0" if len(raw) & 1 else b"")
    out += struct.pack(o + "I", 0) + extra
    return bytes(out)


def sample(x, y, colour, bits):
    level = (x * 29 + y * 13 + colour * 71) % 200
    if (x // 5 + y // 3) % 2:
        level = 230 - level // 2
    return min((1 << bits) - 1, level * ((1 << bits) - 1) // 260)


def sensor(w, h, pattern, bits, big_endian, samples=1):
    out = bytearray()
    for y in range(h):
        acc, n = 0, 0
        for x in range(w):
            for s in range(samples):
                colour = pattern[(y & 1) * 2 + (x & 1)] if samples == 1 else s
                v = sample(x, y, colour, bits)
                if bits == 16:
                    out += struct.pack(">H" if big_endian else "<H", v)
                    continue
                acc, n = (acc << bits) | v, n + bits
                while n >= 8:
                    out.append((acc >> (n - 8)) & 0xFF)
                    n -= 8
        if n:
            out.append((acc << (8 - n)) & 0xFF)
    return bytes(out)


def dng(w, h, pattern, bits, big_endian=False, orientation=1, photometric=32803, dng_tags=True,
        make="SeedCam", model="Seed 1"):
    samples = 3 if photometric == 34892 else 1
    strip = sensor(w, h, pattern, bits, big_endian, samples)
    e = [(254, LONG, [0]), (256, LONG, [w]), (257, LONG, [h]), (258, SHORT, [bits] * samples),
         (259, SHORT, [1]), (262, SHORT, [photometric]), (271, ASCII, make), (272, ASCII, model),
         (273, LONG, [8]), (274, SHORT, [orientation]), (277, SHORT, [samples]), (278, LONG, [h]),
         (279, LONG, [len(strip)]), (284, SHORT, [1])]
    if photometric == 32803:
        e += [(33421, SHORT, [2, 2]), (33422, BYTE, list(pattern))]
    if dng_tags:
        e += [(50706, BYTE, [1, 4, 0, 0]), (50707, BYTE, [1, 1, 0, 0]), (50708, ASCII, model),
              (50714, LONG, [16]), (50717, LONG, [(1 << bits) - 1]),
              (50721, SRATIONAL, XYZ_TO_SRGB), (50728, RATIONAL, [0.5, 1.0, 0.7]),
              (50778, SHORT, [21])]
    return tiff(e, strip, big_endian)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds/raw"
    os.makedirs(out, exist_ok=True)
    files = {
        "dng-rggb-16-22x22.dng": dng(22, 22, RGGB, 16),
        "dng-bggr-16-bigendian-24x22.dng": dng(24, 22, BGGR, 16, big_endian=True),
        "dng-grbg-12-packed-23x22.dng": dng(23, 22, GRBG, 12),
        "dng-gbrg-14-orient6-22x23.dng": dng(22, 23, GBRG, 14, orientation=6),
        "dng-linear-rgb-8-22x22.dng": dng(22, 22, None, 8, photometric=34892),
        "tiff-grey16-camera-name-22x22.tif": dng(22, 22, RGGB, 16, photometric=1, dng_tags=False,
                                                 make="Canon", model="Canon EOS 5D"),
        # makers' containers: just far enough for their parsers to start
        "crw-heap-header.crw": b"II\x1a\x00\x00\x00HEAPCCDR" + bytes(range(64)),
        "raf-header.raf": b"FUJIFILMCCD-RAW 0201FF383501" + b"\0" * 32 + struct.pack(">III", 84, 64, 148) + bytes(96),
        "mrw-header.mrw": b"\x00MRM" + struct.pack(">I", 48) + b"\x00PRD" + struct.pack(">I", 24) + bytes(64),
        "orf-header.orf": b"IIRO\x08\x00\x00\x00" + struct.pack("<H", 0) + bytes(16),
        "rw2-header.rw2": b"IIU\x00\x08\x00\x00\x00" + struct.pack("<H", 0) + bytes(16),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
