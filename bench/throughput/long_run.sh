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
(
    # The tool's process, once it is there: its threads are named when the run starts.
    for _ in $(seq 100); do
        pid=$(pgrep -n -f "adlog-throughput --format $format") && break
        sleep 0.1
    done
    [[ -n ${pid:-} ]] && /usr/bin/python3 "$here/offcpu.py" "$pid" >"$offcpu_out"
) &
sampler=$!
run_tool "$build/bin/adlog-throughput" --format "$format" --channels 16 --rate 250000 \
    --seconds "$seconds" --dir "$dir" "$@"
wait "$sampler"
cat "$offcpu_out"
rm -f "$offcpu_out"
