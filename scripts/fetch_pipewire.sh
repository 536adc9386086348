#!/usr/bin/env bash
# Fetches PipeWire 1.4.2 and WirePlumber 0.5.8, the versions of Debian 13, where the system's own
# PipeWire is older (Debian 12: 0.3.65), so that the tests run a private server of each version.
# apt fetches them from the release's backports suite through a private configuration (its own
# source list, package lists and cache), from the archive that the machine's own apt sources
# name: nothing is installed or upgraded on the system. They are unpacked into a folder kept
# between runs, outside the clone, so that a clean clone (CI's) finds them there:
#   ${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}/pipewire-1.4.2
# Where the system's PipeWire is 1.4 already (Debian 13), there is nothing to do.
#   scripts/fetch_pipewire.sh          fetches and unpacks what is missing
#   scripts/fetch_pipewire.sh --where  prints the folder the tests use and, on a line of its
#                                      own, its version; nothing where the system's own
#                                      PipeWire is the newer one
set -euo pipefail

pipeWireVersion=1.4.2
wirePlumberVersion=0.5.8
# What the daemons, the pulse server, the JACK library and the tools need beyond Debian 12's
# own packages. liblua5.4-0 (WirePlumber's scripts) comes from the release itself.
backports=(pipewire pipewire-bin libpipewire-0.3-0 libpipewire-0.3-common libpipewire-0.3-modules
  libspa-0.2-modules pipewire-pulse pipewire-jack libwireplumber-0.5-0 wireplumber)
fromRelease=(liblua5.4-0)

cacheDir=${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}
tree=$cacheDir/pipewire-$pipeWireVersion

fail() {
  echo "fetch_pipewire.sh: $*" >&2
  exit 1
}

systemVersion=$(pkg-config --modversion libpipewire-0.3) ||
  fail "no libpipewire-0.3 development files: run scripts/setup.sh build first"
isSystemNewEnough() { dpkg --compare-versions "$systemVersion" ge "${pipeWireVersion%.*}"; }

if [ "${1:-}" = --where ]; then
  isSystemNewEnough || printf '%s\n%s\n' "$tree" "$pipeWireVersion"
  exit 0
fi
isSystemNewEnough && exit 0

# The names of the packages the tree holds, written last: a tree without them is incomplete.
manifest=$tree/packages
wanted=$(printf '%s\n' "${backports[@]}" "${fromRelease[@]}" | LC_ALL=C sort)
[ -f "$manifest" ] && [ "$(cut -d ' ' -f 1 "$manifest")" = "$wanted" ] && exit 0

mkdir -p "$cacheDir"
# Two runs at once (CI and a developer) would unpack over each other.
exec {lock}>"$cacheDir/pipewire.lock"
flock "$lock"
[ -f "$manifest" ] && [ "$(cut -d ' ' -f 1 "$manifest")" = "$wanted" ] && exit 0

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The archive that serves this release, as the machine's own apt sources name it.
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
  awk -v suite="$codename" '$2 == suite { print $1; exit }')
[ -n "$archive" ] || fail "no apt source of this machine serves $codename"

state=$cacheDir/apt-$codename-backports
mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$archive" "$codename-backports" \
  "$keyring" "$archive" "$codename" >"$state/sources.list"
# The private configuration: only this source list, lists and cache of its own. Root's cache
# folder is closed to apt's download user, so apt downloads as root.
apt=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root)
echo "fetching PipeWire $pipeWireVersion and WirePlumber $wirePlumberVersion from" \
  "$codename-backports into $tree" >&2
apt-get "${apt[@]}" update -qq

staging=$(mktemp -d "$cacheDir/pipewire-staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
mkdir "$staging/debs" "$staging/root"
(cd "$staging/debs" && apt-get "${apt[@]}" download -qq "${backports[@]/%//$codename-backports}" \
  "${fromRelease[@]/%//$codename}")
for package in "${backports[@]}" "${fromRelease[@]}"; do
  debs=("$staging/debs/${package}_"*.deb)
  [ -f "${debs[0]}" ] || fail "apt fetched no $package"
  version=$(dpkg-deb -f "${debs[0]}" Version)
  case $package in
    *wireplumber*) expected=$wirePlumberVersion ;;
    liblua*) expected= ;;
    *) expected=$pipeWireVersion ;;
  esac
  # The point is Debian 13's versions: another one in the suite needs this script to change.
  [ -z "$expected" ] || [[ $version == "$expected"-* ]] ||
    fail "$codename-backports has $package $version, not $expected"
  dpkg-deb -x "${debs[0]}" "$staging/root"
  echo "$package $version" >>"$staging/root/packages.unsorted"
done
LC_ALL=C sort "$staging/root/packages.unsorted" >"$staging/root/packages.sorted"
rm "$staging/root/packages.unsorted"

# The daemon runs from the tree with its own library.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
linked=$(LD_LIBRARY_PATH="$staging/root/usr/lib/$multiarch" "$staging/root/usr/bin/pipewire" \
  --version | sed -n 's/^Linked with libpipewire //p')
[ "$linked" = "$pipeWireVersion" ] || fail "the unpacked pipewire runs with libpipewire $linked"

mv "$staging/root/packages.sorted" "$staging/root/packages"
rm -rf "$tree"
mv "$staging/root" "$tree"
echo "PipeWire $pipeWireVersion unpacked into $tree" >&2
