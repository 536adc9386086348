#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench unless BUILD_DIR says otherwise), prints the
# machine they run on, and measures the monitor program against private PulseAudio and
# PipeWire servers. Arguments go to monitor_bench, e.g. `scripts/bench.sh latency --runs=50`;
# `--servers=pipewire,pipewire-1.4.2` measures the system's PipeWire beside the PipeWire 1.4.2
# that scripts/fetch_pipewire.sh unpacks where the system's is older.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAIM_BUILD_TESTS=ON \
  -DAIM_BUILD_BENCHMARKS=ON -DAIM_SANITIZE= >/dev/null
cmake --build "$dir" -j "$(nproc)" --target monitor_bench >/dev/null

echo "cores: $(nproc); CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "kernel: $(uname -r); $(pulseaudio --version | head -n 1); pipewire $(pipewire --version |
  sed -n 's/^Linked with libpipewire //p')"
fetched=$(scripts/fetch_pipewire.sh --where)
[ -z "$fetched" ] || echo "beside it: pipewire $(sed -n 2p <<<"$fetched") in $(head -n 1 <<<"$fetched")"
"$dir/bench/monitor_bench" "$@"
