#!/usr/bin/python3
"""Writes the tiny JPEG seeds of the fuzz corpus (fuzz/seeds/jpeg/): grey, colour with each
chroma sampling, progressive, restart markers, Adobe CMYK, a comment, and one file with an
EXIF block that has every kind of directory link the EXIF reader follows (EXIF and
interoperability subdirectories, a thumbnail directory with its own resolution), and one with an
extended XMP packet in two parts. Each a few
pixels, so the fuzzer starts from inputs that reach every branch of the codec and the reader.
Needs Pillow and cjpeg; deterministic:
    /usr/bin/python3 fuzz/make_jpeg_seeds.py fuzz/seeds/jpeg
"""
import hashlib
import io
import os
import struct
import subprocess
import sys

from PIL import Image


def picture(mode, size):
    image = Image.new(mode, size)
    width, height = size
    pixels = image.load()
    for y in range(height):
        for x in range(width):
            if mode == "L":
                pixels[x, y] = (x * 37 + y * 11) & 255
            elif mode == "CMYK":
                pixels[x, y] = (x * 30 & 255, y * 30 & 255, 128, (x + y) * 16 & 255)
            else:
                pixels[x, y] = (x * 30 & 255, y * 30 & 255, (x * y * 7) & 255)
    return image


def jpeg(image, **options):
    out = io.BytesIO()
    image.save(out, "JPEG", **options)
    return out.getvalue()


def exif_block():
    """Little-endian TIFF: IFD0 (make, resolution 300 dpi, EXIF and interoperability links)
    -> IFD1 (thumbnail directory: 72 dpi, thumbnail offset and length)."""
    def entry(tag, kind, count, value):
        return struct.pack("<HHI", tag, kind, count) + value

    # Layout: header 8, IFD0 at 8 (6 entries), EXIF IFD, interop IFD, IFD1, values, thumbnail.
    ifd0_at = 8
    ifd0_size = 2 + 6 * 12 + 4
    exif_at = ifd0_at + ifd0_size
    exif_size = 2 + 3 * 12 + 4
    interop_at = exif_at + exif_size
    interop_size = 2 + 1 * 12 + 4
    ifd1_at = interop_at + interop_size
    ifd1_size = 2 + 5 * 12 + 4
    values_at = ifd1_at + ifd1_size

    xres_at = values_at
    comment_at = xres_at + 16
    comment = b"ASCII\0\0\0seed   "
    thumb_at = comment_at + len(comment)
    thumbnail = b"\xff\xd8\xff\xd9"
    values = struct.pack("<IIII", 300, 1, 72, 1) + comment + thumbnail

    ifd0 = struct.pack("<H", 6)
    ifd0 += entry(0x010F, 2, 4, b"Kv1\0")
    ifd0 += entry(0x011A, 5, 1, struct.pack("<I", xres_at))
    ifd0 += entry(0x011B, 5, 1, struct.pack("<I", xres_at))
    ifd0 += entry(0x0128, 3, 1, struct.pack("<HH", 2, 0))
    ifd0 += entry(0x0112, 3, 1, struct.pack("<HH", 6, 0))
    ifd0 += entry(0x8769, 4, 1, struct.pack("<I", exif_at))
    ifd0 += struct.pack("<I", ifd1_at)

    exif = struct.pack("<H", 3)
    exif += entry(0x8827, 3, 1, struct.pack("<HH", 2, 0))
    exif += entry(0x9286, 7, len(comment), struct.pack("<I", comment_at))
    exif += entry(0xA005, 4, 1, struct.pack("<I", interop_at))
    exif += struct.pack("<I", 0)

    interop = struct.pack("<H", 1) + entry(0x0001, 2, 4, b"R98\0") + struct.pack("<I", 0)

    ifd1 = struct.pack("<H", 5)
    ifd1 += entry(0x011A, 5, 1, struct.pack("<I", xres_at + 8))
    ifd1 += entry(0x011B, 5, 1, struct.pack("<I", xres_at + 8))
    ifd1 += entry(0x0128, 3, 1, struct.pack("<HH", 2, 0))
    ifd1 += entry(0x0201, 4, 1, struct.pack("<I", thumb_at))
    ifd1 += entry(0x0202, 4, 1, struct.pack("<I", len(thumbnail)))
    ifd1 += struct.pack("<I", 0)

    tiff = b"II*\0" + struct.pack("<I", 8) + ifd0 + exif + interop + ifd1 + values
    assert len(tiff) == thumb_at + len(thumbnail)
    return b"Exif\0\0" + tiff


def with_xmp_extension(data):
    """The JPEG with a main XMP packet naming an extension, whose two parts come in reverse order."""
    extension = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                 b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/jpeg'/>"
                 b"</rdf:RDF></x:xmpmeta>")
    guid = hashlib.md5(extension).hexdigest().upper().encode()
    main_packet = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                   b"<rdf:Description rdf:about='' xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='"
                   + guid + b"'/></rdf:RDF></x:xmpmeta>")

    def segment(body):
        return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body

    segments = segment(b"http://ns.adobe.com/xap/1.0/\0" + main_packet)
    half = len(extension) // 2
    for offset, part in ((half, extension[half:]), (0, extension[:half])):
        segments += segment(b"http://ns.adobe.com/xmp/extension/\0" + guid + struct.pack(">II", len(extension), offset) + part)
    return data[:2] + segments + data[2:]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "grey-9x7.jpg": jpeg(picture("L", (9, 7)), quality=90),
        "rgb420-16x16.jpg": jpeg(picture("RGB", (16, 16)), quality=90, subsampling=2),
        "rgb444-8x8.jpg": jpeg(picture("RGB", (8, 8)), quality=75, subsampling=0),
        "rgb422-progressive-17x9.jpg": jpeg(picture("RGB", (17, 9)), quality=80, subsampling=1,
                                            progressive=True),
        "rgb-optimized-comment-12x5.jpg": jpeg(picture("RGB", (12, 5)), quality=50, optimize=True,
                                               comment=b"seed comment\r\n"),
        "cmyk-adobe-8x8.jpg": jpeg(picture("CMYK", (8, 8)), quality=90),
        "exif-thumbnail-directory-8x8.jpg": jpeg(picture("RGB", (8, 8)), quality=60, exif=exif_block(), dpi=(72, 72)),
    }
    seeds["xmp-extension-4x4.jpg"] = with_xmp_extension(jpeg(picture("RGB", (4, 4)), quality=40))
    # Restart markers: Pillow has no option for them; cjpeg has.
    ppm = io.BytesIO()
    picture("RGB", (16, 16)).save(ppm, "PPM")
    seeds["rgb-restart-16x16.jpg"] = subprocess.run(["cjpeg", "-quality", "70", "-restart", "1B"],
                                                    input=ppm.getvalue(), capture_output=True,
                                                    check=True).stdout
    for name, data in seeds.items():
        assert len(data) < 2048, (name, len(data))
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/seeds/jpeg")
