#!/usr/bin/python3
"""A session through the documented client (docs/adlog_port.py): status, a refused stop,
start, two markers, stop; then the run's log and record are checked against what the port
said. Against a logger already listening (--socket PATH: the window's test runs it), or
against adlog-record started here with its port (--recorder PROGRAM).

Exit status 0 when everything held; the first thing that did not is said on stderr."""

import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs"))
import adlog_port  # noqa: E402

BOUND_S = 60


class Failed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failed(what)


def session(path):
    with adlog_port.Port(path=path, timeout=BOUND_S) as port:
        expect(port.status()["state"] == "idle", "the logger is not idle at the start")
        try:
            port.stop()
            raise Failed("a stop with no run was not refused")
        except adlog_port.PortError as refused:
            expect(str(refused) == "no run is under way", "stop refused with: %s" % refused)

        started = port.start(format="raw", channels=2, rate=1000, range=1)
        log = started["log"]
        expect(log and os.path.isabs(log), "start named no log: %r" % started)
        first = port.mark("stimulus on")
        second = port.mark("stimulus off")
        expect((first["number"], second["number"]) == (1, 2),
               "markers numbered %r, %r" % (first, second))
        status = port.status()
        expect(status["state"] == "recording", "not recording: %r" % status)
        expect(status["run"]["log"] == log, "status names %r" % status["run"]["log"])
        # Answered only once on the disk, so both are by now.
        expect(status["run"]["markers_durable"] == 2, "durable: %r" % status["run"])

        stopped = port.stop()
        expect(stopped["ending"] == "stopped" and stopped["log"] == log,
               "stop answered %r" % stopped)
        after = port.status()
        expect(after["state"] == "idle" and after["run"] is None, "not idle after stop")
        last_run = after["last_run"]

    with open(log + ".json", encoding="utf-8") as record_file:
        record = json.load(record_file)
    expect(record["state"] == "complete", "record state %r" % record["state"])
    expect((last_run["log"], last_run["bytes"], last_run["ending"]) ==
           (log, record["bytes"], "stopped"), "last run %r" % last_run)
    expect(record["channels"] == 2 and record["rate_hz"] == 1000, "record settings")
    expect([(m["text"], m["position"]) for m in record["markers"]] ==
           [("stimulus on", first["position"]), ("stimulus off", second["position"])],
           "record markers %r" % record["markers"])
    with open(log, "rb") as log_file:
        data = log_file.read()
    expect(len(data) == record["bytes"] == 4 * record["words"],
           "log of %d bytes, record %r bytes %r words" % (len(data), record["bytes"],
                                                          record["words"]))
    expect(record["words"] >= second["position"], "a marker past the log's end")
    # Two channels: every word a valid sample with channel field 0 (channels 0 and 8).
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    expect(all(word & 0x80700000 == 0 for word in words), "a word not of channel 0 or 8")
    return log


def with_recorder(program):
    folder = tempfile.mkdtemp(prefix="adlog-port-session-")
    run = os.path.join(folder, "run")
    os.mkdir(run, 0o700)
    environment = dict(os.environ, XDG_RUNTIME_DIR=run, ADLOG_LOCK_DIR=folder)
    recorder = subprocess.Popen([program, "--port"], cwd=folder, env=environment,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    try:
        path = os.path.join(run, "adlog-record.sock")
        # The port is open once the recorder says so.
        line = b""
        while not line.startswith(b"Command port at "):
            ready, _, _ = select.select([recorder.stderr], [], [], BOUND_S)
            expect(ready, "the recorder said nothing of its port")
            line = recorder.stderr.readline()
            if not line:
                raise Failed("the recorder ended with %d" % recorder.wait())
        expect(line.decode().strip() == "Command port at %s." % path, "said %r" % line)
        log = session(path)
        recorder.send_signal(signal.SIGTERM)
        output, _ = recorder.communicate(timeout=BOUND_S)
        expect(recorder.returncode == 0, "the recorder ended with %d" % recorder.returncode)
        expect(not os.path.exists(path), "the socket was left behind")
        expect(os.path.normpath(os.path.join(folder, output.decode().strip())) == log,
               "the recorder named %r" % output)
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main(arguments):
    try:
        if arguments[:1] == ["--socket"] and len(arguments) == 2:
            session(arguments[1])
        elif arguments[:1] == ["--recorder"] and len(arguments) == 2:
            with_recorder(arguments[1])
        else:
            sys.stderr.write("usage: port_session.py --socket PATH | --recorder PROGRAM\n")
            return 2
    except (Failed, adlog_port.PortError, OSError) as failure:
        sys.stderr.write("port_session.py: %s\n" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
