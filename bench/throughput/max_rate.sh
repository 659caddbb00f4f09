#!/bin/bash
# The highest paced rate per channel at which a format runs for SECONDS with no automatic halt
# and no lost words, by bisection between a rate that passed and one that failed. One JSON
# line per probe on stdout; the result on stderr. Arguments after -- go to adlog-throughput.
#   bench/throughput/max_rate.sh FORMAT LOW HIGH [PROBES] [SECONDS] [-- TOOL_OPTIONS...]
# BUILD (default build-tp) and DIR (default /tmp/adlog-bench) choose the build and log folder.
set -euo pipefail
format=$1
low=$2  # expected to pass
high=$3 # expected to fail
shift 3
probes=5
seconds=60
[[ $# -gt 0 && $1 != -- ]] && probes=$1 && shift
[[ $# -gt 0 && $1 != -- ]] && seconds=$1 && shift
[[ $# -gt 0 && $1 == -- ]] && shift
tool=${BUILD:-build-tp}/bin/adlog-throughput
dir=${DIR:-/tmp/adlog-bench}
. "$(dirname "$0")/common.sh"
mkdir -p "$dir"

passes() {
    local line
    line=$(run_tool "$tool" --format "$format" --channels 16 --rate "$1" --seconds "$seconds" \
        --dir "$dir" "${@:2}")
    echo "$line"
    [[ $line == *'"halted":false'* && $line == *'"lost_words":0,'* && $line == *'"verified":true'* ]]
}

probed_low=no
for ((probe = 0; probe < probes; ++probe)); do
    rate=$(((low + high) / 2))
    if passes "$rate" "$@"; then
        low=$rate
        probed_low=yes
    else
        high=$rate
    fi
done
echo "$format $*: passes at $low Hz per channel (probed: $probed_low), fails at $high Hz" >&2
