#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a short fixed time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
pids=()
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  args=("-max_total_time=$secs" "-rss_limit_mb=2048" "-print_final_stats=0")
  dirs=("$work")
  [ -d "$corpus" ] && dirs+=("$corpus")
  ( "$t" "${args[@]}" "${dirs[@]}" >"$work.log" 2>&1 && echo "fuzz: $name ok" ) || { echo "fuzz: $name FAILED"; tail -40 "$work.log"; exit 1; } &
  pids+=($!)
  # two at a time keeps a two-core machine responsive
  if [ ${#pids[@]} -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
echo "fuzz: ${#targets[@]} targets run for ${secs}s each"
