#!/usr/bin/env bash
# batch.sh [TARGET...]  -- kolvex-convert on the shared 79-megapixel benchmark batch, timed in
# the same run as the peer tools (ImageMagick, GraphicsMagick, libvips, bare library tools),
# on one core and on several, and printed as two Markdown tables.
# TARGET: JPG PNG BMP TIF GIF TGA PCX PNM (default: all of them, every target the peers write).
#
# One core: the shared peer script times every tool pinned to core CPU, one thread each, our
#   converter with -j 1.
# Several cores (JOBS, default 2): our converter with -j JOBS pinned to the cores CPUS, against
#   the fastest other tool of the one-core run with the batch split into JOBS halves of about
#   equal megapixels, one process per half, each pinned to a core of its own (the peers have
#   no threads to offer: this is the best they can do with the cores), and our -j 1 on the
#   first of those cores in the same run, for the speed-up. JOBS=1 skips this leg.
#
# Environment:
#   BATCH=/tmp/kolvex-batch    where the batch is made (once) and read from (through a mirror
#                              of hard links in WORK/batch, which holds our outputs)
#   KOLVEX_SHARED=../shared    the shared folder beside the repository
#   JOBS=2                     cores of the second table (kolvex-convert -j JOBS); 1: one core only
#   CPUS=0-(JOBS-1)            the cores of the second table (a taskset list)
#   CHECK=1                    decode every output of kolvex and of the fastest other tool
#                              (ImageMagick) and compare its size with the source's; 0: count only
#   TOOLS, RUNS, WARMUP, CPU, WORK   passed on to the peer script (see its header); RUNS and
#                              WARMUP also hold for the second table
# Results: $WORK/results (default /tmp/kolvex-bench/results): TARGET.md per target from the peer
# script, multi/TARGET.json for the second table, and both tables in batch.md.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
: "${WORK:=/tmp/kolvex-bench}" "${BATCH:=/tmp/kolvex-batch}"
export WORK

# Cores of a taskset list ("0-1", "2,5,7-8"), one per line.
expand_cpus() {
    local part
    local -a parts
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}

# Internal: one run of a peer over the split batch, every part at once on a core of its own.
#   batch.sh --split-run PEERS TOOL TARGET OUT [TIMES]
# With TIMES, each part runs under /usr/bin/time -v writing TIMES/PART.txt.
if [ "${1:-}" = --split-run ]; then
    peers=$2 tool=$3 target=$4 out=$5 times=${6:-}
    mapfile -t cores < <(expand_cpus "$CPUS")
    pids=()
    for ((part = 0; part < ${#cores[@]}; ++part)); do
        command=(taskset -c "${cores[part]}" bash "$peers" --run "$tool" "$target" "$WORK/split/$part" "$out/$part")
        [ -n "$times" ] && command=(/usr/bin/time -v -o "$times/$part.txt" "${command[@]}")
        "${command[@]}" &
        pids+=($!)
    done
    status=0
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    exit "$status"
fi

source "$(dirname "$SELF")/../scripts/setup.sh"

shared=${KOLVEX_SHARED:-$KV_ROOT/../shared}
peers="$shared/bench/peers.sh"
[ -f "$peers" ] || { kv_say "no $peers; set KOLVEX_SHARED"; exit 1; }
[ "$#" -gt 0 ] || set -- JPG PNG BMP TIF GIF TGA PCX PNM
targets=("${@^^}")
: "${JOBS:=2}" "${CPU:=0}" "${RUNS:=5}" "${WARMUP:=1}" "${CHECK:=1}"
: "${CPUS:=0-$((JOBS - 1))}"
export CPU RUNS WARMUP CPUS
mapfile -t multi_cores < <(expand_cpus "$CPUS")
[ "$JOBS" -eq 1 ] || [ "${#multi_cores[@]}" -eq "$JOBS" ] || { kv_say "CPUS=$CPUS is not $JOBS cores"; exit 1; }

kv_install_missing "${KV_PACKAGES[@]}" hyperfine graphicsmagick libvips-tools fonts-dejavu-core

# A Release tree of its own: benchmarks never time the debug-info or sanitizer builds.
kv_configure build-bench -DCMAKE_BUILD_TYPE=Release -DKOLVEX_BUILD_APP=OFF -DKOLVEX_BUILD_TESTS=OFF
kv_build build-bench kolvex-convert

# Another bench may be making the same batch: wait for it rather than make it twice.
exec 9>"$BATCH.lock"
flock 9
if [ ! -f "$BATCH/.complete" ] && pgrep -f "make-batch.sh $BATCH" >/dev/null; then
    kv_say "another process is making $BATCH; waiting for it"
    while [ ! -f "$BATCH/.complete" ] && pgrep -f "make-batch.sh $BATCH" >/dev/null; do sleep 5; done
fi
if [ ! -f "$BATCH/.complete" ]; then
    kv_say "making the benchmark batch in $BATCH (about a minute and a half)"
    bash "$shared/bench/make-batch.sh" "$BATCH"
    touch "$BATCH/.complete"
fi
flock -u 9

# Our outputs land beside the sources, and the peer script deletes every such file of its batch
# before each run: another bench on the same batch would delete ours mid-run. A mirror of hard
# links (the very same files) keeps them apart.
source_batch=$BATCH
BATCH=$WORK/batch
rm -rf "$BATCH"
mkdir -p "$BATCH"
find "$source_batch" -maxdepth 1 -type f ! -name '.*' ! -name '*_Kolvex.*' -print0 |
    xargs -0 -r sh -c 'ln -f "$@" "$0" 2>/dev/null || cp -p "$@" "$0"' "$BATCH"

export KOLVEX_CLI="$KV_ROOT/build-bench/kolvex-convert"
RES=$WORK/results
mkdir -p "$RES/multi"
# Exit 1 means some file was refused or skipped: still timed, and the outputs are counted.
# -j is always given: the converter's default is every core, and the peers run on one.
template() { echo "{cli} -j $1 -t {fmt} {files} || test \$? -eq 1"; }

# ------------------------------------------------------------------ one core
kv_say "one core (core $CPU): ${targets[*]}; the peer script's tables are in $RES/TARGET.md"
KOLVEX_TEMPLATE=$(template 1) bash "$peers" "$BATCH" "${targets[@]}" >"$RES/one-core.log"

info=$WORK/info/$(printf '%s' "$(readlink -f "$BATCH")" | sha1sum | cut -c1-12).tsv
[ -s "$info" ] || { kv_say "the peer script left no batch information in $info"; exit 1; }

# Fastest tool other than ours in the peer script's results for TARGET.
fastest_other() {
    python3 - "$RES/$1.json" <<'EOF'
import json, statistics, sys
rows = [(statistics.median(r["times"]), r["command"]) for r in json.load(open(sys.argv[1]))["results"] if r["command"] != "kolvex"]
print(min(rows)[1] if rows else "")
EOF
}

# Outputs of a run in DIR (searched below it): "count<TAB>bytes<TAB>empty<TAB>bad", where bad
# counts the outputs that do not decode (ImageMagick, warnings count) to their source's size.
# Output names start with the source's name without its extension.
summarise_outputs() {
    local dir=$1 count bytes empty bad=0 file base size expected
    count=$(find "$dir" -type f | wc -l)
    bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    empty=$(find "$dir" -type f -empty | wc -l)
    if [ "$CHECK" = 1 ]; then
        while IFS= read -r -d '' file; do
            base=$(basename "$file")
            base=${base%%.*}
            expected=$(awk -F'\t' -v b="$base" '{ n = $1; sub(/\..*/, "", n) } n == b { print $3 " " $4 }' "$info")
            # %W %H: the canvas, which is the picture's size also when it is stored as tiles.
            size=$(identify -regard-warnings -format '%W %H\n' "$file" 2>/dev/null | awk 'NR == 1') || size=
            [ -n "$expected" ] && [ "$size" = "$expected" ] || bad=$((bad + 1))
        done < <(find "$dir" -type f -print0)
    fi
    printf '%s\t%s\t%s\t%s\n' "$count" "$bytes" "$empty" "$bad"
}

# Our outputs of the last run, moved from beside the sources into DIR.
collect_ours() {
    rm -rf "$1"
    mkdir -p "$1"
    find "$BATCH" -maxdepth 1 -type f -name '*_Kolvex.*' -exec mv -t "$1" {} +
}

# ------------------------------------------------------------------ several cores
# The batch split into JOBS parts of about equal megapixels (largest first, each to the part
# with the least so far); hard links, so the peers read the very same files.
make_split() {
    rm -rf "$WORK/split"
    local part key
    for ((part = 0; part < JOBS; ++part)); do
        mkdir -p "$WORK/split/$part"
        key=$(printf '%s' "$(readlink -f "$WORK/split/$part")" | sha1sum | cut -c1-12)
        rm -f "$WORK/info/$key.tsv"
    done
    python3 - "$info" "$JOBS" <<'EOF' | while IFS=$'\t' read -r part name; do ln "$BATCH/$name" "$WORK/split/$part/$name"; done
import sys
parts = int(sys.argv[2])
files = sorted(((int(l.split("\t")[2]) * int(l.split("\t")[3]), l.split("\t")[0]) for l in open(sys.argv[1])), reverse=True)
load = [0] * parts
for pixels, name in files:
    p = load.index(min(load)); load[p] += pixels
    print(f"{p}\t{name}")
EOF
}

multi_leg() {   # TARGET
    local t=$1 tool dir=$RES/multi cmds=$WORK/multi-commands
    tool=$(fastest_other "$t")
    [ -n "$tool" ] || { kv_say "no other tool ran for $t; no second table row"; return 0; }
    mkdir -p "$cmds" "$dir/time-$t"
    printf 'taskset -c %q env KOLVEX_TEMPLATE=%q bash %q --run kolvex %q %q %q\n' \
        "$CPUS" "$(template "$JOBS")" "$peers" "$t" "$BATCH" "$WORK/out-multi/$t/kolvex" >"$cmds/kolvex-$t.sh"
    printf 'taskset -c %q env KOLVEX_TEMPLATE=%q bash %q --run kolvex %q %q %q\n' \
        "${multi_cores[0]}" "$(template 1)" "$peers" "$t" "$BATCH" "$WORK/out-multi/$t/kolvex" >"$cmds/kolvex1-$t.sh"
    printf 'rm -rf %q; find %q -maxdepth 1 -type f -name %q -delete; sync\n' \
        "$WORK/out-multi/$t" "$BATCH" '*_Kolvex.*' >"$cmds/clean-$t.sh"
    local split="bash $SELF --split-run $peers $tool $t $WORK/out-multi/$t/$tool"

    # Validation and memory runs, untimed.
    bash "$cmds/clean-$t.sh"
    /usr/bin/time -v -o "$dir/time-$t/kolvex.txt" bash "$cmds/kolvex-$t.sh" >"$dir/run-$t-kolvex.log" 2>&1 ||
        { kv_say "kolvex -j $JOBS failed on $t (see $dir/run-$t-kolvex.log)"; return 1; }
    collect_ours "$WORK/out-multi/$t/kolvex-collected"
    $split "$dir/time-$t" >"$dir/run-$t-$tool.log" 2>&1 || { kv_say "$tool in $JOBS parts failed on $t"; return 1; }
    {
        printf 'kolvex\t'; summarise_outputs "$WORK/out-multi/$t/kolvex-collected"
        printf '%s\t' "$tool"; summarise_outputs "$WORK/out-multi/$t/$tool"
    } >"$dir/outputs-$t.tsv"

    hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --prepare "bash $cmds/clean-$t.sh" \
        --export-json "$dir/$t.json" \
        -n "kolvex -j $JOBS" "bash $cmds/kolvex-$t.sh" -n "kolvex -j 1" "bash $cmds/kolvex1-$t.sh" \
        -n "$tool x$JOBS" "$split" >"$dir/hyperfine-$t.log" 2>&1 ||
        { cat "$dir/hyperfine-$t.log" >&2; kv_say "hyperfine failed for $t on $JOBS cores"; return 1; }
    bash "$cmds/clean-$t.sh"
    echo "$tool" >"$dir/peer-$t.txt"
}

# Output summaries of the one-core run: ours and the fastest other tool's, as the peer script
# left them (it empties them before every run, so they are redone here once).
one_core_outputs() {   # TARGET
    local t=$1 tool o
    tool=$(fastest_other "$t")
    {
        bash "$peers" --clean "$t" "$BATCH"
        for who in kolvex $tool; do
            o=$WORK/out/$t/$who
            taskset -c "$CPU" env KOLVEX_TEMPLATE="$(template 1)" bash "$peers" --run "$who" "$t" "$BATCH" "$o" >/dev/null 2>&1 || true
            if [ "$who" = kolvex ]; then collect_ours "$o-collected"; o=$o-collected; fi
            printf '%s\t' "$who"; summarise_outputs "$o"
        done
        bash "$peers" --clean "$t" "$BATCH"
    } >"$RES/outputs-$t.tsv"
}

for t in "${targets[@]}"; do
    one_core_outputs "$t"
done
if [ "$JOBS" -gt 1 ]; then
    kv_say "$JOBS cores ($CPUS): kolvex -j $JOBS against the fastest other tool in $JOBS processes"
    make_split
    for t in "${targets[@]}"; do multi_leg "$t"; done
fi

# ------------------------------------------------------------------ the tables
python3 - "$RES" "$info" "$JOBS" "$CPU" "$CPUS" "$RUNS" "${targets[@]}" <<'EOF' | tee "$RES/batch.md"
import json, os, statistics, sys
res, info, jobs, cpu, cpus, runs = sys.argv[1:7]
targets = sys.argv[7:]
jobs = int(jobs)
inputs = sum(1 for _ in open(info))
mp = sum(int(l.split("\t")[2]) * int(l.split("\t")[3]) for l in open(info)) / 1e6

def results(path):
    return {r["command"]: r for r in json.load(open(path))["results"]}

def med(r):
    return statistics.median(r["times"])

def rss(memf, tool):
    for line in open(memf):
        p = line.rstrip("\n").split("\t")
        if p[0] == tool and p[1]: return int(p[1]) / 1024
    return None

def rss_of(path):
    for line in open(path):
        if "Maximum resident set size" in line: return int(line.split(":")[1]) / 1024
    return None

def outputs(path, tool):
    for line in open(path):
        p = line.rstrip("\n").split("\t")
        if p[0] == tool:
            n, b, empty, bad = map(int, p[1:5])
            whole = n == inputs and empty == 0 and bad == 0
            note = "all decode" if whole else ", ".join(x for x in (
                f"{inputs - n} missing" if n < inputs else "", f"{empty} empty" if empty else "",
                f"{bad} not decoding to the source size" if bad else "") if x)
            return f"{n}/{inputs} ({note})", f"{b / 1e6:.1f}"
    return "?", "?"

print(f"### One core (core {cpu}): kolvex-convert -j 1 against the fastest other tool\n")
print(f"Batch: {inputs} files, {mp:.1f} MP. Wall time, median of {runs} runs (hyperfine); processor time (user + sys, mean) in brackets. Peak RSS from one untimed run.\n")
print("| target | kolvex s | fastest other | its s | kolvex / other | kolvex RSS MiB | other RSS MiB | kolvex outputs | kolvex MB | other outputs | other MB |")
print("|---|---:|---|---:|---:|---:|---:|---|---:|---|---:|")
one = {}
for t in targets:
    path = f"{res}/{t}.json"
    if not os.path.exists(path): continue
    r = results(path)
    others = [c for c in r if c != "kolvex"]
    if "kolvex" not in r or not others: continue
    o = min(others, key=lambda c: med(r[c]))
    k = r["kolvex"]; one[t] = med(k)
    cpu_s = lambda x: x["user"] + x["system"]
    memf = f"{res}/mem-{t}.tsv"
    ko, kb = outputs(f"{res}/outputs-{t}.tsv", "kolvex")
    oo, ob = outputs(f"{res}/outputs-{t}.tsv", o)
    print(f"| {t} | {med(k):.2f} ({cpu_s(k):.2f}) | {o} | {med(r[o]):.2f} ({cpu_s(r[o]):.2f}) | {med(k) / med(r[o]):.2f}x ({cpu_s(k) / cpu_s(r[o]):.2f}x) "
          f"| {rss(memf, 'kolvex'):.0f} | {rss(memf, o):.0f} | {ko} | {kb} | {oo} | {ob} |")

if jobs > 1:
    print(f"\n### {jobs} cores ({cpus}): kolvex-convert -j {jobs} against the fastest other tool of the one-core table, the batch split in {jobs} processes of about equal megapixels, one a core\n")
    print(f"Wall time, median of {runs} runs; -j 1 timed in the same run, on core {cpus.replace('-', ',').split(',')[0]}. The other tool's RSS is that of each process.\n")
    print(f"| target | kolvex -j {jobs} s | -j 1 s | speed-up | other tool | its s | kolvex / other | kolvex RSS MiB | other RSS MiB | kolvex outputs | kolvex MB | other outputs | other MB |")
    print("|---|---:|---:|---:|---|---:|---:|---:|---:|---|---:|---|---:|")
    for t in targets:
        path = f"{res}/multi/{t}.json"
        if not os.path.exists(path) or t not in one: continue
        tool = open(f"{res}/multi/peer-{t}.txt").read().strip()
        r = results(path)
        k, k1, o = r[f"kolvex -j {jobs}"], r["kolvex -j 1"], r[f"{tool} x{jobs}"]
        krss = rss_of(f"{res}/multi/time-{t}/kolvex.txt")
        orss = " + ".join(f"{rss_of(f'{res}/multi/time-{t}/{p}.txt'):.0f}" for p in range(jobs))
        ko, kb = outputs(f"{res}/multi/outputs-{t}.tsv", "kolvex")
        oo, ob = outputs(f"{res}/multi/outputs-{t}.tsv", tool)
        print(f"| {t} | {med(k):.2f} | {med(k1):.2f} | {med(k1) / med(k):.2f}x | {tool} x{jobs} | {med(o):.2f} | {med(k) / med(o):.2f}x "
              f"| {krss:.0f} | {orss} | {ko} | {kb} | {oo} | {ob} |")
EOF
