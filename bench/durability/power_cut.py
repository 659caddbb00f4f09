#!/usr/bin/python3
"""What a power cut leaves of a recorder's log: a loop-mounted ext4 image, the recorder killed at
a random moment and the image copied at once, the copy checked and measured.

usage: power_cut.py RECORDER INFO --format raw|all --rate HZ [--runs N] [--channels N]
           [--flush-seconds S] [--clean] [--late-marker] [--kill-from S] [--kill-to S] [--seed N]
           [--work DIR] [--image-mib N] [--keep-failed]

Each run, as root: a fresh ext4 file system in an image file under --work (default /dev/shm),
attached to a loop device and mounted; adlog-record records into it (its board lock in the
work folder, so that other recorders on the machine do not meet it). One marker line goes in at
a random moment before the end and its "Marker 1 at" is awaited; with --late-marker a second one
goes in just before the end and the cut follows its "Marker 2 at" within a millisecond (a marker
is flushed at once, so such runs show the markers, not the window). Then, at a moment drawn
between --kill-from and --kill-to seconds after the run started:

- killed (default): SIGKILL, and at once the image file is copied. The image file is what the
  loop device has been given; the mounted file system's page cache, which still holds what the
  recorder wrote, is not on it. That is the disk after a power cut at the kill. The loop
  device's write counters are read right after the kill and again after the copy: writes that
  completed in between (`window_writes`) were in flight at the kill.
- --clean: the recorder ends its run itself (--seconds), and the image is copied the moment it
  has exited.

The copy is checked with `e2fsck -fy` (it replays the journal as a mount would), mounted
read-only, and the run's files are copied out of it; `adlog-info --finish` completes the copied
record as a user would after the crash. Measured against the log in the live file system (what
the recorder had written when it was killed):

  good_bytes     the longest prefix of the copied log equal to the live log
  missing_s      samples of the live log that the good prefix lacks, in seconds (raw: words and
                 the lost words of gap markers over the channel count; CSV: the last whole
                 line's row number)
  behind_board_s the seconds from the run's start ("started" in its record) to the kill, less
                 the good prefix: also what was still queued in memory and in flight
  journal_true   the durable point the copied journal names is within the good prefix
  finish_words_beyond_good   words the record completed by --finish counts beyond the good
                 prefix (a tail of zeros that the file system exposed counted as samples)
  markers_restored / markers_confirmed   after --finish
A clean run is "whole" when the copied log equals the live one and its record says
"complete" with the log's byte count.

Prints one JSON line per run, then one summary line (worst and median).
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

MARKER_CONFIRMED = re.compile(r"^Marker (\d+) at ")
MARKER_TEXTS = {1: "marker one of run {}", 2: "marker two of run {}"}


def run(*command, check=True, **kwargs):
    return subprocess.run(command, check=check, capture_output=True, text=True, **kwargs)


def loop_stat(device):
    """Write requests, sectors written, requests in flight and flushes of a block device."""
    with open(f"/sys/block/{os.path.basename(device)}/stat") as file:
        fields = [int(value) for value in file.read().split()]
    return {"writes": fields[4], "write_sectors": fields[6], "in_flight": fields[8],
            "flushes": fields[15] if len(fields) > 15 else 0}


def load_average():
    with open("/proc/loadavg") as file:
        return float(file.read().split()[0])


class TImage:
    """An ext4 file system in an image file on a loop device, mounted at `mount`."""

    def __init__(self, work, mebibytes):
        self.path = os.path.join(work, "disk.img")
        self.mount = os.path.join(work, "live")
        os.makedirs(self.mount, exist_ok=True)
        with open(self.path, "wb") as file:
            file.truncate(mebibytes << 20)
        # Every inode table and the journal written now, so that nothing but the run writes to
        # the device while it goes.
        run("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", self.path)
        self.device = run("losetup", "--find", "--show", self.path).stdout.strip()
        try:
            run("mount", "-t", "ext4", self.device, self.mount)
        except subprocess.CalledProcessError:
            run("losetup", "--detach", self.device, check=False)
            raise

    def close(self):
        run("umount", self.mount, check=False)
        run("losetup", "--detach", self.device, check=False)
        os.unlink(self.path)


class TRecorder:
    """adlog-record in the live mount, its standard error read as it comes."""

    def __init__(self, command, cwd, env):
        self.lines = []
        self.confirmed = {}
        self.started = threading.Event()
        self.changed = threading.Condition()
        self.process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.out = ""
        self.out_reader = threading.Thread(target=self._read_out, daemon=True)
        self.out_reader.start()

    def _read(self):
        for line in self.process.stderr:
            now = time.monotonic()
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                if line.startswith("Start/Stop"):
                    self.started.set()
                match = MARKER_CONFIRMED.match(line)
                if match:
                    self.confirmed[int(match.group(1))] = now
                self.changed.notify_all()
        with self.changed:
            self.started.set()
            self.changed.notify_all()

    def _read_out(self):
        self.out = self.process.stdout.read()

    def mark(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def wait_confirmed(self, number, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while number not in self.confirmed:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return False
                self.changed.wait(left)
        return True


def run_files(folder):
    return sorted(os.listdir(folder))


def raw_samples(data, channels):
    """Samples per channel in whole words of a raw log: valid words and what gap markers
    report lost (each marker is a pair of equal words)."""
    words = np.frombuffer(data[: len(data) // 4 * 4], dtype="<u4")
    invalid = words[(words & 0x80000000) != 0]
    lost = int((invalid & 0x7FFFFFFF).astype(np.uint64).sum()) // 2
    return (len(words) - len(invalid) + lost) / channels


def text_samples(data):
    """Rows of a CSV log up to its last whole line: the row number of that line plus one."""
    end = data.rfind(b"\n")
    if end <= 0:
        return 0
    start = data.rfind(b"\n", 0, end) + 1
    if start == 0:
        return 0  # only the header line
    first = data[start:end].split(b",", 1)[0]
    try:
        return int(first) + 1
    except ValueError:
        return float("nan")


def common_prefix(a, b):
    size = min(len(a), len(b))
    step = 1 << 20
    for offset in range(0, size, step):
        end = min(offset + step, size)
        if a[offset:end] != b[offset:end]:
            x = np.frombuffer(a[offset:end], dtype=np.uint8)
            y = np.frombuffer(b[offset:end], dtype=np.uint8)
            return offset + int(np.argmax(x != y))
    return size


def iso_seconds(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def one_run(number, options, rng):
    work = os.path.join(options.work, f"run{number}")
    os.makedirs(work)
    result = {"run": number, "format": options.format, "rate": options.rate,
              "flush_seconds": options.flush_seconds, "mode": "clean" if options.clean else "kill",
              "load_start": load_average()}
    image = TImage(work, options.image_mib)
    snapshot = os.path.join(work, "copy.img")
    copy_mount = os.path.join(work, "copy")
    restored = os.path.join(work, "restored")
    os.makedirs(copy_mount)
    os.makedirs(restored)
    ok = False
    recorder = None
    try:
        end_at = rng.uniform(options.kill_from, options.kill_to)
        mark_at = rng.uniform(0.3, end_at - 0.5)
        command = [options.recorder, "--format", options.format, "--rate", str(options.rate),
                   "--channels", str(options.channels), "--dir", image.mount]
        if options.flush_seconds is not None:
            command += ["--flush-seconds", str(options.flush_seconds)]
        if options.clean:
            command += ["--seconds", f"{end_at:.3f}"]
        env = dict(os.environ, ADLOG_LOCK_DIR=work)
        stat_start = loop_stat(image.device)
        recorder = TRecorder(command, image.mount, env)
        if not recorder.started.wait(10) or recorder.process.poll() is not None:
            raise RuntimeError("the recorder did not start: " + " | ".join(recorder.lines))
        t0 = time.monotonic()
        time.sleep(max(0.0, t0 + mark_at - time.monotonic()))
        recorder.mark(MARKER_TEXTS[1].format(number))
        marked_in_time = recorder.wait_confirmed(1, max(0.5, end_at - mark_at))
        if options.late_marker:
            # A marker confirmed just before the end, then the cut within a millisecond. Its
            # flush makes the log durable then too, so these runs do not measure the window.
            time.sleep(max(0.0, t0 + end_at - time.monotonic() - (0.3 if options.clean else 0.05)))
            recorder.mark(MARKER_TEXTS[2].format(number))
            marked_in_time = recorder.wait_confirmed(2, 5.0) and marked_in_time
        else:
            time.sleep(max(0.0, t0 + end_at - time.monotonic()))
        if options.clean:
            recorder.process.stdin.close()
            recorder.process.wait(timeout=60)
            stat_cut = loop_stat(image.device)
            kill_wall = time.time()
            t_cut = time.monotonic()
            run("cp", "--sparse=always", image.path, snapshot)
            t_copied = time.monotonic()
        else:
            recorder.process.send_signal(signal.SIGKILL)
            kill_wall = time.time()
            t_cut = time.monotonic()
            stat_cut = loop_stat(image.device)
            run("cp", "--sparse=always", image.path, snapshot)
            t_copied = time.monotonic()
            recorder.process.wait(timeout=60)
        stat_copied = loop_stat(image.device)
        recorder.reader.join(5)
        recorder.out_reader.join(5)
        result["exit"] = recorder.process.returncode
        result["cut_after_start_s"] = round(t_cut - t0, 3)
        result["copy_s"] = round(t_copied - t_cut, 3)
        result["in_flight_at_cut"] = stat_cut["in_flight"]
        result["window_writes"] = stat_copied["writes"] - stat_cut["writes"]
        result["window_write_kib"] = (stat_copied["write_sectors"] - stat_cut["write_sectors"]) // 2
        result["device_flushes"] = stat_cut["flushes"] - stat_start["flushes"]
        result["markers_confirmed"] = len(recorder.confirmed)
        result["markers_confirmed_before_cut"] = marked_in_time
        result["last_marker_to_cut_ms"] = round(
            (t_cut - max(recorder.confirmed.values())) * 1e3, 1) if recorder.confirmed else None

        fsck = run("e2fsck", "-fy", snapshot, check=False)
        result["e2fsck_exit"] = fsck.returncode
        run("mount", "-o", "loop,ro", "-t", "ext4", snapshot, copy_mount)
        try:
            for name in run_files(copy_mount):
                source = os.path.join(copy_mount, name)
                if os.path.isfile(source):
                    shutil.copy2(source, os.path.join(restored, name))
        finally:
            run("umount", copy_mount, check=False)
        os.unlink(snapshot)

        live_names = [n for n in run_files(image.mount)
                      if not n.startswith(".") and not n.endswith(".json") and n != "lost+found"]
        if len(live_names) != 1:
            raise RuntimeError(f"expected one log in the live file system, found {live_names}")
        log_name = live_names[0]
        with open(os.path.join(image.mount, log_name), "rb") as file:
            live = file.read()
        with open(os.path.join(image.mount, log_name + ".json")) as file:
            started = iso_seconds(json.load(file)["started"])
        copied_path = os.path.join(restored, log_name)
        copied = b""
        if os.path.exists(copied_path):
            with open(copied_path, "rb") as file:
                copied = file.read()
        good = common_prefix(live, copied)
        samples = ((lambda d: raw_samples(d, options.channels)) if options.format == "raw"
                   else text_samples)
        live_samples = samples(live)
        good_samples = samples(live[:good])
        result["live_bytes"] = len(live)
        result["copy_bytes"] = len(copied)
        result["good_bytes"] = good
        result["copy_bytes_not_the_log"] = len(copied) - good
        if len(copied) > good:
            result["copy_zero_bytes_not_the_log"] = copied[good:].count(0)
        result["missing_s"] = round((live_samples - good_samples) / options.rate, 4)
        result["behind_board_s"] = round(kill_wall - started - good_samples / options.rate, 4)
        result["copy_files"] = run_files(restored)
        if options.clean:
            result["live_files"] = [n for n in run_files(image.mount) if n != "lost+found"]

        journal_path = os.path.join(restored, "." + log_name + ".journal")
        if os.path.exists(journal_path):
            durable = None
            with open(journal_path, "rb") as file:
                for line in file:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        break  # a line the cut left unfinished
                    if "durable" in entry:
                        durable = entry["durable"]
            if durable is not None:
                result["journal_durable_bytes"] = durable["bytes"]
                result["journal_true"] = durable["bytes"] <= good
                result["journal_behind_s"] = round(
                    (good_samples - samples(live[: durable["bytes"]])) / options.rate, 4)

        record_path = os.path.join(restored, log_name + ".json")
        if options.clean:
            record = {}
            if os.path.exists(record_path):
                with open(record_path) as file:
                    record = json.load(file)
            result["record_state"] = record.get("state")
            result["whole"] = (copied == live and record.get("state") == "complete"
                               and record.get("bytes") == len(live))
        else:
            finish = run(options.info, "--finish", copied_path, check=False)
            result["finish_exit"] = finish.returncode
            result["files_after_finish"] = run_files(restored)
            if finish.returncode not in (0, 1):
                result["finish_output"] = (finish.stdout + finish.stderr).strip()[-300:]
            record = {}
            if os.path.exists(record_path):
                with open(record_path) as file:
                    record = json.load(file)
            result["record_state"] = record.get("state")
            if options.format == "raw":
                good_words = good // 4
            else:
                good_words = max(0, live[:good].count(b"\n") - 1) * options.channels
            # What --finish took for the log against what the copy holds of it.
            result["finish_words_beyond_good"] = record.get("words", 0) - good_words
        texts = [marker.get("text") for marker in record.get("markers", [])]
        result["markers_restored"] = sum(
            1 for n in recorder.confirmed if MARKER_TEXTS[n].format(number) in texts)
        result["load_end"] = load_average()
        ok = True
        return result
    finally:
        if recorder is not None and recorder.process.poll() is None:
            recorder.process.kill()
            recorder.process.wait()
        image.close()
        if not options.keep and (ok or not options.keep_failed):
            shutil.rmtree(work, ignore_errors=True)


def summary(results, clean):
    def worst_median(key):
        values = [r[key] for r in results if key in r]
        return {"worst": max(values), "median": statistics.median(values)} if values else None

    text = {"summary": True, "runs": len(results),
            "missing_s": worst_median("missing_s"),
            "behind_board_s": worst_median("behind_board_s"),
            "copy_s_max": max(r["copy_s"] for r in results),
            "runs_with_window_writes": sum(1 for r in results if r["window_writes"]),
            "markers_confirmed": sum(r["markers_confirmed"] for r in results),
            "markers_restored": sum(r["markers_restored"] for r in results),
            "load": [min(r["load_start"] for r in results), max(r["load_end"] for r in results)]}
    if clean:
        text["whole"] = sum(1 for r in results if r.get("whole"))
    else:
        text["journal_true"] = sum(1 for r in results if r.get("journal_true"))
        text["journal_behind_s"] = worst_median("journal_behind_s")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recorder")
    parser.add_argument("info")
    parser.add_argument("--format", choices=["raw", "all"], required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--channels", type=int, default=16)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--flush-seconds", type=float)
    parser.add_argument("--clean", action="store_true")
    parser.add_argument("--late-marker", action="store_true")
    parser.add_argument("--kill-from", type=float, default=2.0)
    parser.add_argument("--kill-to", type=float, default=12.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--work", default="/dev/shm")
    parser.add_argument("--image-mib", type=int, default=1024)
    parser.add_argument("--keep-failed", action="store_true")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    if options.rate == int(options.rate):
        options.rate = int(options.rate)
    options.recorder = os.path.abspath(options.recorder)
    options.info = os.path.abspath(options.info)
    options.work = os.path.join(options.work, f"adlog-power-cut.{os.getpid()}")
    os.makedirs(options.work)
    rng = random.Random(options.seed)
    results = []
    try:
        for number in range(1, options.runs + 1):
            result = one_run(number, options, rng)
            results.append(result)
            print(json.dumps(result), flush=True)
    finally:
        if not options.keep:
            shutil.rmtree(options.work, ignore_errors=True)
    print(json.dumps(summary(results, options.clean)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
