#!/bin/bash
# The end-to-end table: dd beside adlog-throughput for each format at 16 channels, unthrottled
# and at the window's default rate. One JSON line per run on stdout, dd's summary on stderr.
#   bench/throughput/measure.sh [BUILD_DIR] [DIR] [SECONDS]
set -euo pipefail
build=${1:-build-tp}
dir=${2:-/tmp/adlog-bench}
seconds=${3:-60}
tool=$build/bin/adlog-throughput
. "$(dirname "$0")/common.sh"
mkdir -p "$dir"

echo "dd, 2000 MiB in 1 MiB blocks, flushed to the disk before it reports:" >&2
dd if=/dev/zero of="$dir/ddtest" bs=1M count=2000 conv=fdatasync 2>&1 | tail -1 >&2
rm -f "$dir/ddtest"
echo "dd, 2000 MiB in 30720-byte blocks (one DMA buffer), not flushed:" >&2
dd if=/dev/zero of="$dir/ddtest" bs=30720 count=68266 2>&1 | tail -1 >&2
rm -f "$dir/ddtest"

for format in raw all single clear; do
    run_tool "$tool" --format "$format" --channels 16 --unthrottled --seconds 10 --dir "$dir"
    run_tool "$tool" --format "$format" --channels 16 --rate 62500 --seconds "$seconds" --dir "$dir"
done
