#!/usr/bin/env python3
# A microphone indicator for status bars that run a command and read one JSON object a line
# with "text", "tooltip" and "class" (waybar's custom modules with "return-type": "json", and
# the like). Starts the monitor and turns each of its lines into one such object: an empty text
# (bars hide the module) while nothing records, a microphone and the count while something does.
# Each application shows by the name its desktop entry gives it, where it has one; the object's
# "applications" member lists each one's ID, name and icon name, for bars that show icons.
# Usage: status_bar.py [PROGRAM]    PROGRAM: the monitor, by default audio-input-monitor on PATH
import configparser
import json
import os
import subprocess
import sys

MICROPHONE = "\N{MICROPHONE}"


def read_entry(app_id):
    """Returns the [Desktop Entry] group of the application's entry, found where the desktop
    finds it (a file applications/a/b.desktop has the ID a-b), or an empty dict."""
    # No ID holds a slash: such a name is a program's path, or one marked unconfirmed/, and a
    # file found by it would be whatever its program put there.
    if "/" in app_id:
        return {}
    home = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    folders = [home] + (os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share").split(":")
    # The ID's dashes may each stand for a subfolder: try the plain name, then each split.
    names = [app_id] + [app_id[:i] + "/" + app_id[i + 1:] for i, c in enumerate(app_id) if c == "-"]
    for folder in folders:
        for name in names:
            entry = configparser.ConfigParser(interpolation=None, strict=False)
            entry.optionxform = str  # keys are case-sensitive
            try:
                if entry.read(os.path.join(folder, "applications", name + ".desktop"),
                              encoding="utf-8") and entry.has_section("Desktop Entry"):
                    return dict(entry["Desktop Entry"])
            except (configparser.Error, OSError, UnicodeDecodeError):
                pass
    return {}


def describe(inputs):
    if not inputs:
        return {"text": "", "tooltip": "Nothing is recording audio", "class": "idle",
                "applications": []}
    applications = []
    for app_id in inputs:
        entry = read_entry(app_id)
        applications.append({"id": app_id, "name": entry.get("Name", app_id),
                             "icon": entry.get("Icon", "")})
    count = f" {len(inputs)}" if len(inputs) > 1 else ""
    return {"text": MICROPHONE + count,
            "tooltip": "Recording audio:\n" + "\n".join(a["name"] for a in applications),
            "class": "recording",
            "applications": applications}


program = sys.argv[1] if len(sys.argv) > 1 else "audio-input-monitor"
monitor = subprocess.Popen([program], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, encoding="utf-8")
for line in monitor.stdout:
    # Escaped to ASCII: the bar reads it whatever this process's locale.
    print(json.dumps(describe(json.loads(line)["inputs"])), flush=True)
sys.exit(monitor.wait())
