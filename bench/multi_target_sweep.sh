#!/usr/bin/env bash
# multi_target_sweep.sh [CORPUS]  -- every file of the corpus through kolvex-convert with several
# targets at once (in two orders) and with each target alone; counts the outputs that are
# byte-identical and lists any that are not. Not a benchmark and not part of ./test: the check
# behind "one read, several targets" over the whole corpus.
# Environment: KOLVEX_CLI (default build/kolvex-convert), TARGETS (default PNG,TIF,JPG,BMP,GIF,TGA).
set -uo pipefail
root=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/..
corpus=$(readlink -f "${1:-$root/../shared/corpus}")
cli=$(readlink -f "${KOLVEX_CLI:-$root/build/kolvex-convert}")
targets=${TARGETS:-PNG,TIF,JPG,BMP,GIF,TGA}
[ -x "$cli" ] || { echo "no $cli; build kolvex-convert or set KOLVEX_CLI" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 1; }

IFS=, read -r -a list <<<"$targets"
reversed=$(printf '%s\n' "${list[@]}" | tac | paste -sd,)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/together" "$work/reversed" "$work/alone"

files=0 converting=0 outputs=0 identical=0 differing=0
while IFS= read -r -d '' file; do
    files=$((files + 1))
    name=$(basename "$file")
    for run in together reversed alone; do cp "$file" "$work/$run/$name"; done
    "$cli" -t "$targets" "$work/together/$name" 2>/dev/null
    "$cli" -t "$reversed" "$work/reversed/$name" 2>/dev/null
    for target in "${list[@]}"; do "$cli" -t "$target" "$work/alone/$name" 2>/dev/null; done
    any=0
    for target in "${list[@]}"; do
        out="${name}_Kolvex.$target"
        if [ -e "$work/alone/$out" ] || [ -e "$work/together/$out" ] || [ -e "$work/reversed/$out" ]; then
            any=1
            outputs=$((outputs + 1))
            if cmp -s "$work/alone/$out" "$work/together/$out" && cmp -s "$work/alone/$out" "$work/reversed/$out"; then
                identical=$((identical + 1))
            else
                differing=$((differing + 1))
                echo "differs: ${file#"$corpus"/} -> $target"
            fi
        fi
    done
    converting=$((converting + any))
    rm -f "$work"/together/* "$work"/reversed/* "$work"/alone/*
done < <(find "$corpus" -type f ! -name '*.ref.png' ! -name '*.alt-*' ! -name '*.peer-*' \
             ! -path '*/tools/*' ! -name index.tsv ! -name README.md -print0 | sort -z)

echo "files: $files, converting: $converting, outputs compared: $outputs, identical: $identical, differing: $differing"
[ "$differing" -eq 0 ]
