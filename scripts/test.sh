#!/usr/bin/env bash
# Everything CI does: install, configure, build, run the tests, then the fuzz smoke runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
# A fresh build folder has no record of test times, and the long tests would start wherever
# they are declared, some last, leaving the other cores idle at the end: start from the known
# times of the long ones (ctest keeps its own record from then on).
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  { cat "$root/tests/test_costs.txt"; echo ---; } >"$costs"
fi
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
bash "$root/scripts/fuzz.sh"
