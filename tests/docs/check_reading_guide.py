"""Runs every Python snippet of docs/reading-logs.md on a log recorded from the simulated board
and compares what each snippet loads with adlog-convert's output for the same log.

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
        sweeps = (words & 0xFFFF).astype(np.uint16).view(np.int16).reshape(-1, CHANNELS)
        if not np.array_equal(data, sweeps):
            fail("the converter's data is not the raw log's sweeps")
        column = {number: data[:, index] for index, number in enumerate(order)}

        checked = set()
        for number, code in enumerate(blocks, 1):
            names = {}
            try:
                exec(compile(code, "snippet %d" % number, "exec"), names)
            except Exception as error:  # the snippet as a user would run it must not fail
                fail("snippet %d raised %r" % (number, error))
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
                checked.add("csv")
            elif ".h5" in code:
                if not np.array_equal(names["counts"], sweeps):
                    fail("HDF5 snippet: counts are not the raw log's sweeps")
                if not np.allclose(names["volts"], sweeps * FULL_SCALE_VOLTS / 32768):
                    fail("HDF5 snippet: volts")
                if names["channels"] != [0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15]:
                    fail("HDF5 snippet: channels %s" % names["channels"])
                if names["rate_hz"] != RATE_HZ or len(names["gaps"]) != 0:
                    fail("HDF5 snippet: rate %s, gaps %s" % (names["rate_hz"], names["gaps"]))
                if not np.allclose(names["t"][1], 1 / RATE_HZ):
                    fail("HDF5 snippet: time step")
                if not np.allclose(names["ch3"], column[3] * FULL_SCALE_VOLTS / 32768):
                    fail("HDF5 snippet: ch3")
                checked.add("hdf5")
        if checked != {"raw", "csv", "hdf5"}:
            fail("snippets checked: %s; expected raw, csv and hdf5" % sorted(checked))
        print("%d snippets ran on %d sweeps of %d channels and agree with adlog-convert"
              % (len(blocks), len(sweeps), CHANNELS))
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
