#!/usr/bin/env python3
"""Writes the tiny GIF seeds of the fuzz corpus (fuzz/seeds/gif/): one file per path of the
GIF reader (plain and interlaced frames, each table depth, animation with every disposal
method and transparency, the tiled true-colour layout, damaged code streams), each a few
pixels, so the fuzzer starts inside the decoder. Deterministic; run it again after a change:
    python3 fuzz/make_gif_seeds.py fuzz/seeds/gif
"""
import os
import struct
import sys


def table(entries):
    return bytes(((i * 40) & 255, (255 - i * 20) & 255, (i * 7) & 255)[c] for i in range(entries) for c in range(3))


def exponent(entries):
    k = 0
    while (2 << k) < entries:
        k += 1
    return k


def screen(width, height, global_entries=0, packed_without_table=0):
    packed = (0x80 | exponent(global_entries)) if global_entries else packed_without_table
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, packed, 0, 0)
    if global_entries:
        out += table(global_entries)
    return out


def literal_codes(pixels, size, end_code=True):
    """Literals only, cleared before the code width would grow."""
    clear = 1 << size
    width = size + 1
    accumulator, bits, packed = 0, 0, bytearray()

    def emit(code):
        nonlocal accumulator, bits
        accumulator |= code << bits
        bits += width
        while bits >= 8:
            packed.append(accumulator & 255)
            accumulator >>= 8
            bits -= 8

    emit(clear)
    since = 0
    for pixel in pixels:
        if since == clear - 2:
            emit(clear)
            since = 0
        emit(pixel)
        since += 1
    if end_code:
        emit(clear + 1)
    if bits:
        packed.append(accumulator & 255)
    out = bytearray([size])
    for i in range(0, len(packed), 255):
        chunk = packed[i:i + 255]
        out += bytes([len(chunk)]) + chunk
    return bytes(out + b"\0")


def image(left, top, width, height, pixels, size=2, local_entries=0, interlaced=False, end_code=True):
    packed = (0x40 if interlaced else 0) | ((0x80 | exponent(local_entries)) if local_entries else 0)
    out = b"\x2c" + struct.pack("<HHHHB", left, top, width, height, packed)
    if local_entries:
        out += table(local_entries)
    return out + literal_codes(pixels, size, end_code)


def control(flags, transparent, delay=5):
    return b"\x21\xf9\x04" + struct.pack("<BHB", flags, delay, transparent) + b"\0"


LOOP = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
COMMENT = b"\x21\xfe\x05seeds\x00"


def interlace_order(width, height, pixels):
    rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
    order = []
    for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)):
        order += [rows[y] for y in range(start, height, step)]
    return [p for row in order for p in row]


def seeds():
    yield "single_8bit.gif", screen(5, 3, 256) + image(0, 0, 5, 3, [i * 17 % 256 for i in range(15)], 8) + b";"
    yield "one_bit.gif", screen(9, 2, 2) + image(0, 0, 9, 2, [(i // 3) & 1 for i in range(18)], 2) + b";"
    yield "four_bit_87a.gif", (b"GIF87a" + screen(6, 2, 16)[6:]) + image(0, 0, 6, 2, list(range(12)), 4) + b";"
    pixels = [y * 3 + x for y in range(9) for x in range(3)]
    yield "interlaced.gif", screen(3, 9) + image(0, 0, 3, 9, interlace_order(3, 9, pixels), 5, 32, True) + b";"
    yield "animated_disposal.gif", (
        screen(6, 4, 4) + LOOP + COMMENT
        + control(0x01 | (1 << 2), 3) + image(0, 0, 6, 4, [i % 4 for i in range(24)])
        + control(0x01 | (2 << 2), 3) + image(1, 1, 3, 2, [1, 2, 1, 2, 1, 2])
        + control(0x01 | (3 << 2), 0) + image(2, 0, 2, 2, [3, 3, 0, 3], 4, 16)
        + control(0x00, 0) + image(0, 3, 6, 1, [2] * 6)
        + b";")
    # No global table and a first tile smaller than the screen both ways: the tiled layout.
    tiles = b""
    for left, top, w, h in ((0, 0, 17, 15), (17, 0, 2, 15), (0, 15, 17, 1), (17, 15, 2, 1)):
        tiles += control(0, 255, 0) + image(left, top, w, h, [(left + top + i) % 4 for i in range(w * h)], 2, 4)
    yield "tiled_truecolor.gif", screen(19, 16, 0, 0x11) + tiles + b";"
    yield "small_frame_no_table.gif", screen(5, 5, 0, 0x01) + image(1, 1, 2, 2, [1, 2, 3, 0], 2, 4) + b";"
    yield "zero_screen.gif", screen(0, 0, 4) + image(0, 0, 3, 2, [1, 2, 3, 3, 2, 1]) + b";"
    # A code far past the table, then a good frame the reader must find by scanning.
    bad = b"\x2c" + struct.pack("<HHHHB", 0, 0, 2, 2, 0) + bytes([2, 2, 0xCC, 0x01, 0])
    yield "bad_codes.gif", screen(2, 2, 4) + bad + COMMENT + image(0, 0, 2, 2, [3, 2, 1, 0]) + b";"
    yield "missing_end_code.gif", screen(3, 3, 4) + image(0, 0, 3, 3, [1] * 9, end_code=False) + control(1, 0) + image(0, 0, 1, 1, [2]) + b";"
    yield "frame_outside_screen.gif", screen(4, 4, 4) + image(3, 3, 2, 2, [1] * 4) + image(0, 0, 4, 4, [2] * 16) + b";"


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds", "gif")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        assert len(data) < 2048, name
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
