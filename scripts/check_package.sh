#!/usr/bin/env bash
# Makes the Debian package in a configured build directory and checks it as a user gets it:
# unpacked into a temporary folder, the program there writes its first line and ends with
# status 0 at the end of its input, the manual page and the copyright file (machine-readable,
# the Expat licence) are in it, its shared-library dependencies were computed and the client
# libraries it loads are named, apt can install it here with this release's packages (a package
# is built for the release it is built on), and lintian finds no error.
#   scripts/check_package.sh [BUILD_DIR, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
# Long enough for the first line, which comes at once without a server.
firstLineTimeout=5
# Bounds only a program that would not end: it ends at once when its input closes.
lifetimeBound=30

# An older version's package would be taken for this one.
rm -f "$dir"/audio-input-monitor_*.deb
cmake --build "$dir" --target package >/dev/null
packages=("$dir"/audio-input-monitor_*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "expected one package in $dir, found: ${packages[*]}"; exit 1; }
package=${packages[0]}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$package" "$scratch/root"

fail() {
  echo "package check: $*"
  exit 1
}
program=$scratch/root/usr/bin/audio-input-monitor
[ -x "$program" ] || fail "no program in /usr/bin"
manual=$scratch/root/usr/share/man/man1/audio-input-monitor.1.gz
[ -f "$manual" ] || fail "no manual page audio-input-monitor(1)"
zcat "$manual" | grep -q '^\.SH NAME' || fail "the manual page has no NAME section"
copyright=$scratch/root/usr/share/doc/audio-input-monitor/copyright
[ -s "$copyright" ] || fail "no copyright file"
grep -q '^Format: .*copyright-format/1.0/' "$copyright" || fail "the copyright file is not DEP-5"
grep -q '^License: Expat$' "$copyright" || fail "the copyright file does not say Expat"
depends=$(dpkg-deb -f "$package" Depends)
[[ $depends == *"libc6 ("* ]] || fail "Depends lacks a computed libc6: $depends"
for library in libpipewire-0.3-0 libpulse0; do
  [[ $depends == *$library* ]] || fail "Depends lacks $library, which it loads: $depends"
done

# The unpacked program, with no sound server to find (an empty runtime directory of its own):
# it must report the empty list, then end with status 0 when its input closes.
mkdir "$scratch/run"
coproc monitor {
  exec timeout "$lifetimeBound" env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PIPEWIRE_REMOTE \
    -u PIPEWIRE_RUNTIME_DIR \
    XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/run" "$program" 2>"$scratch/stderr"
}
monitorPid=$monitor_PID
read -r -t "$firstLineTimeout" line <&"${monitor[0]}" || line="(none in ${firstLineTimeout} s)"
eval "exec ${monitor[1]}>&-"
status=0
wait "$monitorPid" || status=$?
[ "$line" = '{"inputs":[]}' ] || fail "first line: $line"
[ "$status" -eq 0 ] || fail "exit status $status at the end of its input"
[ ! -s "$scratch/stderr" ] || fail "wrote to stderr: $(cat "$scratch/stderr")"

# Every dependency resolves on this release (simulated: nothing is installed).
apt-get install --simulate -qq "$(realpath "$package")" >/dev/null ||
  fail "apt cannot install it with this release's packages (Depends: $depends)"

# lintian says it runs as root here; only its findings matter.
lintian --fail-on error "$package" 2> >(grep -v 'running with root privileges' >&2)
echo "package: $(basename "$package") checked (Depends: $depends)"
