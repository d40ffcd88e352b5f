#!/usr/bin/env bash
# jobs_sweep.sh [CORPUS] [JOBS]: converts every file of the corpus to PNG TIF JPG BMP GIF TGA
# once with -j 1 and once with -j JOBS (default 2), each in its own copy of the corpus, and
# compares the reports (in order, milliseconds left out) and every output byte for byte.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
corpus=${1:-$root/../shared/corpus}
jobs=${2:-2}
cli=${KOLVEX_CLI:-$root/build/kolvex-convert}
work=$(mktemp -d /tmp/kolvex-jobs-sweep.XXXXXX)
trap 'rm -rf "$work"' EXIT

for run in one many; do
    mkdir -p "$work/$run"
    cp -r "$corpus/." "$work/$run/"
    (cd "$work/$run" && find . -type f ! -name '*.md' ! -name '*.tsv' -print0 | sort -z) >"$work/$run.list"
done
run() {  # run DIR JOBS
    local start end
    start=$(date +%s.%N)
    (cd "$work/$1" && "$cli" -t PNG,TIF,JPG,BMP,GIF,TGA -j "$2" --quiet --files-from "$work/$1.list" -0 \
        --report jsonl >"$work/$1.jsonl" 2>/dev/null) || true
    end=$(date +%s.%N)
    echo "-j $2: $(echo "$end - $start" | bc) s"
}
run one 1
run many "$jobs"

strip() { python3 -c 'import json,sys
for line in sys.stdin:
    o = json.loads(line); o.pop("milliseconds"); print(json.dumps(o, sort_keys=True))'; }
strip <"$work/one.jsonl" >"$work/one.report"
strip <"$work/many.jsonl" >"$work/many.report"
files=$(tr -cd '\0' <"$work/one.list" | wc -c)
outcomes=$(wc -l <"$work/one.report")
echo "files: $files, outcomes: $outcomes"
for result in converted partial skipped "not written"; do
    echo "  $result: $(grep -c "\"result\": \"$result\"" "$work/one.report" || true)"
done
if cmp -s "$work/one.report" "$work/many.report"; then echo "reports: identical, same order"; else
    echo "reports: DIFFER"; diff "$work/one.report" "$work/many.report" | sed -n 1,10p; fi
outputs=0 differing=0
while IFS= read -r -d '' output; do
    outputs=$((outputs + 1))
    cmp -s "$work/one/$output" "$work/many/$output" || { differing=$((differing + 1)); echo "differs: $output"; }
done < <(cd "$work/one" && find . -type f -name '*_Kolvex.*' -print0)
extra=$(cd "$work/many" && find . -type f -name '*_Kolvex.*' | wc -l)
echo "outputs: $outputs with -j 1, $extra with -j $jobs, $differing differing"
[ "$differing" -eq 0 ] && [ "$outputs" -eq "$extra" ] && cmp -s "$work/one.report" "$work/many.report"
