#!/usr/bin/python3
"""A slow program of a rig: takes one message of adlog's live stream with the documented
receiver, says "stalled" and reads nothing more until a line arrives on its standard input, then
takes the rest of the run, saying "resumed" at the first message sent after one it missed.
Prints the run's summary (with the drop count of its first message, "first_dropped") as one
JSON line; status 0 once the run's end-of-run message came.

    stalling_stream_receiver.py DOCS_FOLDER ENDPOINT WORDS_FILE
"""

import json
import sys

sys.path.insert(0, sys.argv[1])
from adlog_stream import Channels, Receiver  # noqa: E402

endpoint, raw_path = sys.argv[2], sys.argv[3]
# A small queue, so that the logger drops soon; not one message, with which libzmq loses what
# it still holds when the logger's program ends.
receiver = Receiver(endpoint, queue=64)
channels = Channels(keep=False)
with open(raw_path, "wb") as raw:
    first = receiver.receive(60)
    if first is None:
        sys.exit(1)
    channels.add(first)
    raw.write(first.payload)
    print("stalled", flush=True)
    sys.stdin.readline()
    resumed = False
    while not channels.ended:
        message = receiver.receive(60)
        if message is None:
            break
        channels.add(message)
        raw.write(message.payload)
        if message.dropped > first.dropped and not resumed:
            print("resumed", flush=True)
            resumed = True
summary = channels.summary()
summary["first_dropped"] = first.dropped
print(json.dumps(summary), flush=True)
sys.exit(0 if channels.ended else 1)
