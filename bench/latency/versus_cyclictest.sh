#!/usr/bin/env bash
# adlog-latency's worst wake-up lateness beside cyclictest's (Debian's rt-tests), both waking
# every 1 ms at SCHED_FIFO 80 with memory locked, in alternated rounds of SECONDS each; one line
# per round with the one-minute load average. cyclictest holds /dev/cpu_dma_latency at 0 while
# it runs (no deep idle states), adlog-latency does not, as the logger does not: the rounds
# also run adlog-latency with it held at 0, and cyclictest with --laptop (not holding it).
# Usage: bench/latency/versus_cyclictest.sh [BUILD_DIR] [ROUNDS] [SECONDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
seconds=${3:-30}
tool=$build/bin/adlog-latency
command -v cyclictest >/dev/null || { echo "cyclictest is missing (apt-get install rt-tests)" >&2; exit 1; }
[ -x "$tool" ] || { echo "no $tool: build it first" >&2; exit 1; }

latency() { "$tool" --seconds "$seconds" --json | sed -n 's/.*"max_late_ms":\([0-9.]*\).*/\1/p'; }
cyclictest_us() {
  cyclictest -m -p 80 -i 1000 -D "$seconds" -q "$@" 2>/dev/null | sed -n 's/.*Max: *\([0-9]*\).*/\1/p'
}
# Holds /dev/cpu_dma_latency at 0 for $1 seconds, as cyclictest does.
hold_dma_latency() {
  /usr/bin/python3 -c 'import struct, sys, time
f = open("/dev/cpu_dma_latency", "wb", 0)
f.write(struct.pack("i", 0))
time.sleep(float(sys.argv[1]))' "$1" &
}

for round in $(seq 1 "$rounds"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  # The order alternates, so that a slow drift of the machine's load favours neither.
  if [ $((round % 2)) -eq 1 ]; then
    alone=$(latency)
    cyclic=$(cyclictest_us)
  else
    cyclic=$(cyclictest_us)
    alone=$(latency)
  fi
  hold_dma_latency $((seconds + 1))
  holder=$!
  sleep 0.3
  held=$(latency)
  wait "$holder"
  laptop=$(cyclictest_us --laptop)
  # Both at once: the same stalls seen by two threads.
  latency >"${TMPDIR:-/tmp}/adlog-latency-beside.$$" &
  beside_tool=$!
  beside_cyclic=$(cyclictest_us)
  wait "$beside_tool"
  beside=$(cat "${TMPDIR:-/tmp}/adlog-latency-beside.$$")
  rm -f "${TMPDIR:-/tmp}/adlog-latency-beside.$$"
  echo "round $round load $load: adlog-latency ${alone} ms, cyclictest $(awk -v u="$cyclic" 'BEGIN{printf "%.3f", u/1000}') ms;" \
    "with cpu_dma_latency 0: adlog-latency ${held} ms; cyclictest --laptop $(awk -v u="$laptop" 'BEGIN{printf "%.3f", u/1000}') ms;" \
    "at once: adlog-latency ${beside} ms, cyclictest $(awk -v u="$beside_cyclic" 'BEGIN{printf "%.3f", u/1000}') ms"
done
