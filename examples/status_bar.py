#!/usr/bin/env python3
# A microphone indicator for status bars that run a command and read one JSON object a line
# with "text", "tooltip" and "class" (waybar's custom modules with "return-type": "json", and
# the like). Starts the monitor and turns each of its lines into one such object: an empty text
# (bars hide the module) while nothing records, a microphone and the count while something does.
# Usage: status_bar.py [PROGRAM]    PROGRAM: the monitor, by default audio-input-monitor on PATH
import json
import subprocess
import sys

MICROPHONE = "\N{MICROPHONE}"


def describe(inputs):
    if not inputs:
        return {"text": "", "tooltip": "Nothing is recording audio", "class": "idle"}
    count = f" {len(inputs)}" if len(inputs) > 1 else ""
    return {"text": MICROPHONE + count,
            "tooltip": "Recording audio:\n" + "\n".join(inputs),
            "class": "recording"}


program = sys.argv[1] if len(sys.argv) > 1 else "audio-input-monitor"
monitor = subprocess.Popen([program], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, encoding="utf-8")
for line in monitor.stdout:
    # Escaped to ASCII: the bar reads it whatever this process's locale.
    print(json.dumps(describe(json.loads(line)["inputs"])), flush=True)
sys.exit(monitor.wait())
