"""Records a short run of 4 channels with adlog-record on the simulated board, its channels
named and scaled by a preset and by options, converts it to HDF5 and reads the file back with
Debian's h5py: each column's name, unit, scale and offset, the count-to-unit factor, the
session's attributes, and adlog-info's account of the same.

Usage: check_units_hdf5.py ADLOG_RECORD ADLOG_CONVERT ADLOG_INFO
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import h5py
import numpy as np


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    work = tempfile.mkdtemp(prefix="units-hdf5-")
    try:
        check(work, *sys.argv[1:4])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(work, record, convert, info):
    preset = os.path.join(work, "preset.json")
    with open(preset, "w", encoding="utf-8") as f:
        json.dump({"channels_info": [{"index": 0, "name": "Kraft µ", "unit": "N",
                                      "scale": 25.5, "offset": -1.25},
                                     {"index": 3, "name": "not recorded"}],
                   "session": {"subject": "mouse 7", "experimenter": "J. Smith",
                               "fields": {"cage": "A3"}}}, f)
    # Range 1 is ±5 V: volts = counts x 5 / 32768. A 4-channel run records 0, 1, 8 and 9.
    subprocess.run([record, "--channels", "4", "--rate", "1000", "--range", "1",
                    "--format", "raw", "--seconds", "0.3", "--dir", work, "--preset", preset,
                    "--channel-name", "8=Druck", "--channel-unit", "8=kPa",
                    "--channel-scale", "8=0.5,2", "--subject", "rat 2",
                    "--notes", "line one\nline two", "--session", "day=3"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    logs = glob.glob(os.path.join(work, "*Raw.bin"))
    if len(logs) != 1:
        fail("logs: %s" % logs)
    subprocess.run([convert, "hdf5", logs[0]], check=True, capture_output=True)
    h5 = logs[0][: -len(" Raw.bin")] + ".h5"
    with h5py.File(h5, "r") as f:
        data = f["data"]
        attrs = data.attrs
        expected = {
            "names": ["Kraft µ", "", "Druck", ""],
            "units": ["N", "V", "kPa", "V"],
        }
        for key, want in expected.items():
            got = [v.decode() if isinstance(v, bytes) else v for v in attrs[key]]
            if got != want:
                fail("data's %s: %r, not %r" % (key, got, want))
        for key, want in (("scale", [25.5, 1.0, 0.5, 1.0]), ("offset", [-1.25, 0.0, 2.0, 0.0]),
                          # full scale / 32768 x scale: 5 x 25.5 / 32768, 5 / 32768, ...
                          ("unit_per_count", [0.0038909912109375, 0.000152587890625,
                                              0.0000762939453125, 0.000152587890625])):
            if list(attrs[key]) != want:
                fail("data's %s: %r, not %r" % (key, list(attrs[key]), want))
        if [int(c) for c in f.attrs["channels"]] != [0, 1, 8, 9]:
            fail("channels: %r" % list(f.attrs["channels"]))
        for key, want in (("subject", "rat 2"), ("experimenter", "J. Smith"),
                          ("notes", "line one\nline two")):
            if f.attrs.get(key) != want:
                fail("file's %s: %r, not %r" % (key, f.attrs.get(key), want))
        if dict(f["session_fields"].attrs) != {"cage": "A3", "day": "3"}:
            fail("session_fields: %r" % dict(f["session_fields"].attrs))
        # A count of 16384 (half of full scale, 2.5 V) in each column's unit.
        counts = np.full(4, 16384)
        values = counts * attrs["unit_per_count"] + attrs["offset"]
        if list(values) != [62.5, 2.5, 3.25, 2.5]:
            fail("values of 16384 counts: %r" % list(values))
        if data.shape[0] == 0:
            fail("no rows")

    report = json.loads(subprocess.run([info, "--json", logs[0]], check=True,
                                       capture_output=True, text=True).stdout)
    if isinstance(report, list):
        report = report[0]
    if report["channels_info"][2] != {"index": 8, "name": "Druck", "unit": "kPa",
                                      "scale": 0.5, "offset": 2.0}:
        fail("adlog-info's channel 8: %r" % report["channels_info"][2])
    if report["session"] != {"subject": "rat 2", "experimenter": "J. Smith",
                             "notes": "line one\nline two",
                             "fields": {"cage": "A3", "day": "3"}}:
        fail("adlog-info's session: %r" % report["session"])
    human = subprocess.run([info, logs[0]], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    for want in ("  channel 0:      Kraft µ: N = volts x 25.5 + -1.25",
                 "  channel 8:      Druck: kPa = volts x 0.5 + 2",
                 "  notes:          line one\\x0aline two",
                 "  session:        cage = A3"):
        if want not in human:
            fail("adlog-info has no line %r:\n%s" % (want, "\n".join(human)))
    print("ok")


main()
