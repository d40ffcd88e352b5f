#!/usr/bin/python3
"""Writes the tiny MNG, JNG and PNG-datastream seeds of the fuzz corpus (fuzz/seeds/mng/): a
still MNG, an animation with frame delays and a TERM loop, a LOOP/ENDL block, a palette image,
an RGBA image, a JNG with and without an alpha channel, a bare PNG datastream. Every file is a
few pixels, so the fuzzer starts from inputs that reach the chunk walk and the library's
display paths. Deterministic; run it again after a change:
    /usr/bin/python3 fuzz/make_mng_seeds.py fuzz/seeds  (needs Pillow for the JPEG stream)
"""
import os
import struct
import sys
import zlib

MNG_SIGNATURE = b"\x8aMNG\r\n\x1a\n"
JNG_SIGNATURE = b"\x8bJNG\r\n\x1a\n"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

def tiny_jpeg(width, height):
    # Pillow's baseline encoder at a fixed quality is deterministic for one Pillow version.
    import io
    from PIL import Image
    picture = Image.new("RGB", (width, height))
    picture.putdata([((x * 50) & 0xFF, (y * 70) & 0xFF, 128) for y in range(height) for x in range(width)])
    out = io.BytesIO()
    picture.save(out, "JPEG", quality=90)
    return out.getvalue()


def chunk(kind, data=b""):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def mhdr(width, height, ticks=100, simplicity=0):
    return chunk(b"MHDR", struct.pack(">7I", width, height, ticks, 0, 0, 0, simplicity))


def png_image(width, height, color=2, seed=0, plte=b"", trns=b""):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            for c in range(channels):
                value = ((x * 7 + y * 13 + c * 5 + seed) * 37) & 0xFF
                raw.append(value & 3 if color == 3 else value)
    out = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0))
    if plte:
        out += chunk(b"PLTE", plte)
    if trns:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND")


def fram(mode, delay):
    # Framing mode, empty name, change-delay for all subsequent frames.
    return chunk(b"FRAM", bytes([mode, 0, 2, 0, 0, 0]) + struct.pack(">I", delay))


def jng(width, height, with_alpha):
    color = 14 if with_alpha else 10
    out = chunk(b"JHDR", struct.pack(">IIBBBBBBBB", width, height, color, 8, 8, 0, 8 if with_alpha else 0,
                                     0, 0, 0))
    if with_alpha:
        raw = b"".join(b"\0" + bytes((x * 60 + y * 20) & 0xFF for x in range(width)) for y in range(height))
        out += chunk(b"IDAT", zlib.compress(raw, 9))
    return out + chunk(b"JDAT", tiny_jpeg(width, height)) + chunk(b"IEND")


SEEDS = {
    "still_rgb.mng": MNG_SIGNATURE + mhdr(5, 3) + png_image(5, 3) + chunk(b"MEND"),
    "still_rgba.mng": MNG_SIGNATURE + mhdr(4, 4, simplicity=0x49) + png_image(4, 4, 6) + chunk(b"MEND"),
    "palette.mng": MNG_SIGNATURE + mhdr(3, 3) + png_image(3, 3, 3, plte=bytes(range(12)), trns=b"\x00\x80")
    + chunk(b"MEND"),
    "anim_term.mng": MNG_SIGNATURE + mhdr(4, 3) + chunk(b"TERM", bytes([3, 0]) + struct.pack(">II", 10, 5))
    + fram(1, 10) + png_image(4, 3, seed=1) + png_image(4, 3, seed=2) + png_image(4, 3, seed=3) + chunk(b"MEND"),
    "loop.mng": MNG_SIGNATURE + mhdr(3, 2) + chunk(b"LOOP", bytes([0]) + struct.pack(">I", 3)) + fram(3, 5)
    + png_image(3, 2, seed=4) + chunk(b"ENDL", b"\x00") + chunk(b"MEND"),
    "jng_colour.jng": JNG_SIGNATURE + jng(4, 4, False),
    "jng_alpha.jng": JNG_SIGNATURE + jng(4, 4, True),
    "png_datastream.mng": PNG_SIGNATURE + png_image(3, 2, 0),
}


def main():
    root = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds", "mng")
    os.makedirs(root, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(root, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
