#!/usr/bin/env bash
# modern.sh [FORMAT...]  -- WebP, AVIF, HEIC and JPEG XL on the shared 79-megapixel batch: our
# encode and decode against the reference tools with the settings our codecs use, one core,
# processor time (user + sys) and peak resident memory, as a Markdown table.
# FORMAT: WEBP AVIF HEIC JXL (default: all four).
#
# Inputs: the batch's sources once as 8-bit PNG (RGB, RGBA where the source has alpha), since
# PNG is the one input every encoder reads; ours and the tool encode the very same files. The
# decode leg reads the tool's own files (encoded once, with the command timed below).
# Every command runs once per file (the tools take one file each), in one shell loop per leg,
# pinned with taskset to core CPU; /usr/bin/time gives the loop's processor time (the tools'
# included) and the largest peak RSS of any one process.
#
#   leg      ours                                   reference tool
#   encode   kolvex-convert -j 1 -t FMT             cwebp -q 90 (method 4, no -mt)
#                                                   avifenc -j 1 -s 6 --min 6 --max 6 (alpha too)
#                                                     -y 444 -r full --cicp 1/13/6 (our q90)
#                                                   heif-enc -q 90 (x265 defaults)
#                                                   cjxl -d 1.0 --num_threads=0 (effort 7)
#   decode   kolvex-convert -j 1 -t PNM (P6)        dwebp -ppm; djxl --num_threads=1 to PPM
#            kolvex-convert -j 1 -t PNG             avifdec -j 1 / heif-convert to PNG (libpng
#                                                   defaults on both sides: neither tool
#                                                   writes PPM)
#            kolvex-convert -j 1 -t PNM (P6)        avifdec -j 1 / heif-convert to Y4M: the tool
#                                                   skips the YUV to RGB step, so this row
#                                                   flatters the tool
# x265 keeps a thread pool of its own (sized to the machine, not the affinity mask), on both
# sides: pinning everything to one core keeps its threads on that core, and processor time
# counts them all. heif-convert likewise leaves libheif's decoding threads at their default.
#
# Environment:
#   BATCH=/tmp/kolvex-batch    the batch (made by bench/batch.sh or make-batch.sh; made here if absent)
#   KOLVEX_SHARED=../shared    the shared folder beside the repository
#   WORK=/tmp/kolvex-modern    inputs, reference files, outputs and results (WORK/results)
#   CPU=0                      the core everything is pinned to
#   RUNS=3                     runs per leg; the median processor time and median peak RSS are shown
#   LEGS="encode decode"       which legs to run
set -euo pipefail
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../scripts/setup.sh"

shared=${KOLVEX_SHARED:-$KV_ROOT/../shared}
: "${BATCH:=/tmp/kolvex-batch}" "${WORK:=/tmp/kolvex-modern}" "${CPU:=0}" "${RUNS:=3}" "${LEGS:=encode decode}"
[ "$#" -gt 0 ] || set -- WEBP AVIF HEIC JXL
formats=("${@^^}")
for f in "${formats[@]}"; do
    case $f in WEBP | AVIF | HEIC | JXL) ;; *) kv_say "modern.sh: no reference tool for $f"; exit 2 ;; esac
done

kv_install_missing "${KV_PACKAGES[@]}" webp libavif-bin libheif-examples libjxl-tools imagemagick fonts-dejavu-core
kv_configure build-bench -DCMAKE_BUILD_TYPE=Release -DKOLVEX_BUILD_APP=OFF -DKOLVEX_BUILD_TESTS=OFF
kv_build build-bench kolvex-convert
cli=$KV_ROOT/build-bench/kolvex-convert

exec 9>"$BATCH.lock"
flock 9
if [ ! -f "$BATCH/.complete" ]; then
    kv_say "making the benchmark batch in $BATCH (about a minute and a half)"
    bash "$shared/bench/make-batch.sh" "$BATCH"
    touch "$BATCH/.complete"
fi
flock -u 9

src=$WORK/src res=$WORK/results
mkdir -p "$src" "$res"
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# The sources as PNG, once; palette and grey ones as RGB, so every encoder gets RGB(A).
if [ ! -f "$src/.complete" ]; then
    kv_say "writing the batch as PNG into $src"
    rm -rf "$src"
    mkdir -p "$src"
    while IFS= read -r -d '' file; do
        name=$(basename "$file")
        name=${name%.*}
        alpha=$(/usr/bin/identify -format '%A\n' "${file}[0]" | awk 'NR == 1')
        case $alpha in [Tt]rue | [Bb]lend) kind=PNG32 ;; *) kind=PNG24 ;; esac
        /usr/bin/convert "${file}[0]" -strip "$kind:$src/$name.png"
    done < <(find "$BATCH" -maxdepth 1 -type f \( -name '*.png' -o -name '*.jpg' -o -name '*.bmp' -o -name '*.tif' -o -name '*.gif' \) \
        ! -name '*_Kolvex.*' -print0 | LC_ALL=C sort -z)
    touch "$src/.complete"
fi
mapfile -t names < <(find "$src" -maxdepth 1 -name '*.png' -printf '%f\n' | sed 's/\.png$//' | LC_ALL=C sort)
[ "${#names[@]}" -gt 0 ] || { kv_say "no sources in $src"; exit 1; }
pixels=0
for n in "${names[@]}"; do
    read -r w h < <(/usr/bin/identify -ping -format '%w %h\n' "$src/$n.png")
    pixels=$((pixels + w * h))
done

ext_of() { case $1 in WEBP) echo webp ;; AVIF) echo avif ;; HEIC) echo heic ;; JXL) echo jxl ;; esac; }

# The tool's encode of IN to OUT, as a shell command line.
tool_encode() {
    local in=$1 out=$2
    case $3 in
        WEBP) printf 'cwebp -quiet -q 90 %q -o %q' "$in" "$out" ;;
        AVIF) printf 'avifenc -j 1 -s 6 --min 6 --max 6 --minalpha 6 --maxalpha 6 -y 444 -r full --cicp 1/13/6 %q %q >/dev/null' "$in" "$out" ;;
        HEIC) printf 'heif-enc -q 90 -o %q %q >/dev/null' "$out" "$in" ;;
        JXL) printf 'cjxl %q %q -d 1.0 --num_threads=0 --quiet' "$in" "$out" ;;
    esac
}
# The tool's decode of IN to OUT (its extension says what is written).
tool_decode() {
    local in=$1 out=$2
    case $3 in
        WEBP) printf 'dwebp -quiet %q -ppm -o %q' "$in" "$out" ;;
        AVIF) printf 'avifdec -j 1 %q %q >/dev/null' "$in" "$out" ;;
        HEIC) printf 'heif-convert --quiet %q %q >/dev/null' "$in" "$out" ;;
        JXL) printf 'djxl %q %q --num_threads=1 --quiet' "$in" "$out" ;;
    esac
}

# The reference tool's files, once: the decode leg's inputs.
ref_files() {   # FORMAT
    local f=$1 e dir=$WORK/ref/$1
    e=$(ext_of "$f")
    [ -f "$dir/.complete" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir"
    # The encode leg's last run wrote them with the same commands.
    local from=$WORK/legs/$f/out-encode-tool
    if [ "$(find "$from" -maxdepth 1 -type f -name "*.$e" 2>/dev/null | wc -l)" -eq "${#names[@]}" ]; then
        find "$from" -maxdepth 1 -type f -name "*.$e" -exec cp -p -t "$dir" {} +
    else
        kv_say "encoding the batch to $f with the reference tool (once)"
        for n in "${names[@]}"; do eval "$(tool_encode "$src/$n.png" "$dir/$n.$e" "$f")" 2>>"$dir/encode.log"; done
    fi
    touch "$dir/.complete"
}

# A leg's script: empties OUTDIR, then runs one command per file, stopping at the first failure.
#   ours SCRIPT OUTDIR TARGET INDIR EXT     kolvex-convert -t TARGET on INDIR/NAME.EXT
#   tool SCRIPT OUTDIR MAKER INDIR EXT OUTEXT FORMAT   MAKER INDIR/NAME.EXT OUTDIR/NAME.OUTEXT FORMAT
leg_script() {
    local who=$1 script=$2 out=$3 n
    {
        echo 'set -e'
        printf 'rm -rf %q && mkdir -p %q\n' "$out" "$out"
        for n in "${names[@]}"; do
            if [ "$who" = ours ]; then
                printf '%q -j 1 -q %s-t %s --output-dir %q %q\n' "$cli" "$ours_options" "$4" "$out" "$5/$n.$6"
            else
                "$4" "$5/$n.$6" "$out/$n.$7" "$8"
                echo
            fi
        done
    } >"$script"
}

# Runs SCRIPT RUNS times pinned to CPU; prints "cpu_seconds<TAB>rss_kib<TAB>out_files<TAB>out_bytes"
# (medians of the runs, outputs of the last run).
measure() {   # SCRIPT OUTDIR
    local script=$1 out=$2 run
    local -a cpu=() rss=()
    for ((run = 0; run < RUNS; ++run)); do
        taskset -c "$CPU" /usr/bin/time -f '%U %S %M' -o "$script.time" bash "$script" >"$script.log" 2>&1 ||
            { cat "$script.log" >&2; kv_say "failed: $script"; return 1; }
        read -r user sys kib <"$script.time"
        cpu+=("$(echo "$user + $sys" | bc)")
        rss+=("$kib")
    done
    printf '%s\t%s\t%s\t%s\n' \
        "$(printf '%s\n' "${cpu[@]}" | LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')" \
        "$(printf '%s\n' "${rss[@]}" | LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')" \
        "$(find "$out" -type f | wc -l)" \
        "$(find "$out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
}

table=$res/modern.tsv
: >"$table"
row() {   # FORMAT LEG OURS-SCRIPT OURS-OUT TOOL-SCRIPT TOOL-OUT TOOL-LABEL
    local ours tool
    ours=$(measure "$3" "$4")
    tool=$(measure "$5" "$6")
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$7" "$ours" "$tool" >>"$table"
    kv_say "$1 $2: ours $(cut -f1 <<<"$ours") s, $7 $(cut -f1 <<<"$tool") s"
}

for f in "${formats[@]}"; do
    e=$(ext_of "$f")
    legdir=$WORK/legs/$f
    mkdir -p "$legdir"
    if [[ " $LEGS " == *" encode "* ]]; then
        ours_options=
        leg_script ours "$legdir/encode-ours.sh" "$legdir/out-encode-ours" "$f" "$src" png
        leg_script tool "$legdir/encode-tool.sh" "$legdir/out-encode-tool" tool_encode "$src" png "$e" "$f"
        case $f in WEBP) label='cwebp -q 90' ;; AVIF) label='avifenc -s 6 q6 444' ;; HEIC) label='heif-enc -q 90' ;; JXL) label='cjxl -d 1.0' ;; esac
        row "$f" encode "$legdir/encode-ours.sh" "$legdir/out-encode-ours" "$legdir/encode-tool.sh" "$legdir/out-encode-tool" "$label"
    fi
    if [[ " $LEGS " == *" decode "* ]]; then
        ref_files "$f"
        ours_options=
        ref=$WORK/ref/$f
        case $f in WEBP | JXL) pairs="PNM:ppm" ;; *) pairs="PNG:png PNM:y4m" ;; esac
        for pair in $pairs; do
            ours_fmt=${pair%%:*} tool_ext=${pair#*:}
            leg_script ours "$legdir/decode-ours-$tool_ext.sh" "$legdir/out-decode-ours-$tool_ext" "$ours_fmt" "$ref" "$e"
            leg_script tool "$legdir/decode-tool-$tool_ext.sh" "$legdir/out-decode-tool-$tool_ext" tool_decode "$ref" "$e" "$tool_ext" "$f"
            case $f:$tool_ext in
                WEBP:*) label='dwebp -ppm'; leg='decode to PPM' ;;
                JXL:*) label='djxl to PPM'; leg='decode to PPM' ;;
                *:png) label="$([ "$f" = AVIF ] && echo 'avifdec -j 1' || echo heif-convert) to PNG"; leg='decode to PNG' ;;
                *:y4m) label="$([ "$f" = AVIF ] && echo 'avifdec -j 1' || echo heif-convert) to Y4M"; leg='decode, ours to PPM, tool to Y4M' ;;
            esac
            row "$f" "$leg" "$legdir/decode-ours-$tool_ext.sh" "$legdir/out-decode-ours-$tool_ext" \
                "$legdir/decode-tool-$tool_ext.sh" "$legdir/out-decode-tool-$tool_ext" "$label"
        done
    fi
done

python3 - "$table" "${#names[@]}" "$pixels" "$CPU" "$RUNS" <<'EOF' | tee "$res/modern.md"
import sys
table, files, pixels, cpu, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
print(f"### WebP, AVIF, HEIC, JPEG XL: ours against the reference tools ({files} files, {pixels / 1e6:.1f} MP, one core: core {cpu})\n")
print(f"Processor time (user + sys) of one process per file, median of {runs} runs; peak RSS: the largest process, median of the runs. Target: time ratio at most 1.05x, RSS ratio at most 1.00x.\n")
print("| format | leg | tool | ours s | tool s | time ours / tool | ours RSS MiB | tool RSS MiB | RSS ours / tool | ours out MB | tool out MB | files ours / tool |")
print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for line in open(table):
    f, leg, label, oc, orss, on, ob, tc, trss, tn, tb = line.rstrip("\n").split("\t")
    oc, tc, orss, trss = float(oc), float(tc), float(orss) / 1024, float(trss) / 1024
    flag = lambda r, limit: f"{r:.2f}x" + (" (over)" if r > limit else "")
    print(f"| {f} | {leg} | {label} | {oc:.2f} | {tc:.2f} | {flag(oc / tc, 1.05)} | {orss:.0f} | {trss:.0f} | {flag(orss / trss, 1.0)} "
          f"| {int(ob) / 1e6:.1f} | {int(tb) / 1e6:.1f} | {on} / {tn} |")
EOF
