#!/bin/bash
# Every corpus file to every target, each output read back by an independent decoder, with
# the table of figures per target (files written, exact, measured and their PSNR against the
# source, outputs a peer could not read or showed differently, targets that cannot exist for
# a picture). CTest runs the same test on one file a folder.
#   bench/target_matrix.sh [BUILD_DIR]   (default: build; KOLVEX_CORPUS as for the tests;
#   KOLVEX_MATRIX_ALL=N takes N files a folder)
set -euo pipefail
build=${1:-build}
test_binary="$build/tests/TargetMatrix_test"
if [[ ! -x $test_binary ]]; then
    echo "target_matrix: build $test_binary first (kv_build $build)" >&2
    exit 1
fi
KOLVEX_MATRIX_ALL=${KOLVEX_MATRIX_ALL:-all} "$test_binary" --gtest_brief=1
