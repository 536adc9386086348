#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a Release build and
# that build's Debian package, unpacked and run; then the unit tests under AddressSanitizer
# with UndefinedBehaviorSanitizer, and every test under ThreadSanitizer (the live and end-to-end
# ones run the TSan-built service and program against private servers); then a bounded fuzzing
# run; last, a format check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
# run_suite DIR LABELS [CMAKE OPTIONS...] [-- CTEST OPTIONS...]
run_suite() {
  local dir=$1 labels=$2
  shift 2
  local configure=() filters=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    configure+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift && filters=("$@")
  # Every option the suite relies on is set here: the directory may hold another script's
  # cache (scripts/run.sh builds the program alone in build/). Later options override these.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_BUILD_TESTS=ON \
    -DAIM_BUILD_BENCHMARKS=ON -DAIM_SANITIZE= "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A suite that finds no test has failed, whatever ctest's default.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -L "$labels" \
    "${filters[@]}")
}

# run_sanitized DIR LABELS [CMAKE OPTIONS...] [-- CTEST OPTIONS...]: a suite whose processes
# write their sanitizer reports to files in a folder of their own. The program under test points
# its stderr at /dev/null, so a report there would vanish: every process of the suite, the tests
# and the program alike, writes to the folder instead, and the suite fails when the folder holds
# any report, which is printed.
run_sanitized() {
  local reports=$PWD/$1-reports status=0
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan" \
    TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/tsan" \
    run_suite "$@" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "sanitizer report $report:"
      cat "$report"
    done
    status=1
  fi
  return "$status"
}

run_suite build 'unit|live|e2e'
# The Debian package of that build, unpacked and run as a user gets it.
scripts/check_package.sh build
run_sanitized build-asan unit -DAIM_SANITIZE=address,undefined -DAIM_BUILD_BENCHMARKS=OFF
# The suppressions cover libpulse's own lazily created mutexes (see the file); the program
# under test inherits them, and its log path.
# The flood test is left out here: it bounds resident size, which TSan's shadow memory inflates.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan_suppressions.txt" \
  run_sanitized build-tsan 'unit|live|e2e' -DAIM_SANITIZE=thread -DAIM_BUILD_BENCHMARKS=OFF \
  -- -E 'StaysFlatWhenFloodedWithInputWithoutNewlines'

scripts/fuzz.sh 60
scripts/format.sh --check
