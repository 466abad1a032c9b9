#!/usr/bin/env bash
# Builds everything and runs the main job: the demo title on the open BIOS, headless.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
exec "$build/bin/kelvaroth" --headless "$@"
