#!/usr/bin/env bash
# batch.sh [TARGET...]  -- kolvex-convert on the shared 79-megapixel benchmark batch, timed in
# the same run as the peer tools (ImageMagick, GraphicsMagick, libvips, bare library tools).
# TARGET: JPG PNG BMP TIF GIF TGA PCX PNM (default BMP; only formats we write make sense).
# Environment:
#   BATCH=/tmp/kolvex-batch    where the batch is made (once) and read from
#   KOLVEX_SHARED=../shared    the shared folder beside the repository
#   JOBS=1                     kolvex-convert -j JOBS; above 1, CPU defaults to cores 0..JOBS-1
#   TOOLS, RUNS, WARMUP, CPU, WORK   passed on to the peer script (see its header)
# Results: $WORK/results (default /tmp/kolvex-bench/results), TARGET.md per target.
set -euo pipefail
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../scripts/setup.sh"

shared=${KOLVEX_SHARED:-$KV_ROOT/../shared}
peers="$shared/bench/peers.sh"
[ -f "$peers" ] || { kv_say "no $peers; set KOLVEX_SHARED"; exit 1; }
: "${BATCH:=/tmp/kolvex-batch}"
[ "$#" -gt 0 ] || set -- BMP

kv_install_missing "${KV_PACKAGES[@]}" hyperfine graphicsmagick libvips-tools fonts-dejavu-core

# A Release tree of its own: benchmarks never time the debug-info or sanitizer builds.
kv_configure build-bench -DCMAKE_BUILD_TYPE=Release -DKOLVEX_BUILD_APP=OFF -DKOLVEX_BUILD_TESTS=OFF
kv_build build-bench kolvex-convert

if [ ! -f "$BATCH/.complete" ]; then
    kv_say "making the benchmark batch in $BATCH (about a minute and a half)"
    bash "$shared/bench/make-batch.sh" "$BATCH"
    touch "$BATCH/.complete"
fi

export KOLVEX_CLI="$KV_ROOT/build-bench/kolvex-convert"
# Exit 1 means some file was skipped (a source format we do not read yet): still timed, and
# the peer script warns how many outputs are missing.
# -j is always given: the converter's default is every core, and the peers run on one.
jobs=${JOBS:-1}
[ "$jobs" -gt 1 ] && : "${CPU:=0-$((jobs - 1))}" && export CPU
export KOLVEX_TEMPLATE="{cli} -j $jobs -t {fmt} {files} || test \$? -eq 1"
bash "$peers" "$BATCH" "$@"
