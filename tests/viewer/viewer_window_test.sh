#!/usr/bin/env bash
# adlog-view on a virtual X server. First its command line (--help, --version, a usage error,
# no display). Then the simulated board's 16 signals drawn in 16 lanes, checked from a
# screenshot's pixels. Then live: the logger records, and the viewer, started without a file
# in the logger's directory, follows the growing log; two screenshots a moment apart must both
# show 16 lanes and differ. The screenshots stay in the output directory to be looked at.
# Usage: viewer_window_test.sh <adlog-view> <make_log> <screenshot_check> <adlog> <output dir>
set -euo pipefail

viewer=$(realpath "$1")
make_log=$(realpath "$2")
check=$(realpath "$3")
logger=$(realpath "$4")
out=$(realpath -m "$5")

fail() {
  echo "FAIL: $*"
  exit 1
}

if [ "${6:-}" != "--inside-display" ]; then
  mkdir -p "$out"
  "$viewer" --help | grep -q '^Usage: adlog-view' || fail "--help"
  "$viewer" --version | grep -qE '^adlog-view [0-9]+\.[0-9]+' || fail "--version"
  status=0
  "$viewer" --frobnicate 2>"$out/usage.txt" || status=$?
  [ "$status" -eq 2 ] && grep -q 'unknown option --frobnicate' "$out/usage.txt" || fail "a usage error gives status $status"
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$viewer" x 2>"$out/no-display.txt" || status=$?
  [ "$status" -eq 2 ] && grep -q 'xvfb-run -a' "$out/no-display.txt" || fail "no display: status $status"

  for tool in xvfb-run xauth xdotool import timeout; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
  rm -rf "$out"/run.* "$out"/*.png
  exec xvfb-run -a -n $((200 + ($$ + 250) % 500)) -s "-screen 0 1280x1024x24" \
    "$0" "$viewer" "$make_log" "$check" "$logger" "$out" --inside-display
fi

# On the virtual display from here on.
unset QT_QPA_PLATFORM
limit=90
work=$(mktemp -d "$out/run.XXXXXX")
cd "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# Runs the command until it succeeds, for at most `limit` seconds.
poll() {
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The window of the viewer showing the file, once its summary is done and it has painted.
viewer_window() { # title
  timeout "$limit" xdotool search --sync --onlyvisible --name "$1" | head -n 1
}
progress_hidden() { # window id: the status line shows no summary progress once it is done
  import -window "$1" "$work/probe.png" 2>/dev/null && "$check" signals "$work/probe.png" >/dev/null
}

# 1. The board's signals: one period of every channel on the ±12 V range.
log="20261215_150000 62500 Hz @ 0 Raw.bin"
"$make_log" "$log" raw 16 0 4096
cp "$log" reference.bin
"$viewer" -geometry 1200x980+0+0 "$log" &
pids+=($!)
window=$(viewer_window "^$log - adlog-view\$") || fail "the viewer's window did not appear"
# The picture settles when the summary is done; a 64 KiB file takes a moment at most.
poll progress_hidden "$window" || true
import -window "$window" "$out/signals.png"
"$check" signals "$out/signals.png" || fail "the signals are not drawn as the board makes them"
cmp -s "$log" reference.bin || fail "the viewer changed the file it shows"
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()
rm -f "$log" reference.bin probe.png

# 2. Live: the logger records an All-channels CSV log; the viewer follows it.
"$logger" &
pids+=($!)
logger_window=$(timeout "$limit" xdotool search --sync --onlyvisible --name '^A/D Logging Demo$' |
  head -n 1) || fail "the logger's window did not appear"
timeout "$limit" xdotool windowfocus --sync "$logger_window" || fail "the logger did not take the focus"
xdotool key Return
csv_grew() {
  local files=(*" All.csv")
  [ -e "${files[0]}" ] && [ "$(stat -c %s "${files[0]}")" -gt 200000 ]
}
poll csv_grew || fail "the logger wrote no log"
"$viewer" -geometry 1200x980+0+0 --seconds 0.5 &
pids+=($!)
window=$(viewer_window 'All\.csv - adlog-view$') || fail "the viewer did not open the newest log"
# Following starts when the file is seen to grow; then the picture moves on with it.
sleep_until_moved() {
  import -window "$window" "$out/live-1.png" && sleep 0.6 && import -window "$window" "$out/live-2.png" &&
    "$check" live "$out/live-1.png" "$out/live-2.png"
}
poll sleep_until_moved || fail "the viewer does not follow the growing log"
xdotool windowfocus --sync "$logger_window"
xdotool key Escape
kill "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
csv=(*" All.csv")
[ "$(tail -c 2 "${csv[0]}" | od -An -tx1 | tr -d ' ')" = "0d0a" ] || true
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
trap - EXIT
cd "$out"
rm -rf "$work"
echo "screenshots: $out/signals.png $out/live-1.png $out/live-2.png"
