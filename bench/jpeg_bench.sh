#!/usr/bin/env bash
# bench/jpeg_bench.sh [MEGAPIXELS]  -- the JPEG codec against djpeg/cjpeg (libjpeg-turbo-progs)
# with equal settings on the same 12-megapixel picture in the same run, pinned to one core.
# Builds jpeg_bench in a Release tree ($BUILD, default build-bench); not part of ./test.
# Environment: KOLVEX_BENCH_RUNS (default 5), CPU (default 0; empty: do not pin), BUILD.
#
# Runs twice: as the system is, then with glibc backing large allocations by transparent huge
# pages (both sides alike). Our decoder fills a whole 36 MB image in memory while djpeg streams
# rows to its output, so on small pages first-touch page faults dominate our decode time; the
# second pass shows the cost without them.
set -euo pipefail
root="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
build="$root/${BUILD:-build-bench}"
: "${CPU=0}"

command -v djpeg >/dev/null && command -v cjpeg >/dev/null ||
    { echo "jpeg_bench.sh: djpeg and cjpeg are needed (apt-get install libjpeg-turbo-progs)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVEX_BUILD_APP=OFF -DKOLVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target jpeg_bench >/dev/null

pin=()
[ -n "$CPU" ] && pin=(taskset -c "$CPU")
echo "== default pages"
"${pin[@]}" "$build/bench/jpeg_bench" "${1:-12}"
echo "== large allocations on transparent huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1)"
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "${pin[@]}" "$build/bench/jpeg_bench" "${1:-12}"
