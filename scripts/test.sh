#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a Release build,
# then the unit tests under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then a bounded fuzzing run; last, a format check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
run_suite() {
  local dir=$1 labels=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L "$labels")
}

run_suite build 'unit|live|e2e'
run_suite build-asan unit -DAIM_SANITIZE=address,undefined -DAIM_BUILD_BENCHMARKS=OFF
run_suite build-tsan unit -DAIM_SANITIZE=thread -DAIM_BUILD_BENCHMARKS=OFF

scripts/fuzz.sh 60
scripts/format.sh --check
