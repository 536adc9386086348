#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a bounded time: scripts/fuzz.sh [seconds, default 60].
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_FUZZ=ON \
  -DAIM_SANITIZE=address,undefined -DAIM_BUILD_TESTS=OFF -DAIM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target report_fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
build-fuzz/report_fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" \
  2>&1 | tail -n 12
