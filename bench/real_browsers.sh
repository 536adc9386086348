#!/usr/bin/env bash
# Runs Debian's Firefox ESR and Chromium, headless, recording from the microphone (a page that
# calls getUserMedia and keeps a MediaRecorder and an AudioContext on it) against private
# PulseAudio and PipeWire servers, the monitor running beside them, and prints the name the monitor
# wrote for each browser: started from a launcher (in the unit GNOME Shell makes for it, the
# entries Debian installs on XDG_DATA_DIRS; Chromium also moved into the scope it makes for itself
# on a systemd desktop), from a terminal (in a terminal tab's scope), and from both again with the
# browser's program upgraded in place while it ran, before the call. Beside each
# name: the process that records (the pid its client declares), its executable, the program its
# client declares, and whether it shares the monitor's user and mount namespaces; then, for each
# browser, its processes by kind and how many of them share those namespaces. Prints figures;
# asserts nothing. Kept out of CI: the browsers are not installed there.
#   bench/real_browsers.sh [PROGRAM, default build/audio-input-monitor] [RUNS of each, default 1]
#                          [WARM-UP: yes, default, or no]
# Runs as root: units are made by hand in the cgroup2 tree, and the upgrade is made on copies of
# the browsers' folders mounted over them in a mount namespace of the script's own, so that the
# installed packages are never touched. The servers, the monitor and the browsers run as one
# unprivileged user (AIM_BROWSER_USER, default nobody), as on a desktop, so that each browser's
# sandbox is its own. PipeWire 1.4.2 is used too where scripts/fetch_pipewire.sh unpacked it.
set -uo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.." || exit 1
here=$(pwd)
monitor=$(realpath "${1:-build/audio-input-monitor}")
runs=${2:-1}
# yes: the monitor names a recorder (parecord, a second) before each browser starts, as one that
# has run for a while has; no: the browser is the first recorder it names.
warmUp=${3:-yes}
user=${AIM_BROWSER_USER:-nobody}
fetchedPipeWire=${AIM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/audio-input-monitor}/pipewire-1.4.2
# Generous: a browser's first start on a busy machine takes seconds.
loadSeconds=60
recordSeconds=30
lineSeconds=15

if [ "$(id -u)" != 0 ]; then
  echo "bench/real_browsers.sh runs as root (units and mounts are made by hand)" >&2
  exit 1
fi
for program in firefox-esr chromium pulseaudio pipewire wireplumber pipewire-pulse dbus-daemon; do
  command -v "$program" >/dev/null || {
    echo "$program is not installed" >&2
    exit 1
  }
done
# The upgrade's copies are mounted in a mount namespace of the script's own: the monitor and the
# browsers share it, and nothing outside sees them.
if [ "${AIM_REAL_BROWSERS_NAMESPACE:-}" != "$$" ]; then
  exec unshare --mount --propagation private -- env AIM_REAL_BROWSERS_NAMESPACE=$$ \
    bash "$script" "$monitor" "$runs" "$warmUp"
fi

uid=$(id -u "$user")
gid=$(id -g "$user")
work=$(mktemp -d /tmp/aim-browsers-XXXXXX)
chmod 755 "$work"
runtime=$work/runtime
mkdir -m 700 "$runtime"
chown "$uid:$gid" "$runtime"
cgroupRoot=$(awk '$9 == "cgroup2" && $4 == "/" { print $5; exit }' /proc/self/mountinfo)
appSlice=$cgroupRoot/user.slice/user-$uid.slice/user@$uid.service/app.slice
terminalSlice=$appSlice/app-org.gnome.Terminal.slice
madeFolders=()
serverPids=()
units=()

# What the user's programs run with: a desktop session's variables, nothing of this shell's.
desktop=(PATH=/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8
  XDG_DATA_DIRS=/usr/local/share:/usr/share DBUS_SESSION_BUS_ADDRESS=unix:path="$runtime/bus")
asUser=(setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i "${desktop[@]}")

# Ends every process in a unit this script made, by pid, and removes the unit.
endUnit() {
  local unit=$1 pid
  [ -d "$unit" ] || return
  # A cgroup's files show no size: they are read.
  for signal in TERM TERM KILL; do
    [ -n "$(cat "$unit/cgroup.procs")" ] || break
    while read -r pid; do kill -s "$signal" "$pid" 2>/dev/null; done <"$unit/cgroup.procs"
    for ((i = 0; i < 50; i++)); do
      [ -n "$(cat "$unit/cgroup.procs")" ] || break
      sleep 0.1
    done
  done
  rmdir "$unit" 2>/dev/null
}

cleanup() {
  for unit in "${units[@]}"; do endUnit "$unit"; done
  for pid in "${serverPids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for ((i = ${#madeFolders[@]} - 1; i >= 0; i--)); do rmdir "${madeFolders[i]}" 2>/dev/null; done
  for folder in firefox-esr chromium; do umount "/usr/lib/$folder" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

makeFolder() {
  [ -d "$1" ] && return
  makeFolder "$(dirname "$1")"
  mkdir "$1" && madeFolders+=("$1")
}
makeFolder "$terminalSlice"

# A unit name's part as systemd escapes it: every character but [A-Za-z0-9:_.] as \xNN.
escapeUnitName() {
  local text=$1 escaped="" c
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c == [A-Za-z0-9:_.] ]]; then escaped+=$c; else escaped+=$(printf '\\x%02x' "'$c"); fi
  done
  printf '%s' "$escaped"
}

# The fetched PipeWire, copied where the user may run it (the cache lies in root's home).
if [ -f "$fetchedPipeWire/packages" ]; then
  cp -a "$fetchedPipeWire" "$work/pipewire-1.4.2"
  fetched=$work/pipewire-1.4.2
  fetchedLibrary=$(dirname "$(find "$fetched/usr/lib" -maxdepth 2 -name libpipewire-0.3.so.0 |
    head -1)")
  fetchedClient=(LD_LIBRARY_PATH="$fetchedLibrary" SPA_PLUGIN_DIR="$fetchedLibrary/spa-0.2"
    PIPEWIRE_MODULE_DIR="$fetchedLibrary/pipewire-0.3"
    PIPEWIRE_CONFIG_DIR="$fetched/usr/share/pipewire")
  fetchedDaemon=(PATH="$fetched/usr/bin:/usr/bin:/bin" "${fetchedClient[@]}"
    WIREPLUMBER_MODULE_DIR="$fetchedLibrary/wireplumber-0.5"
    WIREPLUMBER_DATA_DIR="$fetched/usr/share/wireplumber"
    WIREPLUMBER_CONFIG_DIR="$fetched/usr/share/wireplumber")
fi

# Copies of the browsers' folders, which the upgrade rows mount over the installed ones.
for folder in firefox-esr chromium; do cp -a "/usr/lib/$folder" "$work/$folder"; done

waitFor() { # seconds, then a command that succeeds when ready
  local tenths=$(($1 * 10))
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

startDaemon() {
  "${asUser[@]}" "$@" >>"$runtime/servers.log" 2>&1 &
  serverPids+=($!)
}

startServer() { # pulseaudio | system | fetched
  rm -rf "${runtime:?}"/{pulse,pipewire-0,pipewire-0.lock,pipewire-0-manager,pipewire-0-manager.lock}
  startDaemon dbus-daemon --session --nofork --address="unix:path=$runtime/bus"
  waitFor 10 test -S "$runtime/bus" || return 1
  if [ "$1" = pulseaudio ]; then
    startDaemon pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
      -L module-native-protocol-unix -L "module-null-sink sink_name=spk" \
      -L "module-null-source source_name=mic"
  else
    local build=()
    [ "$1" = fetched ] && build=("${fetchedDaemon[@]}")
    startDaemon "${build[@]}" pipewire
    waitFor 20 "${asUser[@]}" pw-cli info 0 >/dev/null 2>&1 || return 1
    startDaemon "${build[@]}" wireplumber
    startDaemon "${build[@]}" pipewire-pulse
  fi
  waitFor 20 "${asUser[@]}" pactl info >/dev/null 2>&1 || return 1
  if [ "$1" != pulseaudio ]; then
    "${asUser[@]}" pactl load-module module-null-sink media.class=Audio/Source/Virtual \
      sink_name=mic >/dev/null
    "${asUser[@]}" pactl load-module module-null-sink sink_name=spk >/dev/null
  fi
  isMicDefault() {
    "${asUser[@]}" pactl set-default-source mic 2>/dev/null
    [ "$("${asUser[@]}" pactl get-default-source 2>/dev/null)" = mic ]
  }
  waitFor 20 isMicDefault
}

stopServer() {
  for pid in "${serverPids[@]}"; do kill "$pid" 2>/dev/null; done
  wait "${serverPids[@]}" 2>/dev/null
  serverPids=()
}

# The kind of a browser's process, from its command line (which Chromium's children rewrite into
# one string) and its program.
readKind() {
  local words
  words=" $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)"
  if [[ $words =~ \ --utility-sub-type=([^ ]*) ]]; then
    echo "utility ${BASH_REMATCH[1]}"
  elif [[ $words =~ \ --type=([^ ]*) ]]; then
    echo "${BASH_REMATCH[1]}"
  elif [[ $words =~ \ -contentproc\ .*\ ([a-z]+)\ *$ ]]; then
    echo "content ${BASH_REMATCH[1]}"
  else
    local program
    program=$(basename "$(readlink "/proc/$1/exe")" " (deleted)")
    [[ $program == chromium || $program == firefox-esr ]] && echo browser || echo "$program"
  fi
}

isShared() { # pid, namespace
  local own
  own=$(readlink "/proc/$1/ns/$2")
  [ -n "$own" ] && [ "$own" = "$(readlink "/proc/$monitorPid/ns/$2")" ] && echo yes || echo no
}

# The browser's processes by kind: how many, and how many share each namespace with the monitor.
takeCensus() { # unit
  local pid
  while read -r pid; do
    printf '%s\t%s\t%s\n' "$(readKind "$pid")" "$(isShared "$pid" user)" \
      "$(isShared "$pid" mnt)"
  done <"$1/cgroup.procs" | sort | awk -F'\t' '
    { count[$1]++; if ($2 == "yes") user[$1]++; if ($3 == "yes") mnt[$1]++ }
    END { for (k in count) printf "%s\t%d\t%d\t%d\n", k, count[k], user[k], mnt[k] }' | sort
}

# One run: the monitor started, the browser started the way given, the call made; prints a row.
runBrowser() { # server label, monitor label, monitor's extra environment (one word), browser, way
  local serverLabel=$1 monitorLabel=$2 browser=$4 way=$5
  local -a monitorExtra
  read -r -a monitorExtra <<<"$3"
  local run=$work/run-$((++runNumber))
  mkdir -p "$run"
  local page=$runtime/page-$runNumber profile=$runtime/profile-$runNumber
  mkdir -m 700 "$page" "$profile"
  chown "$uid:$gid" "$page" "$profile"

  local folder program terminalCommand id
  local upgraded=no
  [[ $way == *upgraded* ]] && upgraded=yes
  if [ "$browser" = firefox-esr ]; then
    folder=firefox-esr id=firefox-esr
    # Debian's entry: Exec=/usr/lib/firefox-esr/firefox-esr %u; in a terminal, firefox-esr.
    program=/usr/lib/firefox-esr/firefox-esr terminalCommand=firefox-esr
    cat >"$profile/user.js" <<'EOF'
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("media.autoplay.default", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("app.update.auto", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("extensions.update.enabled", false);
EOF
    chown "$uid:$gid" "$profile/user.js"
  else
    folder=chromium id=chromium
    # Debian's entry: Exec=/usr/bin/chromium %U, a wrapper script that execs the browser.
    program=/usr/bin/chromium terminalCommand=chromium
  fi

  "${asUser[@]}" /usr/bin/python3 "$here/bench/browser_page.py" "$page" 2>>"$run/page.log" &
  local pagePid=$!
  waitFor 10 test -s "$page/port"
  local url arguments
  url=http://127.0.0.1:$(cat "$page/port")/
  if [ "$browser" = firefox-esr ]; then
    arguments=(--headless --no-remote --profile "$profile" "$url")
  else
    arguments=(--headless=new --use-fake-ui-for-media-stream
      --autoplay-policy=no-user-gesture-required --disable-gpu --disable-quic --no-first-run
      --disable-background-networking --disable-component-update --disable-sync
      --user-data-dir="$profile")
    [ "$uid" = 0 ] && arguments+=(--no-sandbox)
    arguments+=("$url")
  fi

  [ "$upgraded" = yes ] && mount --bind "$work/$folder" "/usr/lib/$folder"

  # The monitor, its lines read as they come.
  local lines=$run/monitor.lines
  monitorPid=""
  exec {feed}> >(exec sh -c 'echo $$ >"$0"; exec "$@"' "$run/monitor.pid" "${asUser[@]}" \
    "${monitorExtra[@]}" "$monitor" 2>/dev/null >"$lines")
  waitFor 10 test -s "$lines"
  monitorPid=$(cat "$run/monitor.pid")
  local note=""
  if [ "$warmUp" = yes ]; then
    # A monitor that has run for a while: it named a recorder before, and so read the entries
    # before the browser started and before its upgrade.
    "${asUser[@]}" timeout -s INT 1 parecord /dev/null >/dev/null 2>&1
    hasWarmedUp() { [ "$(grep -c . "$lines")" -ge 3 ]; }
    waitFor 10 hasWarmedUp || note="the warm-up recorder was not seen"
  fi

  local unit browserPid ownScope=""
  if [[ $way == launcher* ]]; then
    # As GNOME Shell starts an entry: its Exec program in app-gnome-<ID>-<pid>.scope.
    # Started from a subshell, whose end leaves it to no one here: a browser that aborts as it is
    # ended (Chromium may) is no job of this script's to report.
    (sh -c 'unit="$0-$$.scope"; mkdir "$unit" && echo $$ >"$unit/cgroup.procs" && exec "$@"' \
      "$appSlice/app-gnome-$(escapeUnitName "$id")" "${asUser[@]}" "$program" "${arguments[@]}" \
      >"$run/browser.log" 2>&1 &
      echo $! >"$run/browser.pid")
    browserPid=$(cat "$run/browser.pid")
    unit="$appSlice/app-gnome-$(escapeUnitName "$id")-$browserPid.scope"
    if [[ $way == *"own scope"* ]]; then
      # As Chromium moves its browser process, once the wrapper has become it, into a scope of
      # its own through systemd (absent here), which its later children inherit.
      isBrowser() { [ "$(readlink "/proc/$browserPid/exe")" = /usr/lib/chromium/chromium ]; }
      waitFor 10 isBrowser
      ownScope=$appSlice/app-org.chromium.Chromium-$browserPid.scope
      mkdir "$ownScope" && echo "$browserPid" >"$ownScope/cgroup.procs"
      units+=("$ownScope")
    fi
  else
    # As a terminal tab's shell runs a command: the shell in vte-spawn-<uuid>.scope, the browser
    # its child.
    unit=$terminalSlice/vte-spawn-$(cat /proc/sys/kernel/random/uuid).scope
    (sh -c 'mkdir "$0" && echo $$ >"$0/cgroup.procs" && exec "$@"' "$unit" "${asUser[@]}" \
      sh -c '"$@" & echo $! >"$0"; wait' "$page/browser.pid" "$terminalCommand" \
      "${arguments[@]}" >"$run/browser.log" 2>&1 &)
    waitFor 10 test -s "$page/browser.pid"
    browserPid=$(cat "$page/browser.pid")
  fi
  units+=("$unit")

  local name="-" pid="-" kind="-" executable="-" declared="-" userShared="-" mntShared="-"
  local recorderUnit="-"
  if waitFor "$loadSeconds" grep -q '^loaded' "$page/reports" 2>/dev/null; then
    if [ "$upgraded" = yes ]; then
      # As dpkg upgrades a file: the new one written beside it and renamed over it.
      local file=/usr/lib/$folder/$folder
      cp -p "$file" "$file.new" && mv -f "$file.new" "$file"
      [[ $(readlink "/proc/$browserPid/exe") == *" (deleted)" ]] || note="the upgrade did not show"
    fi
    # Only the lines after the call count.
    local earlier
    earlier=$(grep -c . "$lines")
    touch "$page/go"
    if waitFor "$recordSeconds" grep -q '^\(recording\|failed\)' "$page/reports"; then
      readCallLines() { tail -n +$((earlier + 1)) "$lines" | grep -v '^{"inputs":\[\]}$'; }
      hasName() { [ -n "$(readCallLines)" ]; }
      if grep -q '^recording' "$page/reports" && waitFor "$lineSeconds" hasName; then
        name=$(readCallLines | sed 's/^{"inputs":\[\(.*\)\]}$/\1/; s/"//g' | sort -u |
          paste -sd' ')
      else
        note="${note:+$note; }$(grep -m1 '^failed' "$page/reports" || echo "no line")"
      fi
      local outputs
      outputs=$("${asUser[@]}" pactl list source-outputs 2>/dev/null)
      pid=$(sed -n 's/^\t*application.process.id = "\(.*\)"$/\1/p' <<<"$outputs" | head -1)
      declared=$(sed -n 's/^\t*application.process.binary = "\(.*\)"$/\1/p' <<<"$outputs" |
        head -1)
      if [ -n "$pid" ] && [ -e "/proc/$pid" ]; then
        kind=$(readKind "$pid")
        executable=$(readlink "/proc/$pid/exe")
        userShared=$(isShared "$pid" user)
        mntShared=$(isShared "$pid" mnt)
        recorderUnit=$(sed -n 's|^0::.*/||p' "/proc/$pid/cgroup")
      fi
      if [ "$serverLabel" = "PulseAudio $pulseVersion" ] && [ -z "${census[$browser]:-}" ] &&
        [ "$upgraded" = no ]; then
        census[$browser]=$(takeCensus "$unit")
      fi
    else
      note="${note:+$note; }no call"
    fi
  else
    note="${note:+$note; }the page did not load"
  fi

  endUnit "$unit"
  [ -n "$ownScope" ] && endUnit "$ownScope"
  kill "$pagePid" 2>/dev/null
  wait "$pagePid" 2>/dev/null
  exec {feed}>&-
  [ "$upgraded" = yes ] && umount "/usr/lib/$folder"
  rm -rf "$page" "$profile"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |%s\n' "$serverLabel" \
    "$monitorLabel" "$browser" "$way" "$name" "${pid:--}" "$kind" "$executable" \
    "${declared:--}" "$userShared" "$mntShared" "$recorderUnit" "${note:+ $note}"
}

pulseVersion=$(pulseaudio --version | awk '{ print $2 }')
systemPipeWire=$(pipewire --version | sed -n 's/.*libpipewire \([0-9.]*\).*/\1/p' | head -1)
declare -A census
runNumber=0
echo "monitor: $monitor; $(firefox-esr --version 2>/dev/null); $(chromium --version 2>/dev/null)"
echo "browsers, servers and monitor run as $user (uid $uid); $runs run(s) of each;" \
  "a recorder named before each browser: $warmUp"
echo
echo "| server | monitor served | browser | started | name written | recording pid | process |" \
  "executable | declared binary | user ns = monitor's | mnt ns = monitor's | its unit |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
setups=(pulseaudio system)
[ -n "${fetched:-}" ] && setups+=(fetched)
for setup in "${setups[@]}"; do
  case $setup in
    pulseaudio) serverLabel="PulseAudio $pulseVersion" paths=("libpulse|") ;;
    system)
      serverLabel="PipeWire $systemPipeWire"
      paths=("pulse server|PIPEWIRE_REMOTE=/nonexistent/pipewire-0" "natively|")
      ;;
    fetched)
      serverLabel="PipeWire 1.4.2"
      paths=("pulse server|PIPEWIRE_REMOTE=/nonexistent/pipewire-0"
        "natively, library 1.4.2|${fetchedClient[*]}")
      ;;
  esac
  if ! startServer "$setup"; then
    echo "| $serverLabel | the server did not start (log: $runtime/servers.log) |"
    stopServer
    continue
  fi
  for path in "${paths[@]}"; do
    for browser in firefox-esr chromium; do
      ways=(launcher terminal "launcher, upgraded" "terminal, upgraded")
      [ "$browser" = chromium ] && ways=(launcher "launcher, own scope" "${ways[@]:1}")
      for way in "${ways[@]}"; do
        for ((r = 0; r < runs; r++)); do
          runBrowser "$serverLabel" "${path%%|*}" "${path#*|}" "$browser" "$way"
        done
      done
    done
  done
  stopServer
done

echo
echo "Processes of each browser (from a launcher, on PulseAudio), by kind:"
echo
echo "| browser | process | processes | sharing the monitor's user ns | its mnt ns |"
echo "| --- | --- | --- | --- | --- |"
for browser in firefox-esr chromium; do
  while IFS=$'\t' read -r kind count user mnt; do
    [ -n "$kind" ] && printf '| %s | %s | %s | %s | %s |\n' "$browser" "$kind" "$count" "$user" "$mnt"
  done <<<"${census[$browser]:-}"
done
