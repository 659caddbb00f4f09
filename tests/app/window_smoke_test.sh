#!/usr/bin/env bash
# The real program on a virtual X server: its window appears under its caption, a screenshot
# of the screen can be taken, and when asked to close, the program ends cleanly. Without any
# display it explains how to run it instead.
# Usage: window_smoke_test.sh <adlog> <x11_close_window> <output directory>
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

program=$1
close_window=$2
out=$3

fail() {
  echo "$*"
  exit 1
}

# Without any display the program says how to run it instead of crashing.
mkdir -p "$out"
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>"$out/no-display.txt"; then
  fail "the program started without a display"
fi
grep -q 'xvfb-run -a' "$out/no-display.txt" ||
  fail "no hint on running it without a display:
$(cat "$out/no-display.txt")"

require_tools Xvfb xdpyinfo xdotool import identify timeout
rm -f "$out/screen.png" "$out/window-id"
start_xvfb 800x600
cd "$out"
start_logger "$program" || fail "the window did not appear"
window=$logger_window
echo "$window" >window-id
import -window "$window" screen.png || fail "no screenshot of the window"
check_screenshot screen.png "$window"

"$close_window" "$window"
wait_for_end "$logger_pid" || fail "the program did not end when its window was closed"
[ "$status" -eq 0 ] || fail "the program ended with status $status"
echo "window $window, screenshot $out/screen.png"
