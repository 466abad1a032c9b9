#!/usr/bin/env bash
# Start-up cost of the launcher window: the boot marks from the program's entry to the
# launcher's first presented frame, and the mean frame period of the dashboard over N frames
# (the loop waits up to 16 ms for events, so an idle frame costs at least that). Runs the
# built program under its own Xvfb server; prints figures, asserts nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
frames=${1:-120}
runs=${2:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for i in $(seq "$runs"); do
  SDL_AUDIODRIVER=dummy LNG_BOOT_TIMING=1 LNG_SMOKE_FRAMES="$frames" \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/kelvaroth" --memcard-dir "$dir" \
    >/dev/null 2>"$dir/err$i.txt" || true
  awk -v frames="$frames" '
    function total() { for (i = 1; i < NF; i++) if ($i == "total") return $(i + 1); return 0 }
    $NF == "host:main_enter" { t0 = total() }
    $NF == "rui:first_swap" { t1 = total() }
    $NF == "host:after_run_window" { t2 = total() }
    END { printf "run: main_enter -> first_swap %.1f ms; dashboard frame %.2f ms (mean of %d)\n",
                 t1 - t0, (t2 - t1) / (frames - 1), frames - 1 }' "$dir/err$i.txt"
done
