#!/bin/bash
# One long run of adlog-throughput with where its threads waited: prints the tool's JSON line
# (with other_rt and load, as measure.sh does), then one JSON line per named thread of the run
# from offcpu.py (CPU time, time runnable but waiting for a CPU, sleeps by cause).
#   bench/throughput/long_run.sh BUILD_DIR DIR SECONDS FORMAT [TOOL_OPTIONS...]
# Under the standard load: DIR=... bench/throughput/load.sh bench/throughput/long_run.sh ...
set -uo pipefail
if [[ $# -lt 4 ]]; then
    echo "usage: bench/throughput/long_run.sh BUILD_DIR DIR SECONDS FORMAT [TOOL_OPTIONS...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$1 dir=$2 seconds=$3 format=$4
shift 4
mkdir -p "$dir"
source "$here/common.sh"
offcpu_out=$(mktemp)
sample_threads() { /usr/bin/python3 "$here/offcpu.py" "$1" >"$offcpu_out"; }
SAMPLE_PID_WITH=sample_threads run_tool "$build/bin/adlog-throughput" --format "$format" \
    --channels 16 --rate 250000 --seconds "$seconds" --dir "$dir" "$@"
cat "$offcpu_out"
rm -f "$offcpu_out"
