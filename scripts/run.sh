#!/usr/bin/env bash
# Installs what is missing, builds the monitor (Release) and starts it against the user's
# sound server. Its lines appear here; Ctrl-D (end of input) ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_BUILD_TESTS=OFF \
  -DAIM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build --target audio-input-monitor
exec build/audio-input-monitor
