#!/bin/bash
# The highest paced rate per channel at which a format runs for SECONDS with no automatic halt
# and no lost words, by bisection between a rate that passed and one that failed. One JSON
# line per probe on stdout; the result on stderr.
#   bench/throughput/max_rate.sh FORMAT LOW HIGH [PROBES] [SECONDS] [BUILD_DIR] [DIR]
set -euo pipefail
format=$1
low=$2   # expected to pass
high=$3  # expected to fail
probes=${4:-5}
seconds=${5:-60}
build=${6:-build-tp}
dir=${7:-/tmp/adlog-bench}
tool=$build/bin/adlog-throughput
. "$(dirname "$0")/common.sh"
mkdir -p "$dir"

passes() {
    local line
    line=$(run_tool "$tool" --format "$format" --channels 16 --rate "$1" --seconds "$seconds" \
        --dir "$dir")
    echo "$line"
    [[ $line == *'"halted":false'* && $line == *'"lost_words":0,'* && $line == *'"verified":true'* ]]
}

probed_low=no
for ((probe = 0; probe < probes; ++probe)); do
    rate=$(((low + high) / 2))
    if passes "$rate"; then
        low=$rate
        probed_low=yes
    else
        high=$rate
    fi
done
echo "$format: passes at $low Hz per channel (probed: $probed_low), fails at $high Hz" >&2
