#!/bin/bash
# Render time per real-world metafile (corpus wmf-real/ and emf-real/) against the peers'
# conversion of the same file to PNG:
#   ours  process CPU time of the render inside metafile_bench (best of KOLVEX_BENCH_RUNS);
#   lo    LibreOffice, soffice --headless --convert-to png, one fresh process per file;
#   ink   Inkscape, inkscape --export-type=png, one fresh process per file.
# A peer's time is user + system CPU of its process and of the children it waits for,
# start-up included, as a user converting files one by one pays it; each peer runs once
# untimed first so its profile exists. Ours is also timed as a whole process per file, the
# same way. Prints one line per file (seconds, ratios peer/ours),
# writes the same as TSV, then per folder and overall the totals, the total and median ratios
# and the slowest files.
#   bench/metafile.sh [BUILD_DIR]        (default build-bench, a Release tree)
# Environment: KOLVEX_CORPUS; OUT, the TSV (default BUILD_DIR/metafile_peers.tsv); PEERS, the
# peers to time ("lo ink"; empty for ours only); PEER_TIMEOUT, seconds per peer run (120).
# Pin it to one core so the processes do not share one: taskset -c 1 bench/metafile.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
corpus=${KOLVEX_CORPUS:-$root/../shared/corpus}
out=${OUT:-$build/metafile_peers.tsv}
peers=${PEERS-lo ink}
limit=${PEER_TIMEOUT:-120}
cmake --build "$build" --target metafile_bench >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# CPU seconds (user + system) of one command and of the children it waits for, to the
# microsecond; the command's exit status is passed on.
child_cpu() {
    python3 -c 'import resource, subprocess, sys
status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.6f" % (usage.ru_utime + usage.ru_stime))
sys.exit(status)' "$@"
}

# CPU seconds of one peer run, then its outcome: ok, failed (no picture) or timeout.
peer_time() {
    local picture=$1
    shift
    rm -f "$picture"
    local status=0 seconds
    seconds=$(child_cpu timeout "$limit" "$@") || status=$?
    if [ "$status" = 124 ]; then echo "$seconds timeout"
    elif [ -s "$picture" ]; then echo "$seconds ok"
    else echo "$seconds failed"; fi
}

lo_run() {
    peer_time "$scratch/lo/$(basename "${1%.*}").png" soffice "-env:UserInstallation=file://$scratch/lo-profile" \
        --headless --convert-to png --outdir "$scratch/lo" "$1"
}

ink_run() {
    peer_time "$scratch/ink.png" env HOME="$scratch/ink-home" inkscape --export-type=png \
        --export-filename="$scratch/ink.png" "$1"
}

mkdir -p "$scratch/lo" "$scratch/ink-home"
metafiles=("$corpus/wmf-real"/*.wmf)
first=${metafiles[0]}
for peer in $peers; do "${peer}_run" "$first" >/dev/null; done

# Ours twice: the render alone, best of the runs inside one process, and a whole process that
# loads and writes one file (start-up and font configuration included), as the peers are timed.
ours_run() {
    peer_time "$scratch/ours-png/$(basename "$1").png" env KOLVEX_BENCH_RUNS=1 "$build/bench/metafile_bench" \
        --out "$scratch/ours-png" "$1"
}

mkdir -p "$scratch/ours-png"
printf 'folder\tfile\tours\tours_process\tlo\tlo_result\tink\tink_result\tlo/ours\tink/ours\tlo/ours_process\tink/ours_process\n' >"$out"
for folder in wmf-real emf-real; do
    "$build/bench/metafile_bench" "$corpus/$folder"/*.[we]mf | grep -v '^total' >"$scratch/ours"
    while IFS=$'\t' read -r name ours size result; do
        read -r process _ < <(ours_run "$corpus/$folder/$name")
        row="$folder\t$name\t$ours\t$process"
        for peer in lo ink; do
            if [[ " $peers " == *" $peer "* ]]; then
                read -r seconds outcome < <("${peer}_run" "$corpus/$folder/$name")
                row="$row\t$seconds\t$outcome"
            else
                row="$row\t-\t-"
            fi
        done
        printf '%b\n' "$row" | awk -F'\t' -v OFS='\t' '
            function ratio(peer, base) { return peer == "-" ? "-" : sprintf("%.0f", peer / (base > 1e-6 ? base : 1e-6)) }
            { $9 = ratio($5, $3); $10 = ratio($7, $3); $11 = ratio($5, $4); $12 = ratio($7, $4); print }' | tee -a "$out"
    done <"$scratch/ours"
done

# Totals and ratios over the rows of one folder (or all): the medians are of the per-file ratios.
summary() {
    local label=$1 pattern=$2
    awk -F'\t' -v label="$label" -v pattern="$pattern" 'NR > 1 && $1 ~ pattern {
            n++; ours += $3; process += $4; lo += $5; ink += $7
            lr[n] = $9; ir[n] = $10; lp[n] = $11; ip[n] = $12 }
        function median(a, count,   i, j, t) {
            for (i = 2; i <= count; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return count % 2 ? a[(count + 1) / 2] : (a[count / 2] + a[count / 2 + 1]) / 2 }
        END {
            printf "%-8s %3d files  ours %7.3f s (whole processes %6.2f s)", label, n, ours, process
            if (lr[1] != "-") printf "  lo %7.1f s (x%.0f, median x%.0f; per process x%.0f, median x%.0f)", lo, lo / ours, median(lr, n), lo / process, median(lp, n)
            if (ir[1] != "-") printf "  ink %7.1f s (x%.0f, median x%.0f; per process x%.0f, median x%.0f)", ink, ink / ours, median(ir, n), ink / process, median(ip, n)
            printf "\n" }' "$out"
}
echo "== CPU seconds and ratios peer/ours"
summary wmf-real '^wmf-real$'
summary emf-real '^emf-real$'
summary all '.'
for column in 3 5 7; do
    peer=$(head -n 1 "$out" | cut -f "$column")
    [ "$column" = 3 ] || [[ " $peers " == *" $peer "* ]] || continue
    echo "== slowest for $peer (CPU seconds)"
    tail -n +2 "$out" | sort -t $'\t' -k "$column,$column" -g -r | awk 'NR <= 5' |
        awk -F'\t' '{ printf "  %-40s ours %.4f (process %.3f)  lo %s %s  ink %s %s\n", $2, $3, $4, $5, $6, $7, $8 }'
done
echo "TSV: $out"
