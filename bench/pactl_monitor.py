#!/usr/bin/env python3
"""The benchmark's scripted peer: a recording monitor written the way a user would write one.

It follows `pactl subscribe`, and on each client or source-output event lists the clients and
recording streams with `pactl -f json list`; it prints {"inputs":[...]} (sorted application
identifiers of the uncorked, non-level-meter recording streams) whenever that set changes.
It ends when its standard input closes, or on SIGTERM, and takes its `pactl subscribe` along.
"""
import json
import os
import select
import signal
import subprocess
import sys

# The identity of an application, in order of trust, from its client and then its stream.
IDENTITY_KEYS = ("pipewire.access.portal.app_id", "application.id", "application.process.binary")
# Events that can change who records; everything else (sinks, sources, cards) is skipped.
RELEVANT_FACILITIES = (b" on client ", b" on source-output ")


def list_objects(kind):
    result = subprocess.run(["pactl", "-f", "json", "list", kind], capture_output=True,
                            check=False)
    try:
        return json.loads(result.stdout)
    except ValueError:
        return []


def read_inputs():
    clients = {str(client["index"]): client.get("properties", {})
               for client in list_objects("clients")}
    apps = set()
    for stream in list_objects("source-outputs"):
        properties = stream.get("properties", {})
        if stream.get("corked") or stream.get("resample_method") == "peaks" or \
                properties.get("stream.monitor") == "true":
            continue
        client = clients.get(str(stream.get("client")), {})
        for key in IDENTITY_KEYS:
            value = client.get(key) or properties.get(key)
            if value:
                apps.add(value)
                break
    return sorted(apps)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    subscriber = subprocess.Popen(["pactl", "subscribe"], stdout=subprocess.PIPE)
    events = subscriber.stdout.fileno()
    last = None
    pending = b""
    try:
        relevant = True
        while True:
            if relevant:
                inputs = read_inputs()
                if inputs != last:
                    last = inputs
                    print(json.dumps({"inputs": inputs}, separators=(",", ":"),
                                     ensure_ascii=False), flush=True)
            ready, _, _ = select.select([events, sys.stdin], [], [])
            if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
                return
            if events not in ready:
                relevant = False
                continue
            chunk = os.read(events, 65536)
            if not chunk:
                return
            # Events come in bursts: take every line already there before listing once.
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            relevant = any(facility in line for line in lines for facility in RELEVANT_FACILITIES)
    finally:
        subscriber.terminate()
        subscriber.wait()


if __name__ == "__main__":
    main()
