#!/usr/bin/env bash
# Installs what is missing, builds the monitor (Release) and starts it against the user's
# sound server. Its lines appear here; Ctrl-D (end of input) ends it.
# Only the monitor's lines go to stdout: a parent may start the monitor through this script.
set -euo pipefail
cd "$(dirname "$0")/.."
exec {lines}>&1 1>&2
scripts/setup.sh build
# A compiler newer than the ones the code was checked with may warn: that must not stop a user.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_BUILD_TESTS=OFF \
  -DAIM_BUILD_BENCHMARKS=OFF -DAIM_SANITIZE= -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF >/dev/null
cmake --build build --target audio-input-monitor
exec build/audio-input-monitor 1>&"$lines" {lines}>&-
