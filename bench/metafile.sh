#!/bin/bash
# Render time per real-world metafile (corpus wmf-real/ and emf-real/): our process CPU time
# per file from metafile_bench, then the totals per folder.
#   bench/metafile.sh [BUILD_DIR]        (default build-bench, a Release tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
corpus=${KOLVEX_CORPUS:-$root/../shared/corpus}
cmake --build "$build" --target metafile_bench >/dev/null
for folder in wmf-real emf-real; do
    echo "== $folder"
    "$build/bench/metafile_bench" "$corpus/$folder"/*.[we]mf
done
