#!/bin/sh
# TIFF read + write of a 12-megapixel LZW RGB page against libtiff alone and tiffcp, in one
# run (see tiff_bench.cpp). Not part of ./test. Environment: BUILD (default build-bench),
# KOLVEX_BENCH_RUNS (default 5). Arguments go to the bench (megapixels, default 12).
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVEX_BUILD_APP=OFF -DKOLVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tiff_bench >/dev/null
exec "$BUILD/bench/tiff_bench" "$@"
