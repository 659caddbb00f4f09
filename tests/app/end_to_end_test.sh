#!/usr/bin/env bash
# Two whole runs of the real program on a virtual X server, driven as a user would: Enter for
# Go, a few seconds of recording, Esc for Stop. The first keeps the window's defaults and must
# leave a complete "All Channels (.csv)" log; the second chooses "Raw (.bin)" with the keyboard
# and its log must be the board's stream byte for byte. The memo is read through the
# clipboard, and closing the window must end the program cleanly. Each log must have its run
# record beside it, complete and matching the log; the window is photographed during a run and
# after it (status-running.png, status-after.png in the output directory), for a person to look at.
# Usage: end_to_end_test.sh <adlog> <x11_close_window> <verify_raw_log> <output directory>
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

# Absolute, since the runs happen in a directory of their own.
program=$(realpath "$1")
close_window=$(realpath "$2")
verify_raw_log=$(realpath "$3")
out=$(realpath -m "$4")

require_tools Xvfb xdpyinfo xdotool xclip timeout import compare identify
mkdir -p "$out"
rm -rf "$out"/run.*
start_xvfb 800x600

shopt -s nullglob
# About two seconds of data at the default rate of one million words a second.
csv_bytes=12000000
raw_bytes=$((256 * 30720))
header='"Row#","Ch0","Ch1","Ch2","Ch3","Ch4","Ch5","Ch6","Ch7","Ch8","Ch9",'
header+='"ChA","ChB","ChC","ChD","ChE","ChF"'

work=$(mktemp -d "$out/run.XXXXXX")
cd "$work"

fail() {
  echo "FAIL: $*"
  echo "working directory kept: $work"
  ls -l "$work"
  exit 1
}

log_files() { # suffix
  local files=(*" 62500 Hz @ 1 $1")
  printf '%s\n' "${files[@]}"
}

count_lines() { # line
  grep -cxF -- "$1" <<<"$memo" || true
}

# Both end lines of a run, which arrive in either order.
memo_shows_end_of_run() { # runs so far
  read_memo
  [ "$(count_lines "Done.")" -ge "$1" ] &&
    [ "$(grep -c '^Worker thread ' <<<"$memo" || true)" -ge "$1" ]
}

finish_run() { # runs so far
  local runs=$1
  # Clicking into the memo gives it the focus wherever Go left the focus.
  xdotool mousemove --window "$window" 60 200
  xdotool click 1
  poll memo_shows_end_of_run "$runs" || fail "the memo does not show the end of run $runs:
$memo"
  if [ "$(count_lines "Worker thread was stopped.")" -ne "$runs" ] ||
    grep -q '^Error' <<<"$memo"; then
    fail "run $runs did not end cleanly:
$memo"
  fi
  if grep -qF "Logging too backed up" <<<"$memo"; then
    echo "note: the writer fell behind and the window halted run $runs itself"
  fi
}

start_logger "$program" || fail "the window did not appear or take the focus"
window=$logger_window

# Run 1: the defaults, straight from the device list that has the focus at the start.
xdotool key Return
poll log_grew_past " 62500 Hz @ 1 All.csv" "$csv_bytes" ||
  fail "no growing CSV log: $(log_files "All.csv")"
import -window "$window" "$out/status-running.png" || fail "no screenshot of the running window"
xdotool key Escape
finish_run 1

csv=$(log_files "All.csv")
[[ "$csv" =~ ^[0-9]{8}_[0-9]{6}\ 62500\ Hz\ @\ 1\ All\.csv$ ]] ||
  fail "unexpected log name: $csv"
[ "$(head -n 1 "$csv")" = "$header"$'\r' ] ||
  fail "not the all-channels header: $(head -n 1 "$csv")"
[ "$(tail -c 2 "$csv" | od -An -tx1 | tr -d ' ')" = "0d0a" ] ||
  fail "the CSV log ends inside a line"
# Rows numbered from 0 without a gap, each of 17 fields ending in CR LF, none of them invalid.
awk -F, 'NR == 1 { next }
  !/\r$/ { print "line " NR ": no CR LF"; exit 1 }
  NF != 17 || $1 != NR - 2 { print "line " NR ": " $0; exit 1 }
  END { if (NR < 2) { print "no data rows"; exit 1 } }' "$csv" || fail "bad rows in $csv"
echo "CSV log: $(($(wc -l <"$csv") - 1)) rows"

# Run 2: back from the memo to the log format group, up to "Raw (.bin)", and Go again.
xdotool key shift+Tab shift+Tab Up Return
poll log_grew_past " 62500 Hz @ 1 Raw.bin" "$raw_bytes" ||
  fail "no growing raw log: $(log_files "Raw.bin")"
xdotool key Escape
finish_run 2

raw=$(log_files "Raw.bin")
[[ "$raw" =~ ^[0-9]{8}_[0-9]{6}\ 62500\ Hz\ @\ 1\ Raw\.bin$ ]] ||
  fail "unexpected log name: $raw"
files=(*)
[ ${#files[@]} -eq 4 ] || fail "other files than the two logs and their run records"
"$verify_raw_log" "$raw" || fail "the raw log is not the board's stream"
for log in "$csv" "$raw"; do
  /usr/bin/python3 - "$log" <<'PY' || fail "the run record of $log does not match it"
import json, os, sys
log = sys.argv[1]
record = json.load(open(log + ".json", encoding="utf-8"))
assert record["state"] == "complete", record["state"]
assert record["log_file"] == log, record["log_file"]
assert record["bytes"] == os.path.getsize(log), (record["bytes"], os.path.getsize(log))
assert record["end"]["line"] == "Worker thread was stopped.", record["end"]
PY
done
# The status bar changes from the run's figures to the last run's summary; the memo has grown.
import -window "$window" "$out/status-after.png" || fail "no screenshot of the window after the runs"
check_screenshot "$out/status-running.png" "$window"
check_screenshot "$out/status-after.png" "$window"
changed=$(compare -metric AE "$out/status-running.png" "$out/status-after.png" null: 2>&1 || true)
[ "${changed%% *}" -gt 0 ] 2>/dev/null || fail "the window looks the same during and after the runs"

"$close_window" "$window"
wait_for_end "$logger_pid" || fail "the program did not end when its window was closed"
[ "$status" -eq 0 ] || fail "the program ended with status $status"
cd "$out"
rm -rf "$work"
