#!/usr/bin/python3
"""Receives adlog's live stream and rebuilds the channels from it.

    python3 adlog_stream.py ENDPOINT [--runs N] [--timeout S] [--raw FILE] [--queue N]

Connects to the stream that `adlog-record --stream ENDPOINT` (or the window's StreamEndpoint
setting) publishes, takes each run's messages until its end-of-run message and prints one JSON
line per run: the words the run made, those received and those this receiver missed (a late
start or messages dropped because it read too slowly, with where they were), the board's own
gap figures, and per channel the samples received with their smallest, largest and summed
counts. --raw FILE appends the words received, as a raw log holds them. The exit status is 0
when every run asked for ended, 1 after S seconds without a message.

Used as a module (Debian 12: `apt-get install python3-zmq`; nothing else beyond the standard
library):

    from adlog_stream import Receiver, Channels
    receiver = Receiver("ipc:///run/user/1000/adlog.stream")
    channels = Channels()
    while not channels.ended:
        channels.add(receiver.receive())
    print(channels.volts(3)[:10], channels.missed_words)

docs/live-stream.md describes the messages.
"""

import argparse
import array
import json
import struct
import sys
from collections import namedtuple

import zmq

MARK = b"ADLS"
VERSION = 1
# Mark, version, header bytes, first word, words, channels, flags, invalid words, gaps, lost
# words, messages dropped, run, 0, rate per channel, full scale: 80 bytes, little-endian.
HEADER = struct.Struct("<4sHHQIHHQQQQIIdd")
END_OF_RUN = 1
LOWER_BOUND = 2
DIFFERENTIAL = 4

Message = namedtuple(
    "Message",
    "first_word words channels flags invalid_words gaps lost_words dropped run rate_hz "
    "full_scale_volts payload",
)
Message.end_of_run = property(lambda self: bool(self.flags & END_OF_RUN))
Message.lost_words_lower_bound = property(lambda self: bool(self.flags & LOWER_BOUND))
Message.differential = property(lambda self: bool(self.flags & DIFFERENTIAL))


def parse(frame):
    """A Message of the bytes of one message; ValueError for anything else."""
    if len(frame) < HEADER.size:
        raise ValueError("a message shorter than its header")
    (mark, version, header_bytes, first_word, words, channels, flags, invalid_words, gaps,
     lost_words, dropped, run, _, rate_hz, full_scale_volts) = HEADER.unpack_from(frame)
    if mark != MARK or version != VERSION or header_bytes < HEADER.size:
        raise ValueError("not a version %d message of adlog's stream" % VERSION)
    payload = memoryview(frame)[header_bytes:]
    if len(payload) != 4 * words:
        raise ValueError("a message whose words do not match its header")
    return Message(first_word, words, channels, flags, invalid_words, gaps, lost_words,
                   dropped, run, rate_hz, full_scale_volts, payload)


class Receiver:
    """A subscriber to the stream at `endpoint`. `queue` is how many messages it holds while
    its reader is busy before the publisher has to drop them (ZMQ_RCVHWM)."""

    def __init__(self, endpoint, queue=1000, context=None):
        self._context = context or zmq.Context.instance()
        self._socket = self._context.socket(zmq.SUB)
        self._socket.setsockopt(zmq.RCVHWM, queue)
        self._socket.setsockopt(zmq.LINGER, 0)
        # A publisher that is not there yet (or restarts) is tried again soon.
        self._socket.setsockopt(zmq.RECONNECT_IVL, 10)
        self._socket.setsockopt(zmq.SUBSCRIBE, MARK)
        self._socket.connect(endpoint)

    def receive(self, timeout=None):
        """The next Message; None when `timeout` seconds pass without one."""
        if timeout is not None and not self._socket.poll(int(timeout * 1000)):
            return None
        return parse(self._socket.recv(copy=True))

    def close(self):
        self._socket.close()


def channel_at_place(place):
    """The channel at place `place` of a sweep: 0, 8, 1, 9, ..."""
    return place // 2 + 8 * (place % 2)


def place_of_channel(channel):
    return 2 * channel if channel < 8 else 2 * (channel - 8) + 1


class Channels:
    """One run's channels rebuilt from its messages, in the order received. `add` returns each
    message's samples per channel number, as arrays of 16-bit signed counts. With `keep` (the
    default) `counts[c]` gathers all of channel c's counts and `volts(c)` gives them in volts;
    without it nothing grows with the run but `holes`, for a receiver that runs for hours.
    Either way `samples` holds each channel's count, smallest, largest and summed counts. Words
    this receiver missed are counted (`missed_words`) and placed (`holes`: (first word, words)
    in the run's word index); the board's own losses are in the latest header's figures
    (`invalid_words`, `gaps`, `lost_words`)."""

    def __init__(self, keep=True):
        self.keep = keep
        self.run = None
        self.counts = {}
        self.samples = {}
        self.next_word = 0
        self.received_words = 0
        self.missed_words = 0
        self.holes = []
        self.messages = 0
        self.last = None
        self.ended = False

    def add(self, message):
        if self.run is None:
            self.run = message.run
            self.channel_count = message.channels
            self.full_scale_volts = message.full_scale_volts
            self.rate_hz = message.rate_hz
            numbers = sorted(channel_at_place(place) for place in range(message.channels))
            self.counts = {channel: array.array("h") for channel in numbers}
            self.samples = {channel: [0, None, None, 0] for channel in numbers}
        elif message.run != self.run:
            raise ValueError("a message of run %d among run %d's" % (message.run, self.run))
        if message.first_word < self.next_word:
            raise ValueError("word %d again" % message.first_word)
        if message.first_word > self.next_word:
            self.holes.append((self.next_word, message.first_word - self.next_word))
            self.missed_words += message.first_word - self.next_word
        parts = self._rebuild(message)
        for channel, values in parts.items():
            if not values:
                continue
            count, smallest, largest, total = self.samples[channel]
            self.samples[channel] = [
                count + len(values),
                min(values) if smallest is None else min(smallest, min(values)),
                max(values) if largest is None else max(largest, max(values)),
                total + sum(values),
            ]
            if self.keep:
                self.counts[channel].extend(values)
        self.next_word = message.first_word + message.words
        self.received_words += message.words
        self.messages += 1
        self.last = message
        self.ended = message.end_of_run
        return parts

    def _rebuild(self, message):
        parts = {channel: array.array("h") for channel in self.counts}
        if message.words == 0:
            return parts
        halves = array.array("h")  # each word's counts, then the rest of it
        halves.frombytes(message.payload)
        if sys.byteorder != "little":
            halves.byteswap()
        counts = halves[0::2]
        fields = bytes(message.payload[2::4])
        tops = bytes(message.payload[3::4])
        n = self.channel_count
        if max(tops) < 0x80:
            # No gap marker: the words follow the sweep from the first one's place on.
            first = (fields[0] >> 4 & 7) | (message.first_word & 1) << 3
            start = place_of_channel(first)
            for place in range(n):
                parts[channel_at_place(place)] = counts[(place - start) % n::n]
            return parts
        # A gap's marker words carry no sample; a word's channel is its field, plus 8 at an
        # odd position in the run.
        for i in range(message.words):
            if tops[i] < 0x80:
                channel = (fields[i] >> 4 & 7) | ((message.first_word + i) & 1) << 3
                parts[channel].append(counts[i])
        return parts

    def volts(self, channel):
        scale = self.full_scale_volts / 32768
        return [value * scale for value in self.counts[channel]]

    def summary(self):
        last = self.last
        return {
            "run": self.run,
            "channels": self.channel_count,
            "rate_hz": self.rate_hz,
            "words": self.next_word,
            "received_words": self.received_words,
            "missed_words": self.missed_words,
            "holes": self.holes,
            "messages": self.messages,
            "dropped": last.dropped if last else 0,
            "invalid_words": last.invalid_words if last else 0,
            "gaps": last.gaps if last else 0,
            "lost_words": last.lost_words if last else 0,
            "lost_words_lower_bound": last.lost_words_lower_bound if last else False,
            "ended": self.ended,
            "samples": {
                str(channel): {"count": count, "min": smallest, "max": largest, "sum": total}
                for channel, (count, smallest, largest, total) in self.samples.items()
            },
        }


def main():
    parser = argparse.ArgumentParser(description="Receives adlog's live stream.")
    parser.add_argument("endpoint", help="e.g. ipc:///run/user/1000/adlog.stream")
    parser.add_argument("--runs", type=int, default=1, help="runs to take (default 1)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="give up after this many seconds without a message")
    parser.add_argument("--raw", help="append the words received to this file")
    parser.add_argument("--queue", type=int, default=1000,
                        help="messages held while busy (default 1000)")
    options = parser.parse_args()

    receiver = Receiver(options.endpoint, queue=options.queue)
    raw = open(options.raw, "ab") if options.raw else None
    runs = 0
    channels = Channels(keep=False)
    while runs < options.runs:
        message = receiver.receive(options.timeout)
        if message is None:
            print("adlog_stream.py: no message for %g s" % options.timeout, file=sys.stderr)
            return 1
        if channels.run is not None and message.run != channels.run:
            # The run before ended without its last message reaching us.
            print(json.dumps(channels.summary()), flush=True)
            runs += 1
            channels = Channels(keep=False)
            if runs == options.runs:
                break
        channels.add(message)
        if raw:
            raw.write(message.payload)
        if channels.ended:
            print(json.dumps(channels.summary()), flush=True)
            runs += 1
            channels = Channels(keep=False)
    if raw:
        raw.close()
    receiver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
