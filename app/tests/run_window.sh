#!/usr/bin/env bash
# Starts the converter window the way a user does, through ./run on a real X server (Xvfb),
# several times: each start must map the "Kolvex" window, show a picture that is not blank,
# and end with status 0 when the window is closed with Escape.
# Usage: run_window.sh [STARTS]   (run under xvfb-run, or it starts one itself)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
starts=${1:-3}

if [ -z "${KOLVEX_UNDER_XVFB:-}" ]; then
    command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 1; }
    export KOLVEX_UNDER_XVFB=1
    exec xvfb-run -a -s "-screen 0 1280x800x24" "${BASH_SOURCE[0]}" "$starts"
fi

# What a user's desktop session has, not the test suite's offscreen platform; a settings
# folder of its own, so a developer's web/host setting is neither read nor written.
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

for start in $(seq 1 "$starts"); do
    "$root/run" >"$work/run.log" 2>&1 &
    pid=$!
    # Waits for the window while ./run is alive: a ./run that gives up fails at once.
    window=
    for _ in $(seq 1 600); do
        window=$(xdotool search --onlyvisible --name '^Kolvex$' 2>/dev/null || true)
        window=${window%%$'\n'*}
        [ -n "$window" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    if [ -z "$window" ]; then
        echo "start $start: no Kolvex window was mapped; ./run said:"
        cat "$work/run.log"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        exit 1
    fi
    # The window paints after it is mapped; give it a moment before the picture is taken.
    sleep 1
    import -window root "$work/shot.png"
    colours=$(/usr/bin/python3 -c 'import sys
from PIL import Image
print(len(Image.open(sys.argv[1]).convert("RGB").getcolors(1 << 24) or []))' "$work/shot.png")
    if [ "$colours" -lt 16 ]; then
        echo "start $start: the screenshot is blank ($colours colours)"
        exit 1
    fi
    # No window manager runs here: focus the window directly and press Escape as a user would.
    xdotool windowfocus --sync "$window"
    xdotool key Escape
    status=0
    timeout 30 tail --pid="$pid" -f /dev/null || { echo "start $start: the window did not close"; kill "$pid"; exit 1; }
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "start $start: ./run ended with status $status:"
        cat "$work/run.log"
        exit 1
    fi
    echo "start $start: window $window mapped, $colours colours on screen, closed with status 0"
    if [ -n "${KOLVEX_SHOT_DIR:-}" ]; then cp "$work/shot.png" "$KOLVEX_SHOT_DIR/start-$start.png"; fi
done
