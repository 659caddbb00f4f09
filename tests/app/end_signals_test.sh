#!/usr/bin/env bash
# Ending the real program in the middle of a raw run in every way a session can end it: SIGTERM,
# SIGINT and SIGHUP, the window destroyed by another client, and the X server going away. Each
# must take the run through Stop, so that the log is the board's stream in whole buffers (the
# last one perhaps ended in part by the stop), and the run record, completed by Stop, must count
# exactly the words, buffers and invalid words the log holds; and the log must hold every byte
# the board delivered (the simulated board says how many at the program's exit), so that an end
# that drops the queued tail fails. The signals and the destroyed window must also end the
# program with status 0.
# Usage: end_signals_test.sh <adlog> <verify_raw_log> <output directory> [case...]
# Cases: sigterm sigint sighup window-destroyed display-lost (all by default).
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

program=$(realpath "$1")
verify_raw_log=$(realpath "$2")
out=$(realpath -m "$3")

require_tools Xvfb xdotool xdpyinfo timeout env
mkdir -p "$out"
rm -rf "$out"/run.*

shopt -s nullglob
raw_bytes=$((64 * 30720))

work=$(mktemp -d "$out/run.XXXXXX")

fail() {
  echo "FAIL: $*"
  echo "working directory kept: $work"
  ls -l "$work" || true
  exit 1
}

run_case() { # name, how to end: a signal name, "windowclose" or "server"
  local name=$1 how=$2
  local dir="$work/$name"
  mkdir -p "$dir"
  cd "$dir"
  start_xvfb 800x600
  export BOARDSIM_DELIVERED_FILE="$dir/delivered"
  start_logger "$program" "$dir/program.out" || fail "$name: the window did not appear"
  local pid=$logger_pid window=$logger_window
  # From the memo back to the log format group, up to "Raw (.bin)", and Go.
  xdotool mousemove --window "$window" 60 200 click 1
  xdotool key shift+Tab shift+Tab Up Return
  poll log_grew_past " 62500 Hz @ 1 Raw.bin" "$raw_bytes" || fail "$name: no growing raw log"

  case "$how" in
  windowclose) xdotool windowclose "$window" ;;
  server) stop_xvfb ;;
  *) kill -s "$how" "$pid" ;;
  esac
  wait_for_end "$pid" || fail "$name: the program did not end"
  stop_xvfb
  if [ "$how" != server ] && [ "$status" -ne 0 ]; then
    fail "$name: the program ended with status $status: $(cat "$dir/program.out")"
  fi
  local files=(*" Raw.bin")
  [ ${#files[@]} -eq 1 ] || fail "$name: not one raw log: ${files[*]}"
  # Samples the board marked lost on a loaded machine are not the point here: the log must hold,
  # in whole buffers, everything the board delivered.
  "$verify_raw_log" --gaps-allowed "${files[0]}" ||
    fail "$name: the raw log is not the board's stream, whole"
  [ -s "$dir/delivered" ] || [ "$how" = server ] || fail "$name: the board's delivery was not reported"
  /usr/bin/python3 - "${files[0]}" "$dir/delivered" <<'PY' || fail "$name: the run record does not match the log"
import json, os, struct, sys
log, delivered = sys.argv[1], sys.argv[2]
record = json.load(open(log + ".json", encoding="utf-8"))
data = open(log, "rb").read()
words = struct.unpack("<%dI" % (len(data) // 4), data)
assert record["state"] == "complete", record["state"]
assert record["bytes"] == len(data), (record["bytes"], len(data))
assert record["words"] == len(words), (record["words"], len(words))
assert record["buffers"] == (len(data) + 30719) // 30720, (record["buffers"], len(data))
invalid = sum(1 for word in words if word & 0x80000000)
assert record["invalid_words"] == invalid, (record["invalid_words"], invalid)
assert record["end"]["line"] == "Worker thread was stopped.", record["end"]
# Every byte the board delivered is in the log (the program's exit wrote the figure).
if os.path.exists(delivered):
    board = int(open(delivered).read().split()[1])
    assert board == len(data), ("delivered", board, "logged", len(data))
PY
  echo "$name: status $status, log $(stat -c %s "${files[0]}") bytes, complete"
}

cases=("${@:4}")
[ ${#cases[@]} -gt 0 ] || cases=(sigterm sigint sighup window-destroyed display-lost)
for name in "${cases[@]}"; do
  case "$name" in
  sigterm) run_case sigterm TERM ;;
  sigint) run_case sigint INT ;;
  sighup) run_case sighup HUP ;;
  window-destroyed) run_case window-destroyed windowclose ;;
  display-lost) run_case display-lost server ;;
  *) fail "no such case: $name" ;;
  esac
done

cd "$out"
rm -rf "$work"
