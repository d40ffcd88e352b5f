#!/usr/bin/env bash
# One leg of the fuzzing campaign: fuzz/campaign.sh FAMILY SECONDS [WORKERS]
#
# Runs the family's fuzzer (build-fuzz/fuzz/kolvex_fuzz_FAMILY, ASan + UBSan) at the lowest
# priority for SECONDS of wall time, with the family's dictionary and seeds, in WORKERS fuzzing
# processes (default 1) that share the corpus. On a busy machine one lowest-priority process
# gets well under a core; more workers gather a leg's processor time in less wall time. An input that
# takes more than 2 s or makes the process use more than 1 GiB counts as a finding, like a crash.
# libFuzzer's 2 s is wall-clock time, which a lowest-priority process on a busy machine exceeds
# without any fault, so the leg runs in fork mode and goes on past such timeouts; afterwards each
# is run again alone, and only one that still needs 2 s of processor time is a finding.
# The grown corpus and any findings stay outside the repository, in $KOLVEX_FUZZ_WORK (default
# ../fuzz-work beside the checkout). Each leg appends a line to fuzz/campaign.tsv: when, family,
# processor seconds (all workers together), executions, and "clean" or the finding's file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
family=${1:?family: bitmap raster gif jpeg png tiff jpeg2000 pnm mng raw metafile jbig heif jxl webp}
seconds=${2:?seconds}
workers=${3:-1}
[[ $workers =~ ^[1-9][0-9]*$ ]] || { echo "workers: a whole number from 1" >&2; exit 2; }
work=${KOLVEX_FUZZ_WORK:-$root/../fuzz-work}/$family
fuzzer=${KOLVEX_FUZZ_BUILD:-$root/build-fuzz}/fuzz/kolvex_fuzz_$family

declare -A seeds=(
    [bitmap]="bmp ico" [raster]="tga pcx wbmp ska" [gif]="gif" [jpeg]="jpeg" [png]="png"
    [tiff]="tiff" [jpeg2000]="jpeg2000" [pnm]="pnm" [mng]="mng png" [raw]="raw"
    [metafile]="metafile" [jbig]="jbig" [heif]="heif" [jxl]="jxl" [webp]="webp")
[ -n "${seeds[$family]:-}" ] || { echo "unknown family $family" >&2; exit 2; }
[ -x "$fuzzer" ] || { echo "$fuzzer is not built (see README, Fuzzing)" >&2; exit 2; }

mkdir -p "$work/corpus" "$work/findings"
# The same leak suppressions as the test suite: fontconfig's configuration lives as long as
# the process once the metafile player has resolved a font.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
seed_dirs=()
for folder in ${seeds[$family]}; do seed_dirs+=("$root/fuzz/seeds/$folder"); done

log=$work/last.log
before=$(ls "$work/findings" | wc -l)
TIMEFORMAT='%U %S'
cpu=$( { time nice -n 19 "$fuzzer" -fork="$workers" -ignore_timeouts=1 -max_total_time="$seconds" -timeout=2 \
            -rss_limit_mb=1024 -malloc_limit_mb=1024 -dict="$root/fuzz/dict/$family.dict" \
            -artifact_prefix="$work/findings/" "$work/corpus" "${seed_dirs[@]}" >"$log" 2>&1 || true; } 2>&1 )
cpu_seconds=$(awk '{printf "%.0f", $1 + $2}' <<<"$cpu")
executions=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)

result=clean
slow_under_load=0
slowest_alone=0
for finding in $(ls -tr "$work/findings" | tail -n +$((before + 1))); do
    if [[ $finding == timeout-* ]]; then
        alone=$( { time "$fuzzer" -timeout=0 "$work/findings/$finding" >/dev/null 2>&1; } 2>&1 )
        alone=$(awk '{printf "%.2f", $1 + $2}' <<<"$alone")
        if awk -v t="$alone" 'BEGIN { exit !(t < 2) }'; then
            slow_under_load=$((slow_under_load + 1))
            slowest_alone=$(awk -v a="$alone" -v b="$slowest_alone" 'BEGIN { print (a > b) ? a : b }')
            mv "$work/findings/$finding" "$work/findings/under-load-$finding"
            continue
        fi
        result="FOUND $finding ($alone s alone)"
    else
        result="FOUND $finding"
    fi
done
[ "$result" = clean ] && [ "$slow_under_load" -gt 0 ] &&
    result="clean ($slow_under_load wall-clock timeouts under load, at most $slowest_alone s alone)"
printf '%s\t%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M)" "$family" "$cpu_seconds" "${executions:-0}" \
    "$result" >>"$root/fuzz/campaign.tsv"
echo "$family: $cpu_seconds s of processor time, ${executions:-0} executions, $result"
