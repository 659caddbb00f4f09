#!/bin/bash
# The power-cut table: power_cut.py at 16 channels x 62.5 kHz and x 250 kHz, raw and all-channels
# CSV; killed runs, clean stops, killed runs with a marker just before the kill, and killed runs
# with --flush-seconds 0 (no flushing until the end: what the kernel alone does). One JSON-lines
# file per row in OUT_DIR; the last line of each is its summary. As root.
#   bench/durability/measure.sh [BUILD_DIR] [OUT_DIR] [RUNS] [OTHER_RUNS]
set -euo pipefail
build=${1:-build}
out=${2:-power-cut}
runs=${3:-20}
other=${4:-5}
here=$(dirname "$0")
mkdir -p "$out"
tool() { "$here/power_cut.py" "$build/bin/adlog-record" "$build/bin/adlog-info" "$@"; }
for format in raw all; do
    for rate in 62500 250000; do
        row="$format-$rate"
        tool --format $format --rate $rate --runs "$runs" --seed 1 >"$out/kill-$row.jsonl"
        tool --format $format --rate $rate --runs "$other" --seed 2 --clean --late-marker \
            >"$out/clean-$row.jsonl"
        tool --format $format --rate $rate --runs "$other" --seed 3 --late-marker \
            >"$out/marker-$row.jsonl"
        tool --format $format --rate $rate --runs "$other" --seed 4 --flush-seconds 0 \
            >"$out/noflush-$row.jsonl"
        for file in "$out"/{kill,clean,marker,noflush}-"$row".jsonl; do
            echo "$(basename "$file" .jsonl) $(tail -1 "$file")"
        done
    done
done
