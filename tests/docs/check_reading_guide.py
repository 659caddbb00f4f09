"""Runs every Python snippet of docs/reading-logs.md on a log recorded from the simulated board
and compares what each snippet loads with adlog-convert's output for the same log; then runs
them again on a copy of that log with gaps cut into it as the board marks them, and checks
each snippet against what the board sent: every channel's samples, and the HDF5 snippet's time
of every row.

Usage: check_reading_guide.py GUIDE ADLOG_THROUGHPUT ADLOG_CONVERT
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import h5py
import numpy as np

CHANNELS = 16
RATE_HZ = 5000
FULL_SCALE_VOLTS = 5.0  # range 1, adlog-throughput's
# Where the board sends each channel number in a sweep of 16: 0, 8, 1, 9, ...
PLACES = [0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15]
# Gaps as (first word lost, words lost): at the start, one that resumes mid-sweep (place 8 of
# sweep 103), one of whole sweeps, and one at the end that the log stops in.
GAPS = [(0, 20), (16 * 100 + 6, 50), (16 * 300, 32)]
END_GAP = 6
LOST_WORDS = 108  # the words lost in GAPS and END_GAP


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def snippets(guide):
    return re.findall(r"^```python\n(.*?)^```", guide, re.S | re.M)


def record(throughput, directory):
    # A paced run at a low rate loses nothing; should the machine stall it anyway, record again.
    for _ in range(3):
        shutil.rmtree(directory, ignore_errors=True)
        run = subprocess.run([throughput, "--format", "raw", "--channels", str(CHANNELS),
                              "--rate", str(RATE_HZ), "--seconds", "1.5", "--dir", directory,
                              "--keep"], capture_output=True, text=True, check=True)
        result = json.loads(run.stdout.splitlines()[0])
        if result["verified"] and result["lost_words"] == 0 and result["words"] > 0:
            return os.path.join(directory, os.path.basename(result["log"]))
    fail("no recording without loss in three tries")


def cut_gaps(words):
    """The log as the board would have sent it with GAPS lost: each gap's words left out and a
    marker pair carrying the count in their place. Returns the log's words and which of the
    board's words it kept."""
    kept = np.ones(words.size, dtype=bool)
    pieces = []
    start = 0
    for first, lost in GAPS + [(words.size - END_GAP, END_GAP)]:
        pieces.append(words[start:first])
        pieces.append(np.array([0x80000000 | lost] * 2, dtype="<u4"))
        kept[first:first + lost] = False
        start = first + lost
    pieces.append(words[start:])
    return np.concatenate(pieces), kept


def run_snippets(blocks):
    results = []
    for number, code in enumerate(blocks, 1):
        names = {}
        try:
            exec(compile(code, "snippet %d" % number, "exec"), names)
        except Exception as error:  # the snippet as a user would run it must not fail
            fail("snippet %d raised %r" % (number, error))
        results.append((code, names))
    return results


def check_gaps(blocks, stem, words, convert):
    """The snippets on the log with gaps, against the board's words they came from."""
    log, kept = cut_gaps(words)
    raw = stem + " Raw.bin"
    log.astype("<u4").tofile(raw)
    for form in ("all", "hdf5"):
        subprocess.run([convert, "--force", form, raw], check=True)
    counts = (words & 0xFFFF).astype(np.uint16).view(np.int16)
    place = np.arange(words.size) % CHANNELS
    # Each channel's samples that reached the log, in time order.
    sent = {c: counts[kept & (place == PLACES[c])] for c in range(CHANNELS)}
    whole = kept.reshape(-1, CHANNELS).all(axis=1)  # board sweeps with every sample in the log
    sweeps = counts.reshape(-1, CHANNELS)[whole][:, PLACES]
    checked = set()
    for code, names in run_snippets(blocks):
        if " Raw.bin" in code:
            for c in range(CHANNELS):
                if not np.array_equal(names["ch"][c], sent[c]):
                    fail("raw snippet, log with gaps: channel %d" % c)
            checked.add("raw")
        elif " All.csv" in code:
            rows = names["rows"]
            for c in range(CHANNELS):
                column = rows[:, c][~np.isnan(rows[:, c])]
                if not np.array_equal(column, sent[c]):
                    fail("CSV snippet, log with gaps: channel %d is not its own sequence" % c)
            if names["lost_words"] != LOST_WORDS:
                fail("CSV snippet, log with gaps: lost_words %r, the gaps lost %d"
                     % (names["lost_words"], LOST_WORDS))
            checked.add("csv")
        elif ".h5" in code:
            if not np.array_equal(names["counts"], sweeps):
                fail("HDF5 snippet, log with gaps: counts are not the board's whole sweeps")
            if not np.allclose(names["t"], np.nonzero(whole)[0] / RATE_HZ, rtol=0, atol=1e-9):
                fail("HDF5 snippet, log with gaps: t is not each row's time in the run")
            checked.add("hdf5")
    if checked != {"raw", "csv", "hdf5"}:
        fail("snippets checked on the log with gaps: %s" % sorted(checked))
    return int(whole.size - whole.sum())


def main():
    guide_path, throughput, convert = (os.path.abspath(path) for path in sys.argv[1:4])
    with open(guide_path, encoding="utf-8") as f:
        guide = f.read()
    blocks = snippets(guide)
    if not blocks:
        fail("no python snippets in " + guide_path)
    stems = set(re.findall(r'"(\d{8}_\d{6} [^"]*?)(?: Raw\.bin| All\.csv|\.h5)"', guide))
    if len(stems) != 1:
        fail("the snippets should name one log, found %s" % sorted(stems))
    stem = stems.pop()

    work = tempfile.mkdtemp(prefix="reading-guide-")
    try:
        recorded = record(throughput, os.path.join(work, "recording"))
        os.chdir(work)
        raw = stem + " Raw.bin"
        # Whole sweeps only: Stop may end a run's last buffer in the middle of a sweep, which
        # the snippets read as the guide says but a table of sweeps cannot hold.
        with open(recorded, "rb") as f:
            recording = f.read()
        with open(raw, "wb") as f:
            f.write(recording[: len(recording) // (4 * CHANNELS) * (4 * CHANNELS)])
        for form in ("all", "hdf5"):
            subprocess.run([convert, form, raw], check=True)

        # The reference: the converter's HDF5 file, and the words decoded here independently.
        with h5py.File(stem + ".h5", "r") as f:
            data = f["data"][:]
            order = [int(c) for c in f.attrs["channels"]]
            if len(f["gaps"]) != 0:
                fail("the recording has gaps")
        words = np.fromfile(raw, dtype="<u4")
        # In channel-number order.
        sweeps = (words & 0xFFFF).astype(np.uint16).view(np.int16).reshape(-1, CHANNELS)[:, PLACES]
        if not np.array_equal(data, sweeps):
            fail("the converter's data is not the raw log's sweeps in channel-number order")
        column = {number: data[:, index] for index, number in enumerate(order)}

        checked = set()
        for code, names in run_snippets(blocks):
            if " Raw.bin" in code:
                if sorted(names["ch"]) != sorted(column):
                    fail("raw snippet: channels %s" % sorted(names["ch"]))
                for c in column:
                    if not np.array_equal(names["ch"][c], column[c]):
                        fail("raw snippet: channel %d differs from the converter's" % c)
                    if not np.allclose(names["volts"][c], column[c] * FULL_SCALE_VOLTS / 32768):
                        fail("raw snippet: volts of channel %d" % c)
                checked.add("raw")
            elif " All.csv" in code:
                rows = names["rows"]
                for c in range(CHANNELS):
                    if not np.array_equal(rows[:, c], column[c]):
                        fail("CSV snippet: channel %d differs from the converter's" % c)
                if not np.array_equal(names["ch3"], column[3]):
                    fail("CSV snippet: ch3")
                if names["lost_words"] != 0:
                    fail("CSV snippet: lost_words %r without a gap" % names["lost_words"])
                checked.add("csv")
            elif ".h5" in code:
                if not np.array_equal(names["counts"], sweeps):
                    fail("HDF5 snippet: counts are not the raw log's sweeps")
                if not np.allclose(names["volts"], sweeps * FULL_SCALE_VOLTS / 32768):
                    fail("HDF5 snippet: volts")
                if names["channels"] != list(range(16)):
                    fail("HDF5 snippet: channels %s" % names["channels"])
                if names["rate_hz"] != RATE_HZ or len(names["gaps"]) != 0:
                    fail("HDF5 snippet: rate %s, gaps %s" % (names["rate_hz"], names["gaps"]))
                if not np.allclose(names["t"], np.arange(len(sweeps)) / RATE_HZ, rtol=0,
                                   atol=1e-9):
                    fail("HDF5 snippet: time")
                if not np.allclose(names["ch3"], column[3] * FULL_SCALE_VOLTS / 32768):
                    fail("HDF5 snippet: ch3")
                checked.add("hdf5")
        if checked != {"raw", "csv", "hdf5"}:
            fail("snippets checked: %s; expected raw, csv and hdf5" % sorted(checked))
        os.mkdir("gaps")
        os.chdir("gaps")
        cut = check_gaps(blocks, stem, words, convert)
        print("%d snippets ran on %d sweeps of %d channels and agree with adlog-convert; on a "
              "copy with %d gaps (%d sweeps without a row) they give each channel's samples and "
              "each row's time" % (len(blocks), len(sweeps), CHANNELS, len(GAPS) + 1, cut))
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
