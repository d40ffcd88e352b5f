#!/usr/bin/env bash
# Writes the JBIG seeds (fuzz/seeds/jbig) with JBIG-KIT's pbmtojbg (jbigkit-bin): one plane
# sequential, with resolution layers, with the LRLTWO template, and four grey planes.
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/seeds/jbig
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
{ printf 'P4\n13 7\n'; printf '\x5a\x38\xc3\x00\xff\x10\x81\x42\x24\x18\x7e\x66\x99\x08'; } >"$work/s.pbm"
{ printf 'P5\n6 5\n15\n'; for i in $(seq 0 29); do printf "\\x$(printf %02x $((i % 16)))"; done; } >"$work/g.pgm"
pbmtojbg "$work/s.pbm" "$out/bilevel-13x7.jbg"
pbmtojbg -d 2 -s 2 "$work/s.pbm" "$out/layers-13x7.jbg"
pbmtojbg -q -p 64 "$work/s.pbm" "$out/lrltwo-13x7.jbg"
pbmtojbg "$work/g.pgm" "$out/grey4-6x5.jbg"
