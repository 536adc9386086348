#!/usr/bin/env python3
"""A recording program as PortAudio's users write one, for tests: it opens the default input
device through PyAudio (PortAudio's ALSA host API; ALSA's default device is whatever the ALSA
configuration makes it, such as the pulse plugin), prints "ready <CLOCK_MONOTONIC ns>" once its
stream runs, and when its standard input closes it stops the stream, closes it and ends."""
import sys
import time

import pyaudio


def discard(data, frames, time_info, status):
    return (None, pyaudio.paContinue)


audio = pyaudio.PyAudio()
stream = audio.open(format=pyaudio.paInt16, channels=1, rate=48000, input=True,
                    frames_per_buffer=1024, stream_callback=discard)
print("ready %d" % time.clock_gettime_ns(time.CLOCK_MONOTONIC), flush=True)
sys.stdin.read()
stream.stop_stream()
stream.close()
audio.terminate()
