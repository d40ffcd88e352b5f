#!/bin/sh
# Writes the tiny JPEG 2000 seeds of the fuzz corpus (fuzz/seeds/jpeg2000/) with opj_compress:
# JP2 files and bare code streams, grey and colour, lossless and lossy, tiles, sub-sampled
# components, precincts with markers, a 12-bit component. Deterministic; run it again after a change:
#     sh fuzz/make_jpeg2000_seeds.sh fuzz/seeds
set -e
out="${1:-fuzz/seeds}/jpeg2000"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import sys
d = sys.argv[1]
w, h = 9, 7
open(d + "/rgb.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + bytes((x * 29 + y * 7 + c * 80) % 256 for y in range(h) for x in range(w) for c in range(3)))
open(d + "/grey.pgm", "wb").write(b"P5\n%d %d\n255\n" % (w, h) + bytes((x * 29 + y * 13) % 256 for y in range(h) for x in range(w)))
open(d + "/grey12.pgx", "wb").write(b"PG ML + 12 %d %d\n" % (w, h) + b"".join(((x * 400 + y * 37) % 4096).to_bytes(2, "big") for y in range(h) for x in range(w)))
PY
opj_compress -i "$work/rgb.ppm" -o "$out/rgb-lossless-9x7.jp2" -n 2 >/dev/null
opj_compress -i "$work/rgb.ppm" -o "$out/rgb-lossy-9x7.j2k" -r 8 -I -n 2 >/dev/null
opj_compress -i "$work/grey.pgm" -o "$out/grey-tiles-9x7.jp2" -t 4,4 -n 2 >/dev/null
opj_compress -i "$work/grey.pgm" -o "$out/grey-precincts-sop-eph-9x7.j2k" -c [4,4] -SOP -EPH -n 2 >/dev/null
opj_compress -i "$work/rgb.ppm" -o "$out/rgb-no-mct-subsampled-9x7.j2k" -mct 0 -s 2,2 -n 1 >/dev/null
opj_compress -i "$work/grey12.pgx" -o "$out/grey12-9x7.j2k" -n 2 >/dev/null
