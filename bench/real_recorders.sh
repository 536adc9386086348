#!/usr/bin/env bash
# Runs the recording programs people use against private PulseAudio and PipeWire servers, with
# the monitor running, and prints how many lines the monitor wrote for each recording (two are
# right: a start and a stop) and how long after the program ended its stop line came (negative:
# before, as a program that stops its stream before it exits is seen to). Programs
# that are not installed are skipped. Prints figures; asserts nothing.
#   bench/real_recorders.sh [PROGRAM, default build/audio-input-monitor] [RECORDINGS, default 3]
#                           [BUSY LOOPS beside them, default 0]
# ALSA programs record from ALSA's default device, made the pulse plugin here.
set -uo pipefail
cd "$(dirname "$0")/.."
monitor=$(realpath "${1:-build/audio-input-monitor}")
recordings=${2:-3}
busyLoops=${3:-0}
# Long enough for every program to start and be seen recording.
recordSeconds=1
# Longer than the monitor's relink grace and a refresh burst's first looks.
settleSeconds=1.5

runtime=""
pids=()
busyPids=()
cleanup() {
  for pid in "${pids[@]}" "${busyPids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  [ -n "$runtime" ] && rm -rf "$runtime"
}
trap cleanup EXIT

startServer() {
  runtime=$(mktemp -d /tmp/aim-recorders-XXXXXX)
  export XDG_RUNTIME_DIR=$runtime HOME=$runtime PULSE_SERVER=unix:$runtime/pulse/native
  export PIPEWIRE_REMOTE=$runtime/pipewire-0 DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
  printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$runtime/.asoundrc"
  if [ "$1" = pulseaudio ]; then
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
      -L module-native-protocol-unix -L "module-null-sink sink_name=spk" \
      -L "module-null-source source_name=mic" >"$runtime/server.log" 2>&1 &
    pids+=($!)
  else
    dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 &
    pids+=($!)
    sleep 0.2
    pipewire >"$runtime/server.log" 2>&1 &
    pids+=($!)
    until pw-cli info 0 >/dev/null 2>&1; do sleep 0.1; done
    wireplumber >/dev/null 2>&1 &
    pids+=($!)
    pipewire-pulse >/dev/null 2>&1 &
    pids+=($!)
  fi
  until pactl info >/dev/null 2>&1; do sleep 0.1; done
  if [ "$1" = pipewire ]; then
    pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=mic >/dev/null
    pactl load-module module-null-sink sink_name=spk >/dev/null
    until pactl list short sources | grep -q $'\tmic\t'; do sleep 0.1; done
  fi
  pactl set-default-source mic
}

stopServer() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  # The server's processes only: the busy loops run on.
  wait "${pids[@]}" 2>/dev/null
  pids=()
  rm -rf "$runtime"
  runtime=""
}

# One recording: the program runs for a second, then gets SIGINT (as Ctrl-C) and is waited for.
record() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$recordSeconds"
  kill -INT "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

declare -A programs=(
  [parecord]="parecord /dev/null"
  [pw-record]="pw-record /dev/null"
  [arecord]="arecord -q -f S16_LE -r 48000 /dev/null"
  [gst-pulsesrc]="gst-launch-1.0 -q pulsesrc ! fakesink"
  [gst-pipewiresrc]="gst-launch-1.0 -q pipewiresrc stream-properties=props,media.type=Audio,media.category=Capture ! audioconvert ! fakesink"
  [gst-autoaudiosrc]="gst-launch-1.0 -q autoaudiosrc ! fakesink"
  [ffmpeg-pulse]="ffmpeg -nostdin -loglevel quiet -f pulse -i default -f null -"
  [ffmpeg-alsa]="ffmpeg -nostdin -loglevel quiet -f alsa -i default -f null -"
  [sox-alsa]="sox -t alsa default -n"
  [pyaudio]="/usr/bin/python3 tests/support/portaudio_recorder.py"
)

for ((i = 0; i < busyLoops; i++)); do
  sh -c 'while :; do :; done' &
  busyPids+=($!)
done
echo "program: $monitor; $recordings recordings of ${recordSeconds} s each, $busyLoops busy loops"
echo "| server | program | lines per recording | stop line after the program ended (ms) |"
echo "| --- | --- | --- | --- |"
for server in pulseaudio pipewire; do
  startServer "$server"
  for name in parecord pw-record arecord gst-pulsesrc gst-pipewiresrc gst-autoaudiosrc \
    ffmpeg-pulse ffmpeg-alsa sox-alsa pyaudio; do
    read -r -a command <<<"${programs[$name]}"
    command -v "${command[0]}" >/dev/null || continue
    [ "$server" = pulseaudio ] && [[ $name == *pipewire* || $name == pw-* ]] && continue
    # Each line stamped as it is read (ns on the realtime clock, as date gives it).
    lines=$runtime/$name.lines
    exec {feed}> >(exec "$monitor" 2>/dev/null | while IFS= read -r line; do
      echo "$(date +%s%N) $line"
    done >"$lines")
    sleep 1
    before=$(wc -l <"$lines")
    stops=()
    for ((i = 0; i < recordings; i++)); do
      started=$(date +%s%N)
      # PyAudio's program waits for the end of its input: it is given a second of it.
      if [ "$name" = pyaudio ]; then
        (sleep "$recordSeconds" | "${command[@]}" >/dev/null 2>&1)
      else
        record "${command[@]}"
      fi
      ended=$(date +%s%N)
      sleep "$settleSeconds"
      # The recording's last empty line is its stop (it may come before the program ends).
      stop=$(awk -v started="$started" -v ended="$ended" '
        $1 >= started && $2 == "{\"inputs\":[]}" { stop = int(($1 - ended) / 1000000) }
        END { if (stop != "") print stop }' "$lines")
      stops+=("${stop:--}")
    done
    after=$(wc -l <"$lines")
    exec {feed}>&-
    printf '| %s | %s | %s | %s |\n' "$server" "$name" \
      "$(echo "scale=2; ($after - $before) / $recordings" | bc)" "${stops[*]}"
  done
  stopServer
done
