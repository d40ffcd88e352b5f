#!/usr/bin/env bash
# Makes docs/screenshot.png: the converter window under Xvfb with a few files listed.
# Needs build-app/ (or the build tree given as $1) with the kolvex_screenshot target built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build-app}
demo=/tmp/kolvex-demo
rm -rf "$demo"
mkdir -p "$demo/图片/假期"
files=("图片/假期/海边.bmp" "图片/假期/日落.bmp" "图片/扫描件.bmp" "图片/假期/Beach-02.bmp" "图片/logo.bmp")
for name in "${files[@]}"; do
    convert -size 4x4 xc:gray "$demo/$name"
done
paths=()
for name in "${files[@]}" "图片/假期/海边.bmp"; do paths+=("$demo/$name"); done
KOLVEX_SCREENSHOT_DELAY_MS=${KOLVEX_SCREENSHOT_DELAY_MS:-8000} \
    xvfb-run -a -s "-screen 0 1024x768x24" "$build/app/kolvex_screenshot" "$root/docs/screenshot.png" "${paths[@]}"
