#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a short fixed time.
# Every executable named fuzz_* that the fuzz build produces is run, with its corpus
# fuzz/corpus/<name without fuzz_> when there is one. Any sanitizer finding fails the run.
#   FUZZ_SECONDS  time per target (default 4); the whole run takes about
#                 targets x FUZZ_SECONDS / FUZZ_JOBS
#   FUZZ_JOBS     targets run at once (default 2)
#   FUZZ_SEED     libFuzzer's seed (default 1, so that a smoke run can be repeated exactly;
#                 set another for longer exploratory runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-4}
jobs=${FUZZ_JOBS:-2}
seed=${FUZZ_SEED:-1}
# -O1: a sixth less build time than -O2 for a smoke run that lasts seconds per target.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
  -DKV_DEBUG_INFO=${KV_DEBUG_INFO:-OFF} "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The build stops at the first finding already; these make sure a sanitizer report can
# never be printed and then passed over.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1}

mapfile -t targets < <(find "$build" -type f -name 'fuzz_*' -perm -u+x ! -path '*/CMakeFiles/*' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets found in $build" >&2
  exit 1
fi

run_one() {
  local t=$1 name work corpus
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  local dirs=("$work/new")
  mkdir -p "$work/new"
  [ -d "$corpus" ] && dirs+=("$corpus")
  local status=0
  "$t" "-max_total_time=$secs" "-seed=$seed" -rss_limit_mb=2048 -print_final_stats=0 "-artifact_prefix=$work/" \
    "${dirs[@]}" >"$work/log" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && grep -qE 'runtime error:|ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$work/log"; then
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name FAILED (status $status; log and crash input in $work)"
    tail -40 "$work/log"
    return 1
  fi
  echo "fuzz: $name ok"
  rm -rf "$work"
}

pids=()
failed=0
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
echo "fuzz: ${#targets[@]} targets run for ${secs}s each, $jobs at a time; $failed failed"
[ "$failed" -eq 0 ]
