#!/usr/bin/env python3
"""Writes the small WMF and EMF seeds of the fuzz corpus (fuzz/seeds/metafile/): placeable
metafiles and enhanced metafiles whose records reach the player's branches (mapping modes,
objects, save and restore, paths and clipping, text, bitmaps, regions).
Deterministic; run it again after a change:
    python3 fuzz/make_metafile_seeds.py fuzz/seeds
"""
import os
import struct
import sys


def wmf_record(function, *words):
    return struct.pack("<IH", 3 + len(words), function) + b"".join(struct.pack("<H", w & 0xFFFF) for w in words)


def wmf_raw(function, payload):
    if len(payload) % 2:
        payload += b"\0"
    return struct.pack("<IH", 3 + len(payload) // 2, function) + payload


def placeable(box, upi, records, objects=8):
    body = b"".join(records) + wmf_record(0)
    header = struct.pack("<HHHIHIH", 1, 9, 0x300, (18 + len(body)) // 2, objects, 0, 0)
    head = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, *box, upi, 0)
    checksum = 0
    for (word,) in struct.iter_unpack("<H", head):
        checksum ^= word
    return head + struct.pack("<H", checksum) + header + body


def emf_record(kind, *fields, raw=b""):
    data = b"".join(struct.pack("<i" if f < 0 else "<I", f) for f in fields) + raw
    data += b"\0" * (-len(data) % 4)
    return struct.pack("<II", kind, 8 + len(data)) + data


def emf(bounds, frame, records, handles=8):
    body = b"".join(records) + emf_record(14, 0, 16, 20)
    header = struct.pack("<II4i4iIIIIHHIIIIIIIIIIII", 1, 108, *bounds, *frame, 0x464D4520, 0x10000,
                         108 + len(body), len(records) + 2, handles, 0, 0, 0, 0, 960, 960, 254, 254, 0, 0, 0,
                         254000, 254000)
    return header + body


def dib24(width, height):
    row = bytes((x * 40 + y * 17) & 0xFF for x in range(width * 3) for y in [0])
    row += b"\0" * (-len(row) % 4)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    return info, row * height


def dib8rle(width, height):
    palette = b"".join(struct.pack("<BBBB", i, 255 - i, i // 2, 0) for i in range(4))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, 0, 0, 0, 4, 0) + palette
    bits = b"".join(bytes([width, y % 4]) + b"\0\0" for y in range(height)) + b"\0\1"
    return info, bits


def utf16(text):
    data = text.encode("utf-16-le")
    return data + b"\0" * (-len(data) % 4)


def seeds():
    out = {}
    shapes = [
        wmf_record(0x020B, 0, 0), wmf_record(0x020C, 100, 100),
        wmf_record(0x02FC, 0, 0x00FF, 0, 0), wmf_record(0x012D, 0),
        wmf_record(0x02FA, 0, 3, 0, 0x0000, 0), wmf_record(0x012D, 1),
        wmf_record(0x041B, 50, 50, 10, 10), wmf_record(0x0418, 90, 90, 40, 40),
        wmf_record(0x0324, 3, 0, 0, 100, 0, 50, 100),
        wmf_record(0x0538, 2, 3, 3, 0, 0, 10, 0, 5, 10, 20, 20, 30, 20, 25, 30),
        wmf_record(0x001E), wmf_record(0x0416, 60, 60, 0, 0), wmf_record(0x0817, 0, 100, 0, 0, 80, 80, 20, 20),
        wmf_record(0x0127, 0xFFFF), wmf_record(0x061C, 20, 20, 95, 95, 60, 60),
        wmf_record(0x0214, 0, 0), wmf_record(0x0213, 100, 100), wmf_record(0x01F0, 0),
    ]
    out["shapes.wmf"] = placeable((0, 0, 1440, 1440), 1440, shapes)
    text = [
        wmf_raw(0x02FB, struct.pack("<hhhhhBBBBBBBB", -12, 0, 0, 0, 700, 1, 1, 0, 0, 0, 0, 0, 0) + b"Arial\0".ljust(32, b"\0")),
        wmf_record(0x012D, 0), wmf_record(0x012E, 24), wmf_record(0x0209, 0xFF, 0),
        wmf_raw(0x0521, struct.pack("<H", 5) + b"Hello\0" + struct.pack("<hh", 40, 10)),
        wmf_raw(0x0A32, struct.pack("<hhHH", 60, 10, 3, 4) + struct.pack("<hhhh", 0, 40, 100, 70) + b"abc\0"
                + struct.pack("<hhh", 8, 8, 8)),
    ]
    out["text.wmf"] = placeable((0, 0, 1000, 600), 1000, [wmf_record(0x020C, 80, 100)] + text)
    info, bits = dib24(4, 3)
    region = struct.pack("<hhihhh4h", 0, 6, 1, 40, 1, 0, 0, 0, 50, 50) + struct.pack("<HhhhhH", 2, 0, 50, 0, 50, 2)
    out["bitmaps.wmf"] = placeable((0, 0, 100, 100), 96, [
        wmf_raw(0x0F43, struct.pack("<IHhhhhhhhh", 0xCC0020, 0, 3, 4, 0, 0, 50, 50, 0, 0) + info + bits),
        wmf_raw(0x0940, struct.pack("<Ihhhhhh", 0xCC0020, 0, 0, 3, 4, 60, 60) + info + bits),
        wmf_raw(0x0142, struct.pack("<HH", 5, 0) + info + bits), wmf_record(0x012D, 0),
        wmf_raw(0x06FF, region), wmf_record(0x012C, 1), wmf_record(0x0228, 1, 0),
        wmf_record(0x061D, 0x00F0, 0x0021, 30, 30, 10, 10),
    ])
    pts = struct.pack("<10i", 0, 0, 100, 0, 100, 100, 0, 100, 50, 50)
    shapes_emf = [
        emf_record(17, 8), emf_record(9, 200, 200), emf_record(11, 100, 100),
        emf_record(39, 1, 2, 0x00FF00, 3), emf_record(37, 1), emf_record(38, 2, 0, 3, 0, 0xFF),
        emf_record(37, 2), emf_record(43, 10, 10, 150, 150), emf_record(42, 20, 20, 180, 120),
        emf_record(3, 0, 0, 100, 100, 5, raw=pts), emf_record(33), emf_record(35, raw=struct.pack("<6f", 0.7, 0.7, -0.7, 0.7, 50, 0)),
        emf_record(59), emf_record(43, 0, 0, 60, 60), emf_record(60), emf_record(67, 5), emf_record(44, 0, 0, 200, 200, 30, 30),
        emf_record(34, -1), emf_record(85, 0, 0, 10, 10, 4, raw=struct.pack("<8h", 0, 0, 50, 100, 100, 100, 150, 0)),
        emf_record(91, 0, 0, 1, 1, 2, 6, 3, 3, raw=struct.pack("<12h", 0, 0, 40, 0, 20, 40, 60, 60, 90, 60, 80, 90)),
        emf_record(95, 3, 0, 0, 0, 0, 0x10000 | 0x1 | 0x200, 5, 0, 0x0000FF, 0, 0), emf_record(37, 3),
        emf_record(45, 10, 10, 190, 190, 0, 100, 200, 100), emf_record(47, 10, 10, 190, 190, 200, 0, 0, 0),
        emf_record(75, 48, 5, raw=struct.pack("<IIII4i4i", 32, 1, 1, 16, 0, 0, 100, 100, 0, 0, 100, 100)),
        emf_record(41, 100, 100, 50, raw=struct.pack("<ff", 0.0, 270.0)),
    ]
    out["shapes.emf"] = emf((0, 0, 200, 200), (0, 0, 5292, 5292), shapes_emf)
    font = struct.pack("<iiiiiBBBBBBBB", -20, 0, 450, 450, 400, 0, 0, 0, 0, 0, 0, 0, 0) + utf16("Times New Roman").ljust(64, b"\0")
    chars = utf16("Kolvex 中文")
    text_record = struct.pack("<4iIff2iIII4iI", 0, 0, 0, 0, 1, 1.0, 1.0, 20, 80, 9, 76, 2, 0, 0, 200, 100, 76 + len(chars))
    out["text.emf"] = emf((0, 0, 200, 100), (0, 0, 5292, 2646), [
        emf_record(82, 1, raw=font), emf_record(37, 1), emf_record(22, 24), emf_record(24, 0x0000C0),
        emf_record(84, raw=text_record + chars + struct.pack("<9i", *([12] * 9))),
        emf_record(83, raw=struct.pack("<4iIff2iIII4iI", 0, 0, 0, 0, 1, 1.0, 1.0, 20, 30, 3, 76, 0, 0, 0, 0, 0, 0) + b"abc\0"),
    ])
    info, bits = dib8rle(6, 4)
    header = struct.pack("<4i", 0, 0, 0, 0)
    stretch = header + struct.pack("<9i", 0, 0, 0, 0, 6, 4, 80, len(info), 80 + len(info)) + struct.pack(
        "<IIIii", len(bits), 0, 0xCC0020, 100, 100)
    out["bitmaps.emf"] = emf((0, 0, 100, 100), (0, 0, 2646, 2646), [
        emf_record(81, raw=stretch[:72] + info + bits),
        emf_record(70, 12, raw=b"EMF+" + b"\0" * 8),
        emf_record(94, 4, 0, 32, len(info), 32 + len(info), len(bits), raw=info + bits), emf_record(37, 4),
        emf_record(43, 50, 50, 90, 90),
    ])
    return out


def main():
    target = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds", "metafile")
    os.makedirs(target, exist_ok=True)
    for name, data in sorted(seeds().items()):
        with open(os.path.join(target, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
