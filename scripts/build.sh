#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides): the targets named as arguments,
# or everything (program, tools, tests, benchmarks) without arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
# Without debug information unless asked (KV_DEBUG_INFO=ON): it is a third of the build's time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DKV_DEBUG_INFO=${KV_DEBUG_INFO:-OFF} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
