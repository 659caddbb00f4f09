#!/bin/bash
# The power-cut table: power_cut.py at 16 channels x 62.5 kHz and x 250 kHz, raw and all-channels
# CSV; killed runs, clean stops, killed runs with a marker just before the kill, and killed runs
# with --flush-seconds 0 (no flushing until the end: what the kernel alone does). One JSON-lines
# file per row in OUT_DIR; the last line of each is its summary, and table.py makes the table of
# them. WORK: the folder of the images (default /dev/shm); KINDS: the rows to run (default
# "kill clean marker noflush"); SEED: where the rows' random moments start (default 0). As root.
#   [WORK=DIR] [KINDS=...] [SEED=N] bench/durability/measure.sh [BUILD_DIR] [OUT_DIR] [RUNS] [OTHER_RUNS]
set -euo pipefail
build=${1:-build}
out=${2:-power-cut}
runs=${3:-20}
other=${4:-5}
here=$(dirname "$0")
mkdir -p "$out"
kinds=${KINDS:-kill clean marker noflush}
tool() {
    "$here/power_cut.py" "$build/bin/adlog-record" "$build/bin/adlog-info" \
        --work "${WORK:-/dev/shm}" "$@"
}
row() {
    local kind=$1
    shift
    [[ " $kinds " == *" $kind "* ]] || return 0
    tool "$@" >"$out/$kind-$format-$rate.jsonl"
    echo "$kind-$format-$rate $(tail -1 "$out/$kind-$format-$rate.jsonl")"
}
# Each row draws its own moments (SEED moves them all), so that no two rows cut at the same
# times after the start, where the flushes fall at nearly the same times too.
seed=${SEED:-0}
for format in raw all; do
    for rate in 62500 250000; do
        seed=$((seed + 10))
        row kill --format $format --rate $rate --runs "$runs" --seed $((seed + 1))
        row clean --format $format --rate $rate --runs "$other" --seed $((seed + 2)) --clean \
            --late-marker
        row marker --format $format --rate $rate --runs "$other" --seed $((seed + 3)) \
            --late-marker
        row noflush --format $format --rate $rate --runs "$other" --seed $((seed + 4)) \
            --flush-seconds 0
    done
done
"$here/table.py" "$out"
