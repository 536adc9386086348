#!/usr/bin/env bash
# Runs the README's two commands on Debian 13 (trixie), as a new user there would. A minimal
# Debian 13 system is made with debootstrap in a folder kept between runs (made afresh when it is
# missing or broken), from the archive that this machine's own apt sources name:
#   ${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}/debian13
# The commit checked out here is cloned into it, and inside it (in mount, process and cgroup
# namespaces of its own, so that no mount, no process and no cgroup outlives the check):
# - `scripts/run.sh` must write a whole report line as its first line and end with status 0 once
#   its input closes;
# - `scripts/test.sh release` runs the whole Release suite (against Debian 13's own PulseAudio 17
#   and PipeWire 1.4.2 with WirePlumber 0.5.8) and the package check, with the compiler, headers
#   and libraries of Debian 13;
# - the package built there must install with apt from Debian 13 alone; it is removed again.
# The system runs there as a Debian 13 machine runs it, not as a chroot: its folder is the root
# of each command's own mount namespace (in a chroot the kernel lets no process make a user
# namespace, which the Flatpak sandbox of the tests needs, and the mount table shows no mount at
# "/"), with /proc, /sys, /dev and a tmpfs /tmp mounted as a desktop has them, and a cgroup2
# hierarchy at /sys/fs/cgroup: the root of it is a cgroup made for the check in this machine's
# hierarchy, so the units the tests make are the check's alone and go with it. The tests run as
# root with the PATH of a user (as su leaves it, without /usr/sbin).
#   scripts/check_debian13.sh   (as root)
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
# Without a server the first line comes at once: the input stays open well past it.
inputOpenFor=2
# Bounds only a program that would not end: it ends at once when its input closes.
lifetimeBound=30
# The system's programs, whatever PATH the check started with (su keeps a user's, which has no
# /usr/sbin for debootstrap, chroot and pivot_root).
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH=$path
# The tests run as root with a user's PATH, as su leaves it: nothing they run may need /usr/sbin
# there.
userPath=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
# The check's cgroup, named in the hierarchy of the cgroup this script starts in.
cgroupName=aim-debian13-check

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
  # A mount of its own, which becomes the root of each command's mount namespace.
  mountInto "" --bind "$root"
  mountInto /proc -t proc -o nosuid,nodev,noexec proc
  mountInto /sys -t sysfs -o nosuid,nodev,noexec sysfs
  # This process's cgroup namespace has the check's cgroup for its root.
  mountInto /sys/fs/cgroup -t cgroup2 -o nosuid,nodev,noexec cgroup2
  mountInto /dev --bind /dev
  mountInto /dev/pts --bind /dev/pts
  mountInto /dev/shm -t tmpfs -o nosuid,nodev tmpfs
  # Debian 13 keeps /tmp in memory.
  mountInto /tmp -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Runs a command in a mount namespace of its own whose root is the system's folder: the old
  # root goes over the system's empty /mnt, then away.
  enterRoot=(unshare --mount --propagation private sh -c \
    'cd "$0" && pivot_root . mnt && umount -l /mnt && cd / && exec "$@"' "$root"
    env -i HOME=/root LANG=C.UTF-8)
  inRoot() { "${enterRoot[@]}" PATH="$path" TERM=dumb "$@"; }

  echo "== Debian 13: scripts/run.sh" >&2
  coproc monitor { exec timeout "$runBound" "${enterRoot[@]}" PATH="$path" \
    bash -c "cd $clone && scripts/run.sh"; }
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
  "${enterRoot[@]}" PATH="$userPath" TERM=dumb timeout "$runBound" \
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

# The check's cgroup, made afresh: one left by a check that was killed holds no process (they
# ended with its pid namespace), and goes first.
hierarchy=$(awk '/ - cgroup2 / && $4 == "/" { print $5; exit }' /proc/self/mountinfo)
[ -n "$hierarchy" ] || fail "no cgroup2 hierarchy is mounted here to give Debian 13 one"
checkCgroup=$hierarchy$(sed -n 's/^0:://p' /proc/self/cgroup)
checkCgroup=${checkCgroup%/}/$cgroupName
# Removes the check's cgroup, deepest first; the kernel lets a cgroup go a moment after its last
# process is reaped. Nothing but cgroups is there to remove.
removeCheckCgroup() {
  local attempt
  for ((attempt = 0; attempt < 100; attempt++)); do
    [ -d "$checkCgroup" ] || return 0
    find "$checkCgroup" -xdev -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
  done
  echo "check_debian13.sh: $checkCgroup could not be removed" >&2
  return 1
}
removeCheckCgroup || exit 1
mkdir "$checkCgroup" || fail "no cgroup can be made in $hierarchy here"
trap removeCheckCgroup EXIT
# The namespaces' first process moves into the cgroup before it makes them. Every process in
# them ends when unshare does: when the check is stopped, it is killed. Started in the
# background, so that the check can stop it at once; the interrupt that a background command
# ignores is given back to the processes inside, as a machine's have it.
sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$checkCgroup" \
  env --default-signal=INT,QUIT unshare --mount --pid --cgroup --fork --kill-child \
  --propagation private "$PWD/scripts/check_debian13.sh" --inside &
inside=$!
trap 'kill -KILL "$inside"; wait "$inside"; exit 1' INT TERM HUP
status=0
wait "$inside" || status=$?
trap - EXIT
removeCheckCgroup || status=1
exit "$status"
