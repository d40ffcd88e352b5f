#!/usr/bin/env bash
# compare.sh NAME 'COMMAND' 'COMMAND'...  -- whole-process timing of commands on the same
# inputs in the same run, ours beside the peers, so ratios hold on a noisy machine.
# Uses hyperfine (installed when missing); results in bench/results/NAME.{md,json}.
# Environment: RUNS=5 WARMUP=1; CPU=0 pins every command to that core (CPU= to not pin).
# Example:
#   bench/compare.sh png-encode \
#     'build-bench/kolvex-convert -t PNG /tmp/in/*.bmp' \
#     'convert /tmp/in/a.bmp /tmp/out/a.png'
set -euo pipefail
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../scripts/setup.sh"

name=${1:?usage: compare.sh NAME COMMAND...}
shift
[ "$#" -ge 1 ] || { echo "usage: compare.sh NAME COMMAND..." >&2; exit 2; }
: "${RUNS:=5}" "${WARMUP:=1}" "${CPU=0}"
results="$KV_ROOT/bench/results"
mkdir -p "$results"

pin=()
[ -n "$CPU" ] && pin=(taskset -c "$CPU")
# One thread per tool, so a peer's thread pool does not hide behind the second core.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1

if kv_install_missing hyperfine && command -v hyperfine >/dev/null; then
    "${pin[@]}" hyperfine --warmup "$WARMUP" --runs "$RUNS" \
        --export-markdown "$results/$name.md" --export-json "$results/$name.json" "$@"
    exit 0
fi

# Without hyperfine: the best of RUNS wall times per command, plainly.
kv_say "hyperfine unavailable; timing with a plain loop"
{
    echo "| command | best of $RUNS (s) |"
    echo "|---|---:|"
    for command in "$@"; do
        for ((run = 0; run < WARMUP; ++run)); do "${pin[@]}" bash -c "$command" >/dev/null 2>&1; done
        best=
        for ((run = 0; run < RUNS; ++run)); do
            start=$(date +%s.%N)
            "${pin[@]}" bash -c "$command" >/dev/null 2>&1
            end=$(date +%s.%N)
            best=$(echo "$start $end ${best:-}" | awk '{t = $2 - $1; if ($3 != "" && $3 < t) t = $3; printf "%.4f", t}')
        done
        echo "| \`$command\` | $best |"
    done
} | tee "$results/$name.md"
