#!/usr/bin/env python3
"""Writes the tiny TIFF seeds of the fuzz corpus (fuzz/seeds/tiff/): one file per path of the
TIFF decoder (bilevel, narrow and 16-bit grey with row scaling, palette, tiles, grey with
alpha, L*a*b*, RGB through the library's RGBA reader, big-endian, two pages, orientation,
16-bit and separate-plane CMYK, an EXIF thumbnail directory), each a few pixels. When libtiff's tiffcp is installed, LZW with predictor, Group 4, Deflate
and JPEG copies are added so the fuzzer also starts inside the decompressors.
Deterministic; run it again after a change:
    python3 fuzz/make_tiff_seeds.py fuzz/seeds/tiff
"""
import os
import shutil
import struct
import subprocess
import sys

SHORT, LONG, RATIONAL = 3, 4, 5


def tiff(pages, big_endian=False):
    """pages: list of (fields, blocks, layout); fields: {tag: (type, [values])}; layout: False
    for strips, True for tiles, "jpeg" for one JPEG by interchange format (513, 514)."""
    order = ">" if big_endian else "<"
    out = bytearray(b"MM\x00\x2a" if big_endian else b"II\x2a\x00")
    out += struct.pack(order + "I", 0)
    link_at = 4
    for fields, blocks, tiled in pages:
        fields = dict(fields)
        offsets_tag, counts_tag = {False: (273, 279), True: (324, 325), "jpeg": (513, 514)}[tiled]
        # pixel blocks first, then the directory with its out-of-line values
        offsets = []
        for block in blocks:
            offsets.append(len(out))
            out += block
            if len(out) % 2:
                out += b"\x00"
        fields[offsets_tag] = (LONG, offsets)
        fields[counts_tag] = (LONG, [len(b) for b in blocks])
        ifd = len(out)
        struct.pack_into(order + "I", out, link_at, ifd)
        entries = sorted(fields.items())
        extra = ifd + 2 + 12 * len(entries) + 4
        directory = bytearray(struct.pack(order + "H", len(entries)))
        values_area = bytearray()
        for tag, (kind, values) in entries:
            if kind == RATIONAL:
                data = b"".join(struct.pack(order + "II", n, d) for n, d in values)
                count = len(values)
            else:
                data = b"".join(struct.pack(order + ("H" if kind == SHORT else "I"), v) for v in values)
                count = len(values)
            if len(data) <= 4:
                field = data.ljust(4, b"\x00")
            else:
                field = struct.pack(order + "I", extra + len(values_area))
                values_area += data
                if len(values_area) % 2:
                    values_area += b"\x00"
            directory += struct.pack(order + "HHI", tag, kind, count) + field
        link_at = ifd + len(directory)
        directory += struct.pack(order + "I", 0)
        out += directory + values_area
    return bytes(out)


def page(width, height, bits, samples, photometric, rows_per_strip=None, extra=None):
    fields = {
        256: (LONG, [width]),
        257: (LONG, [height]),
        258: (SHORT, [bits] * samples),
        259: (SHORT, [1]),
        262: (SHORT, [photometric]),
        277: (SHORT, [samples]),
        282: (RATIONAL, [(300, 1)]),
        283: (RATIONAL, [(300, 1)]),
        296: (SHORT, [2]),
    }
    if rows_per_strip is not None:
        fields[278] = (LONG, [rows_per_strip])
    fields.update(extra or {})
    return fields


def strips(row_bytes, rows, rows_per_strip, pattern):
    data = bytes(pattern(i) & 0xFF for i in range(row_bytes * rows))
    step = row_bytes * rows_per_strip
    return [data[i:i + step] for i in range(0, len(data), step)]


def seeds():
    out = {}
    out["bilevel-miniswhite-13x3.tif"] = tiff([(page(13, 3, 1, 1, 0, 3), strips(2, 3, 3, lambda i: 0x5A ^ i), False)])
    out["grey2-7x2.tif"] = tiff([(page(7, 2, 2, 1, 1, 1), strips(2, 2, 1, lambda i: 0x1B + i), False)])
    grey16 = struct.pack("<6H", 4095, 2048, 16, 255, 128, 0)
    out["grey16-rows-3x2.tif"] = tiff([(page(3, 2, 16, 1, 1, 1), [grey16[:6], grey16[6:]], False)])
    colour_map = [i * 4369 for i in range(16)] + [65535 - i * 4369 for i in range(16)] + [i * 257 for i in range(16)]
    out["palette4-5x2.tif"] = tiff([(page(5, 2, 4, 1, 3, 2, {320: (SHORT, colour_map)}),
                                     strips(3, 2, 2, lambda i: i * 37), False)])
    out["tiled-grey8-20x18.tif"] = tiff([(page(20, 18, 8, 1, 1, None, {322: (LONG, [16]), 323: (LONG, [16])}),
                                          [bytes((t * 64 + i) & 0xFF for i in range(256)) for t in range(4)], True)])
    out["greyalpha-3x2.tif"] = tiff([(page(3, 2, 8, 2, 1, 2, {338: (SHORT, [2])}),
                                      strips(6, 2, 2, lambda i: i * 40), False)])
    out["lab-4x1.tif"] = tiff([(page(4, 1, 8, 3, 8, 1), [bytes([0, 0, 0, 255, 0, 0, 140, 60, 0, 140, 0, 0xC0])], False)])
    out["rgba-orient6-3x2.tif"] = tiff([(page(3, 2, 8, 4, 2, 2, {274: (SHORT, [6]), 338: (SHORT, [2])}),
                                         strips(12, 2, 2, lambda i: i * 21), False)])
    out["rgb-bigendian-4x2.tif"] = tiff([(page(4, 2, 8, 3, 2, 1), strips(12, 2, 1, lambda i: i * 9), False)],
                                        big_endian=True)
    out["two-pages-2x2.tif"] = tiff([(page(2, 2, 8, 1, 1, 2), strips(2, 2, 2, lambda i: i), False),
                                     (page(3, 1, 8, 1, 0, 1), strips(3, 1, 1, lambda i: 200 + i), False)])
    # CMYK at 16 bits interleaved, and in separate planes (one strip of each plane in turn).
    cmyk16 = struct.pack("<24H", *[(i * 9973) & 0xFFFF for i in range(24)])
    out["cmyk16-3x2.tif"] = tiff([(page(3, 2, 16, 4, 5, 2), [cmyk16], False)])
    out["cmyk16-planes-3x2.tif"] = tiff([(page(3, 2, 16, 4, 5, 2, {284: (SHORT, [2])}),
                                         [cmyk16[i:i + 12] for i in range(0, 48, 12)], False)])
    out["cmyk8-planes-5x3.tif"] = tiff([(page(5, 3, 8, 4, 5, 2, {284: (SHORT, [2])}),
                                         [bytes((p * 60 + i * 17) & 0xFF for i in range(n)) for p in range(4) for n in (10, 5)],
                                         False)])
    thumbnail = small_jpeg()
    if thumbnail:
        # A first page and the EXIF thumbnail after it: a reduced-resolution JPEG by
        # interchange format, as EXIF writers lay it out.
        out["thumbnail-directory-3x2.tif"] = tiff([
            (page(3, 2, 8, 1, 1, 2), strips(3, 2, 2, lambda i: i * 40), False),
            ({254: (LONG, [1]), 256: (LONG, [4]), 257: (LONG, [4]), 258: (SHORT, [8, 8, 8]), 259: (SHORT, [6]),
              262: (SHORT, [6]), 277: (SHORT, [3]), 278: (LONG, [4])}, [thumbnail], "jpeg")])
    return out


def small_jpeg():
    """A 4 x 4 JPEG by cjpeg, or None without it."""
    cjpeg = shutil.which("cjpeg")
    if cjpeg is None:
        return None
    ppm = b"P6 4 4 255\n" + bytes((i * 13) & 0xFF for i in range(48))
    return subprocess.run([cjpeg, "-quality", "30"], input=ppm, capture_output=True, check=True).stdout


def library_copies(directory):
    tiffcp = shutil.which("tiffcp")
    if tiffcp is None:
        return
    copies = [("rgb-bigendian-4x2.tif", "rgb-lzw-predictor-4x2.tif", ["-c", "lzw:2"]),
              ("bilevel-miniswhite-13x3.tif", "bilevel-g4-13x3.tif", ["-c", "g4"]),
              ("greyalpha-3x2.tif", "greyalpha-deflate-3x2.tif", ["-c", "zip"]),
              ("palette4-5x2.tif", "palette4-packbits-5x2.tif", ["-c", "packbits"]),
              ("rgb-bigendian-4x2.tif", "rgb-jpeg-4x2.tif", ["-c", "jpeg", "-r", "8"])]
    for source, target, options in copies:
        subprocess.run([tiffcp] + options + [os.path.join(directory, source), os.path.join(directory, target)],
                       check=True, stderr=subprocess.DEVNULL)


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds/tiff"
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds().items():
        assert len(data) < 2048, name
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    library_copies(directory)


if __name__ == "__main__":
    main()
