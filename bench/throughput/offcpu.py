#!/usr/bin/python3
"""Where a process's named threads spend their time, sampled from /proc while it runs.

usage: offcpu.py PID [--interval-ms MS] [--threads NAME,NAME...]

Every interval it reads each thread's state and the kernel function it sleeps in (wchan), and
at the end the scheduler's own totals (/proc/PID/task/TID/schedstat: time on the CPU and time
runnable but waiting for one). Sleeps are sorted by cause: waiting for work (a futex or poll),
the page cache holding writers back (balance_dirty_pages), the file system or the disk (any
other uninterruptible sleep, e.g. ext4, jbd2, writeback, fsync), and other sleeps. Prints one
JSON object per thread name when the process ends (or on SIGINT). Needs to be able to read the
process's /proc entries (the same user, or root).
"""
import argparse
import json
import os
import signal
import sys
import time

THROTTLE = ("balance_dirty_pages",)
WORK = ("futex", "do_sys_poll", "poll_schedule", "ep_poll", "do_select", "pipe_read")


def cause(state, wchan):
    if state == "R":
        return None  # running or runnable: the scheduler's totals say which
    if any(wchan.startswith(w) for w in THROTTLE):
        return "page_cache_throttle"
    if state == "D":
        return "file_system"
    if any(w in wchan for w in WORK):
        return "waiting_for_work"
    return "other_sleep:" + wchan


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pid", type=int)
    parser.add_argument("--interval-ms", type=float, default=2.0)
    parser.add_argument("--threads", default="adlog-acquire,adlog-writer,adlog-flush,adlog-record")
    args = parser.parse_args()
    names = set(args.threads.split(","))
    stop = False

    def on_signal(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    interval = args.interval_ms / 1000
    threads = {}  # tid -> dict
    task_dir = f"/proc/{args.pid}/task"
    last_tick = time.monotonic()
    while not stop and os.path.isdir(task_dir):
        # Each sample stands for the time since the last round, however late this round is.
        now = time.monotonic()
        tick, last_tick = now - last_tick, now
        try:
            tids = os.listdir(task_dir)
        except OSError:
            break
        for tid in tids:
            base = f"{task_dir}/{tid}"
            comm = read(base + "/comm")
            if comm is None or comm.strip() not in names:
                continue
            stat = read(base + "/stat")
            wchan = read(base + "/wchan") or ""
            schedstat = read(base + "/schedstat")
            if stat is None:
                continue
            state = stat[stat.rindex(")") + 2]
            entry = threads.setdefault(
                tid, {"name": comm.strip(), "samples": 0, "causes": {}, "first": schedstat})
            entry["samples"] += 1
            entry["last"] = schedstat
            reason = cause(state, wchan.strip())
            if reason:
                entry["causes"][reason] = entry["causes"].get(reason, 0) + tick
        time.sleep(interval)

    by_name = {}
    for entry in threads.values():
        total = by_name.setdefault(entry["name"], {
            "thread": entry["name"], "threads": 0, "samples": 0, "cpu_s": 0.0,
            "runqueue_wait_s": 0.0, "sleep_s_by_cause": {}})
        total["threads"] += 1
        total["samples"] += entry["samples"]
        if entry.get("first") and entry.get("last"):
            first = [int(x) for x in entry["first"].split()]
            last = [int(x) for x in entry["last"].split()]
            total["cpu_s"] += (last[0] - first[0]) / 1e9
            total["runqueue_wait_s"] += (last[1] - first[1]) / 1e9
        for reason, seconds in entry["causes"].items():
            total["sleep_s_by_cause"][reason] = total["sleep_s_by_cause"].get(reason, 0) + seconds
    for total in by_name.values():
        total["cpu_s"] = round(total["cpu_s"], 3)
        total["runqueue_wait_s"] = round(total["runqueue_wait_s"], 3)
        total["sleep_s_by_cause"] = {
            k: round(v, 3) for k, v in sorted(total["sleep_s_by_cause"].items(),
                                              key=lambda kv: -kv[1])}
        print(json.dumps(total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
