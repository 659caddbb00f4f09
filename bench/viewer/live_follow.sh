#!/usr/bin/env bash
# CPU of adlog-view following a live raw log of 16 channels at 250 kHz (16 MB/s): a writer
# appends the simulated board's stream at that pace while the viewer, offscreen, follows the
# last 5 seconds. Prints the viewer's CPU over the measured seconds, from /proc (utime + stime).
# Usage: live_follow.sh <adlog-view> <make_viewer_log> [seconds]
set -euo pipefail
viewer=$(realpath "$1")
make_log=$(realpath "$2")
seconds=${3:-20}
work=$(mktemp -d)
trap 'kill $writer $view 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
log="20261215_180000 250000 Hz @ 1 Raw.bin"
"$make_log" "$log" raw 16 1 $((250000 * (seconds + 10))) --pace 250000 --buffer 491520 &
writer=$!
until [ -s "$log" ] && [ "$(stat -c %s "$log")" -gt 1000000 ]; do sleep 0.1; done
QT_QPA_PLATFORM=offscreen "$viewer" --seconds 5 "$log" 2>/dev/null &
view=$!
sleep 3 # following starts once the file is seen to grow
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks $view)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks $view)
end=$(date +%s.%N)
size=$(stat -c %s "$log")
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" -v size="$size" \
  'BEGIN { printf "{\"viewer_cpu_percent_of_one_core\":%.2f,\"seconds\":%.1f,\"log_bytes_at_end\":%d}\n", 100 * t / hz / (e - s), e - s, size }'
