#!/usr/bin/python3
"""A client of adlog's command port, with Python's standard library only.

The logger's window (its status bar's "Port off" button turns the port on) and
`adlog-record --port` listen on a Unix-domain socket that only their user can open:
NAME.sock in $XDG_RUNTIME_DIR, else in /tmp/adlog-UID; NAME is "adlog" for the window
and "adlog-record" for the recorder (or what --port-name gives). Each command is one
JSON object on a line, each answer one JSON object on a line with "ok" and, when the
command failed, "error":

    status                  what the logger does: "state" (idle, recording, stopping),
                            "settings" (what the next start uses), "folder", "run"
                            (the run under way: its log, settings and the status bar's
                            figures) and "last_run"
    start [settings]        Go, with settings spelled as adlog-record's options:
                            board, range, differential, channels, rate, format;
                            refused with Go's own reasons
    stop                    Stop; answers once the run's log and record are complete
    mark [text]             a marker at this moment; answered once it is on the disk
    split                   not available: a run has no segments yet

Use it from a script:

    import adlog_port
    with adlog_port.Port("adlog-record") as port:
        port.start(channels=8, rate=10000, format="raw")
        port.mark("stimulus on")
        print(port.status()["run"]["bytes"])
        print(port.stop()["log"])

or from a shell:

    python3 adlog_port.py --name adlog-record start channels=8 rate=10000 format=raw
    python3 adlog_port.py --name adlog-record mark "stimulus on"
    python3 adlog_port.py --name adlog-record stop
"""

import json
import os
import socket
import sys


def socket_path(name="adlog"):
    """Where the port called `name` listens, as the logger chooses it."""
    folder = os.environ.get("XDG_RUNTIME_DIR", "")
    if not folder.startswith("/"):
        folder = "/tmp/adlog-%d" % os.geteuid()
    return os.path.join(folder, name + ".sock")


class PortError(Exception):
    """A command the logger refused; the message is the logger's own."""

    def __init__(self, answer):
        super().__init__(answer.get("error", "refused"))
        self.answer = answer


class Port:
    """One connection to a logger's command port.

    Commands are answered in the order sent. `timeout` bounds each answer in seconds
    (a start or stop takes as long as the logger's Go or Stop; a mark as long as the
    disk takes to hold it)."""

    def __init__(self, name="adlog", path=None, timeout=60.0):
        self.path = path or socket_path(name)
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._socket.connect(self.path)
        self._lines = self._socket.makefile("rb")

    def close(self):
        self._lines.close()
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def request(self, command):
        """Sends `command` (a dict) and returns the answer (a dict), refused or not."""
        self._socket.sendall(json.dumps(command).encode("utf-8") + b"\n")
        line = self._lines.readline()
        if not line:
            raise ConnectionError("the logger closed the port")
        return json.loads(line)

    def command(self, name, **fields):
        """Sends the command `name` with `fields`; the answer, or PortError if refused."""
        answer = self.request(dict(cmd=name, **fields))
        if not answer.get("ok"):
            raise PortError(answer)
        return answer

    def status(self):
        return self.command("status")

    def start(self, **settings):
        """Starts a run; settings as adlog-record's options name them (e.g. channels=8,
        rate=10000, format="raw", differential=True). Those not given stay as they are."""
        return self.command("start", settings=settings)

    def stop(self):
        return self.command("stop")

    def mark(self, text=""):
        """Marks the run under way; the answer's "marker" says where (its number, its
        position in words written, its seconds since the board's clock started)."""
        return self.command("mark", text=text)["marker"]


def _setting(text):
    key, _, value = text.partition("=")
    if value in ("true", "false"):
        return key, value == "true"
    return key, value


def main(arguments):
    name, path = "adlog", None
    while arguments[:1] in (["--name"], ["--socket"]):
        if len(arguments) < 2:
            break
        if arguments[0] == "--name":
            name = arguments[1]
        else:
            path = arguments[1]
        arguments = arguments[2:]
    if not arguments or arguments[0] not in ("status", "start", "stop", "mark", "split"):
        sys.stderr.write(
            "usage: adlog_port.py [--name NAME | --socket PATH] "
            "status | start [KEY=VALUE...] | stop | mark [TEXT] | split\n")
        return 2
    command = {"cmd": arguments[0]}
    if arguments[0] == "start":
        command["settings"] = dict(_setting(text) for text in arguments[1:])
    elif arguments[0] == "mark":
        command["text"] = " ".join(arguments[1:])
    try:
        with Port(name, path) as port:
            answer = port.request(command)
    except OSError as error:
        sys.stderr.write("adlog_port.py: %s: %s\n" % (path or socket_path(name), error))
        return 1
    print(json.dumps(answer))
    return 0 if answer.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
