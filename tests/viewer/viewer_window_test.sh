#!/usr/bin/env bash
# adlog-view on a virtual X server. First its command line (--help, --version, a usage error,
# no display). Then the simulated board's 16 signals drawn in 16 lanes, checked from a
# screenshot's pixels. Then live: the logger records, and the viewer, started without a file
# in the logger's directory, follows the growing log; two screenshots a moment apart must both
# show 16 lanes and differ. The screenshots stay in the output directory to be looked at.
# Usage: viewer_window_test.sh <adlog-view> <make_log> <screenshot_check> <adlog> <output dir>
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

viewer=$(realpath "$1")
make_log=$(realpath "$2")
check=$(realpath "$3")
logger=$(realpath "$4")
out=$(realpath -m "$5")

mkdir -p "$out"
"$viewer" --help | grep -q '^Usage: adlog-view' || fail "--help"
"$viewer" --version | grep -qE '^adlog-view [0-9]+\.[0-9]+' || fail "--version"
status=0
"$viewer" --frobnicate 2>"$out/usage.txt" || status=$?
[ "$status" -eq 2 ] && grep -q 'unknown option --frobnicate' "$out/usage.txt" || fail "a usage error gives status $status"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$viewer" x 2>"$out/no-display.txt" || status=$?
[ "$status" -eq 2 ] && grep -q 'xvfb-run -a' "$out/no-display.txt" || fail "no display: status $status"

require_tools Xvfb xdpyinfo xdotool import timeout
rm -rf "$out"/run.* "$out"/*.png
start_xvfb 1280x1024
work=$(mktemp -d "$out/run.XXXXXX")
cd "$work"

progress_hidden() { # window id: the status line shows no summary progress once it is done
  import -window "$1" "$work/probe.png" 2>/dev/null && "$check" signals "$work/probe.png" >/dev/null
}

# 1. The board's signals: one period of every channel on the ±12 V range.
log="20261215_150000 62500 Hz @ 0 Raw.bin"
"$make_log" "$log" raw 16 0 4096
cp "$log" reference.bin
"$viewer" -geometry 1200x980+0+0 "$log" &
viewer_pid=$!
end_at_exit+=("$viewer_pid")
window=$(find_window "^$log - adlog-view\$") || fail "the viewer's window did not appear"
# The picture settles when the summary is done; a 64 KiB file takes a moment at most.
poll progress_hidden "$window" || fail "the viewer's summary never settled into the signals"
import -window "$window" "$out/signals.png"
"$check" signals "$out/signals.png" || fail "the signals are not drawn as the board makes them"
cmp -s "$log" reference.bin || fail "the viewer changed the file it shows"
kill "$viewer_pid"
wait_for_end "$viewer_pid" || fail "the viewer did not end when asked to"
rm -f "$log" reference.bin probe.png

# 2. Live: the logger records an All-channels CSV log; the viewer follows it.
start_logger "$logger" || fail "the logger's window did not appear or take the focus"
xdotool key Return
poll log_grew_past " All.csv" 200000 || fail "the logger wrote no log"
"$viewer" -geometry 1200x980+0+0 --seconds 0.5 &
viewer_pid=$!
end_at_exit+=("$viewer_pid")
window=$(find_window 'All\.csv - adlog-view$') || fail "the viewer did not open the newest log"
# Following starts when the file is seen to grow; then the picture moves on with it. Each try
# compares a new screenshot with the one before it.
rm -f "$out/live-1.png"
moved_since_last_look() {
  import -window "$window" "$out/live-2.png" || return 1
  if [ -f "$out/live-1.png" ] && "$check" live "$out/live-1.png" "$out/live-2.png"; then
    return 0
  fi
  mv "$out/live-2.png" "$out/live-1.png"
  return 1
}
poll moved_since_last_look || fail "the viewer does not follow the growing log"
xdotool windowfocus --sync "$logger_window"
xdotool key Escape
kill "$viewer_pid"
wait_for_end "$viewer_pid" || fail "the viewer did not end when asked to"
# The log the viewer read while it grew is whole once the logger has ended (it takes the run
# through Stop on SIGTERM).
kill "$logger_pid"
wait_for_end "$logger_pid" || fail "the logger did not end"
csv=(*" All.csv")
[ "$(tail -c 2 "${csv[0]}" | od -An -tx1 | tr -d ' ')" = "0d0a" ] ||
  fail "the log the viewer followed ends inside a line"

# 3. The viewer started without a file follows the folder: when the next run's log appears
# there, it moves on to it and says so in its status line (looked at in next-run.png).
rm -f ./*" All.csv" ./*.json
"$make_log" "20261215_160000 62500 Hz @ 0 Raw.bin" raw 16 0 4096
"$viewer" -geometry 1000x700+0+0 &
viewer_pid=$!
end_at_exit+=("$viewer_pid")
find_window '^20261215_160000 62500 Hz @ 0 Raw\.bin - adlog-view$' >/dev/null ||
  fail "the viewer did not open the folder's newest log"
"$make_log" "20261215_160100 62500 Hz @ 0 Raw.bin" raw 8 0 4096
window=$(find_window '^20261215_160100 62500 Hz @ 0 Raw\.bin - adlog-view$') ||
  fail "the viewer did not move on to the next run's log"
import -window "$window" "$out/next-run.png"
kill "$viewer_pid"
wait_for_end "$viewer_pid" || fail "the viewer did not end when asked to"

cd "$out"
rm -rf "$work"
echo "screenshots: $out/signals.png $out/live-1.png $out/live-2.png $out/next-run.png"
