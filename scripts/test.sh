#!/usr/bin/env bash
# Everything CI does: install, configure, build, run the tests, then the fuzz smoke runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
bash "$root/scripts/fuzz.sh"
