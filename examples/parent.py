#!/usr/bin/env python3
# A parent of the monitor: starts it and prints each list of recording applications as it
# comes. The monitor ends when this parent does (its stdin, our pipe, closes).
# Usage: parent.py [PROGRAM]    PROGRAM: the monitor, by default audio-input-monitor on PATH
import json
import subprocess
import sys

program = sys.argv[1] if len(sys.argv) > 1 else "audio-input-monitor"
monitor = subprocess.Popen([program], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, encoding="utf-8")
for line in monitor.stdout:
    print("recording now:", json.loads(line)["inputs"], flush=True)
