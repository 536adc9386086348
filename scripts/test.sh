#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on a Release build and
# that build's Debian package, unpacked and run; then the same two in a minimal Debian 13 made
# for the purpose, with the README's run command (scripts/check_debian13.sh); then the unit
# tests under AddressSanitizer with UndefinedBehaviorSanitizer, and every test under
# ThreadSanitizer (the live and end-to-end ones run the TSan-built service and program against
# private servers); then a bounded fuzzing run; last, a format check. Each stage says how long
# it took.
#   scripts/test.sh           everything
#   scripts/test.sh release   only the Release suite and the package check (what the Debian 13
#                             check runs inside Debian 13)
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
[[ $scope == all || $scope == release ]] || { echo "usage: scripts/test.sh [release]" >&2; exit 2; }

stageTimes=()
# stage NAME COMMAND...: runs a stage and notes how long it took.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== stage $name" >&2
  "$@"
  stageTimes+=("$(printf '%-10s %4d s' "$name" $((SECONDS - start)))")
  echo "=== stage $name: $((SECONDS - start)) s" >&2
}
printStageTimes() {
  echo "=== stage times:" >&2
  printf '    %s\n' "${stageTimes[@]}" >&2
}
trap printStageTimes EXIT

stage setup scripts/setup.sh test

jobs=$(nproc)
# run_suite [--tests-only] DIR LABELS [CMAKE OPTIONS...] [-- CTEST OPTIONS...]
# --tests-only builds the labels' tests and what they run, not the whole project.
run_suite() {
  local targets=()
  if [ "$1" = --tests-only ]; then
    shift
    local label
    for label in ${2//|/ }; do targets+=(--target "aim_${label}_tests"); done
  fi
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
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  # A suite that finds no test has failed, whatever ctest's default.
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -L "$labels" \
    "${filters[@]}")
}

# run_sanitized DIR LABELS [CMAKE OPTIONS...] [-- CTEST OPTIONS...]: a suite, its tests alone
# built, whose processes write their sanitizer reports to files in a folder of their own. The
# program under test points its stderr at /dev/null, so a report there would vanish: every
# process of the suite, the tests and the program alike, writes to the folder instead, and the
# suite fails when the folder holds any report, which is printed.
run_sanitized() {
  local reports=$PWD/$1-reports status=0
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="log_path=$reports/asan" UBSAN_OPTIONS="log_path=$reports/ubsan" \
    TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/tsan" \
    run_suite --tests-only "$@" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "sanitizer report $report:"
      cat "$report"
    done
    status=1
  fi
  return "$status"
}

# A warning fails it: the code compiles clean with Debian 12's GCC 12 here and Debian 13's
# GCC 14 in the Debian 13 check.
stage release run_suite build 'unit|live|e2e' -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The Debian package of that build, unpacked and run as a user gets it.
stage package scripts/check_package.sh build
[ "$scope" = release ] && exit 0
stage debian13 scripts/check_debian13.sh
stage asan run_sanitized build-asan unit -DAIM_SANITIZE=address,undefined \
  -DAIM_BUILD_BENCHMARKS=OFF
# The suppressions cover libpulse's own lazily created mutexes (see the file); the program
# under test inherits them, and its log path.
# The tests that bound the program's memory are left out here: TSan's shadow memory inflates it.
# So are the cases of a newer PipeWire server with the system's library (`_Library_`): the
# program's threads meet the same library as on the system's own server.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan_suppressions.txt"
stage tsan run_sanitized build-tsan 'unit|live|e2e' -DAIM_SANITIZE=thread \
  -DAIM_BUILD_BENCHMARKS=OFF \
  -- -E 'StaysFlatWhenFloodedWithInputWithoutNewlines|NamesNoApplicationByAnIdentifierTooLong|_Library_'
unset TSAN_OPTIONS

stage fuzz scripts/fuzz.sh 60
stage format scripts/format.sh --check
