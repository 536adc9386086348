#!/usr/bin/env bash
# Installs what the project needs on Debian 12 or 13, and nothing when it is all there already.
# Every package name here exists on both releases.
#   scripts/setup.sh build   the compiler and libraries, to build and run the monitor and to
#                            make its Debian package
#   scripts/setup.sh test    also the test tools, the sound servers the tests start, debootstrap
#                            (for the Debian 13 check) and, where the system's PipeWire is older
#                            than Debian 13's, that PipeWire beside it (scripts/fetch_pipewire.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-build}
packages=(g++ cmake ninja-build pkg-config libutf8proc-dev libpulse-dev libpipewire-0.3-dev
  dpkg-dev)
if [ "$profile" = test ]; then
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang clang-format
    libclang-rt-dev nlohmann-json3-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse
    wireplumber dbus dbus-daemon procps python3 nodejs lintian pipewire-bin pipewire-jack
    libjack-jackd2-dev python3-pyaudio libasound2-plugins debootstrap strace libfuse3-dev fuse3)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  # With their recommended packages: that is how the servers were installed where the tests
  # were made to pass.
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ "$profile" = test ]; then
  scripts/fetch_pipewire.sh
fi
