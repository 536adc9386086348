#!/usr/bin/env bash
# Runs the README's two commands on Debian 13 (trixie), as a new user there would. A minimal
# Debian 13 system is made with debootstrap in a folder kept between runs (made afresh when it is
# missing or broken), from the archive that this machine's own apt sources name:
#   ${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}/debian13
# The commit checked out here is cloned into it, and inside it (a chroot, in mount and process
# namespaces of its own, so that no mount and no process outlives the check):
# - `scripts/run.sh` must write a whole report line as its first line and end with status 0 once
#   its input closes;
# - `scripts/test.sh release` runs the Release suite (against Debian 13's own PipeWire) and the
#   package check. What differs from a run here is the compiler, the headers and libraries the
#   program is built with, and PulseAudio 17 with its libpulse: every unit and live case runs, and
#   the end-to-end cases on PulseAudio and without a server. The end-to-end cases on PipeWire are
#   left out: they run the same PipeWire 1.4.2 and WirePlumber 0.5.8 here already, with the
#   program loading Debian 13's libpipewire, and the live cases run its build's PipeWire backend
#   there;
# - the package built there must install with apt from Debian 13 alone; it is removed again.
#   scripts/check_debian13.sh
set -euo pipefail
cd "$(dirname "$0")/.."

suite=trixie
cacheDir=${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}
root=$cacheDir/debian13
# Written once the system is made: a folder without it is broken and made afresh.
madeStamp=$cacheDir/debian13.made
clone=/root/audio-input-monitor
# Installing, building and the first line of the monitor, on 2 cores, take a few minutes; this
# only bounds a run that would hang.
runBound=1800
# The monitor's first line comes within its start-up wait (0.5 s): its input stays open longer.
inputOpenFor=2
# Bounds only a program that would not end: it ends at once when its input closes.
lifetimeBound=30
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The end-to-end cases named after a PipeWire version (and only those: the live cases' names
# carry one too).
e2eOnPipeWire='^Servers/[A-Za-z]+[.][A-Za-z]+/PipeWire(Native)?_[0-9_]+ '

fail() {
  echo "check_debian13.sh: $*" >&2
  exit 1
}

# Inside the namespaces: mounts what a running system has, runs the commands in the chroot, and
# unmounts again on every way out.
if [ "${1:-}" = --inside ]; then
  mounted=()
  unmountAll() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done
  }
  trap unmountAll EXIT
  mountInto() {
    local target=$root$1
    shift
    mount "$@" "$target"
    mounted+=("$target")
  }
  mountInto /proc -t proc proc
  mountInto /sys -t sysfs sysfs
  mountInto /dev --bind /dev
  mountInto /dev/pts --bind /dev/pts
  mountInto /dev/shm -t tmpfs tmpfs
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  inRoot() {
    env -i HOME=/root PATH="$path" LANG=C.UTF-8 TERM=dumb chroot "$root" "$@"
  }

  echo "== Debian 13: scripts/run.sh" >&2
  coproc monitor { exec timeout "$runBound" env -i HOME=/root PATH="$path" LANG=C.UTF-8 \
    chroot "$root" bash -c "cd $clone && scripts/run.sh"; }
  monitorPid=$monitor_PID
  # The build comes first: the line may take as long as the run's bound.
  read -r -t "$runBound" line <&"${monitor[0]}" || line="(none)"
  eval "exec ${monitor[1]}>&-"
  status=0
  wait "$monitorPid" || status=$?
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert list(r) == ["inputs"]' \
    "$line" 2>/dev/null || fail "scripts/run.sh wrote $line as its first line"
  [ "$status" -eq 0 ] || fail "scripts/run.sh ended with status $status at the end of its input"
  echo "scripts/run.sh on Debian 13: first line $line, status 0 at the end of its input" >&2

  echo "== Debian 13: scripts/test.sh release" >&2
  inRoot timeout "$runBound" env AIM_TEST_EXCLUDE="$e2eOnPipeWire" \
    bash -c "cd $clone && scripts/test.sh release"

  echo "== Debian 13: the package installs with Debian 13's dependencies" >&2
  packages=("$root$clone"/build/audio-input-monitor_*.deb)
  [ ${#packages[@]} -eq 1 ] || fail "expected one package, found: ${packages[*]}"
  package=$clone/build/$(basename "${packages[0]}")
  inRoot env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
  inRoot dpkg-query -W -f='${Status} ${Version}\n' audio-input-monitor
  # With no server to find, the empty list at once; its input ends a moment later.
  first=$(inRoot timeout "$lifetimeBound" bash -c "set -o pipefail; sleep $inputOpenFor |
    XDG_RUNTIME_DIR=/nonexistent audio-input-monitor | head -n 1") || first="(status $?)"
  [ "$first" = '{"inputs":[]}' ] || fail "the installed program wrote $first as its first line"
  inRoot env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq audio-input-monitor >/dev/null
  echo "Debian 13: $(basename "$package") installed, ran and was removed" >&2
  exit 0
fi

mkdir -p "$cacheDir"
# Two checks at once would build in one system.
exec {lock}>"$cacheDir/debian13.lock"
flock "$lock"

# Nothing is mounted there from outside the namespaces; a mount found there all the same must
# not be removed through.
isMountedUnder() { awk -v root="$root" '$2 == root || index($2, root "/") == 1 { found = 1 }
  END { exit !found }' /proc/mounts; }
isUsable() {
  [ -f "$madeStamp" ] && [ -x "$root/usr/bin/apt-get" ] &&
    grep -q "^VERSION_CODENAME=$suite\$" "$root/etc/os-release" 2>/dev/null &&
    chroot "$root" /bin/true
}
if ! isUsable; then
  isMountedUnder && fail "something is mounted under $root: unmount it first"
  rm -rf --one-file-system "$root" "$madeStamp"
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  # The archive that serves this machine's release serves Debian 13 too.
  archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
    awk -v suite="$codename" '$2 == suite { print $1; exit }')
  [ -n "$archive" ] || fail "no apt source of this machine serves $codename"
  echo "making a minimal Debian 13 system in $root" >&2
  debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$suite" "$root" "$archive" >"$cacheDir/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $cacheDir/debootstrap.log"
  touch "$madeStamp"
fi

# The commit under test, as a fresh clone.
commit=$(git rev-parse HEAD)
rm -rf --one-file-system "$root$clone"
git clone -q --no-checkout "$PWD" "$root$clone"
git -C "$root$clone" checkout -q --detach "$commit"
echo "Debian 13 in $root: commit $(git rev-parse --short HEAD)" >&2

unshare --mount --pid --fork --propagation private "$0" --inside
