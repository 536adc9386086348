#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each on its seed corpus for an equal share of a bounded time:
# scripts/fuzz.sh [seconds in all, default 60]. Prints each target's figures; when one fails, the
# end of its output, and libFuzzer leaves the input that failed here (crash-..., timeout-...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# Each target and its seeds.
targets=(report_fuzz:tests/fuzz/corpus desktop_entry_fuzz:tests/fuzz/corpus-desktop)
# At least a second each: libFuzzer reads a limit of 0 as none.
share=$((seconds / ${#targets[@]} > 0 ? seconds / ${#targets[@]} : 1))
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_FUZZ=ON \
  -DAIM_SANITIZE=address,undefined -DAIM_BUILD_TESTS=OFF -DAIM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]%%:*}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  name=${target%%:*}
  mkdir "$work/$name"
  cp "${target#*:}"/* "$work/$name"/
  echo "== $name: $share s"
  if ! build-fuzz/"$name" -max_total_time="$share" -max_len=4096 -print_final_stats=1 \
    "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    exit 1
  fi
  grep -E '^(Done|stat::)' "$work/$name.log"
done
