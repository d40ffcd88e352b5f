#!/bin/sh
# Writes the tiny WebP, HEIF/AVIF and JPEG XL seeds of the fuzz corpus (fuzz/seeds/webp/,
# fuzz/seeds/heif/, fuzz/seeds/jxl/) with the reference encoders: lossy and lossless, alpha,
# grey, a two-frame animation of each format that has one, a 10-bit AVIF and an odd size.
# Deterministic except for the AVIF sequence, whose movie header records when it was made; run
# it again after a change:
#     sh fuzz/make_modern_seeds.sh fuzz/seeds
set -e
seeds="${1:-fuzz/seeds}"
mkdir -p "$seeds/webp" "$seeds/heif" "$seeds/jxl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
d = sys.argv[1]
w, h = 9, 7
rgb = Image.new("RGB", (w, h)); rgb.putdata([((x * 29 + y * 7) % 256, (x * 13 + y * 40) % 256, (x * 50) % 256) for y in range(h) for x in range(w)]); rgb.save(d + "/rgb.png")
rgba = rgb.convert("RGBA"); rgba.putalpha(Image.new("L", (w, h), 0).point(lambda v: v)); rgba.putdata([p[:3] + ((i * 37) % 256,) for i, p in enumerate(rgba.getdata())]); rgba.save(d + "/rgba.png")
grey = Image.new("L", (w, h)); grey.putdata([(x * 29 + y * 13) % 256 for y in range(h) for x in range(w)]); grey.save(d + "/grey.png")
second = rgb.transpose(Image.FLIP_LEFT_RIGHT); second.save(d + "/rgb2.png")
PY
cwebp -quiet -q 50 "$work/rgb.png" -o "$seeds/webp/lossy-9x7.webp"
cwebp -quiet -lossless "$work/rgba.png" -o "$seeds/webp/lossless-alpha-9x7.webp"
cwebp -quiet -q 50 -alpha_q 50 "$work/rgba.png" -o "$seeds/webp/lossy-alpha-9x7.webp"
img2webp -q 50 "$work/rgb.png" -d 100 "$work/rgb2.png" -o "$seeds/webp/anim-2frames-9x7.webp" >/dev/null
heif-enc -q 50 "$work/rgb.png" -o "$seeds/heif/rgb-9x7.heic" >/dev/null
heif-enc -q 50 "$work/rgba.png" -o "$seeds/heif/rgba-9x7.heic" >/dev/null
avifenc -s 10 --min 30 --max 40 "$work/rgb.png" "$seeds/heif/rgb-9x7.avif" >/dev/null
avifenc -s 10 -d 10 -y 420 --min 30 --max 40 "$work/rgba.png" "$seeds/heif/rgba-10bit-420-9x7.avif" >/dev/null
avifenc -s 10 -y 400 --min 30 --max 40 "$work/grey.png" "$seeds/heif/grey-9x7.avif" >/dev/null
avifenc -s 10 --min 30 --max 40 "$work/rgb.png" "$work/rgb2.png" "$seeds/heif/sequence-2frames-9x7.avifs" >/dev/null
cjxl -q 50 "$work/rgb.png" "$seeds/jxl/lossy-9x7.jxl" >/dev/null 2>&1
cjxl -d 0 "$work/rgba.png" "$seeds/jxl/lossless-alpha-9x7.jxl" >/dev/null 2>&1
cjxl -d 0 "$work/grey.png" "$seeds/jxl/lossless-grey-9x7.jxl" >/dev/null 2>&1
cjxl -d 0 --container=1 "$work/rgb.png" "$seeds/jxl/container-9x7.jxl" >/dev/null 2>&1
