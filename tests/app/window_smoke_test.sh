#!/usr/bin/env bash
# The real program on a virtual X server: its window appears under its caption, a screenshot
# of the screen can be taken, and when asked to close, the program ends cleanly. Without any
# display it explains how to run it instead.
# Usage: window_smoke_test.sh <adlog> <x11_close_window> <output directory>
set -euo pipefail

program=$1
close_window=$2
out=$3

if [ "${4:-}" != "--inside-display" ]; then
  # Without any display the program says how to run it instead of crashing.
  mkdir -p "$out"
  if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>"$out/no-display.txt"; then
    echo "the program started without a display"
    exit 1
  fi
  if ! grep -q 'xvfb-run -a' "$out/no-display.txt"; then
    echo "no hint on running it without a display:"
    cat "$out/no-display.txt"
    exit 1
  fi

  for tool in xvfb-run xauth xdotool import timeout; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  rm -f "$out/screen.png" "$out/window-id"
  xvfb-run -a -s "-screen 0 800x600x24" "$0" "$program" "$close_window" "$out" --inside-display
  test -s "$out/window-id"
  test -s "$out/screen.png"
  echo "window $(cat "$out/window-id"), screenshot $out/screen.png"
  exit 0
fi

# On the virtual display from here on.
unset QT_QPA_PLATFORM
cd "$out"
"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^A/D Logging Demo$' | head -n 1)
echo "$window" >window-id
import -window root screen.png

"$close_window" "$window"
if ! timeout 60 tail --pid="$pid" -f /dev/null; then
  echo "the program did not end when its window was closed"
  exit 1
fi
trap - EXIT
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the program ended with status $status"
  exit 1
fi
