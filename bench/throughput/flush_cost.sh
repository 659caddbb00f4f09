#!/bin/bash
# What flushing costs the run: adlog-throughput at 16 channels x 250 kHz with the flusher on
# (--flush-seconds 1) and off (0: only at the end), alternating, quiet and under load.sh. One
# line per run: the writer's and the flusher's CPU seconds per second of the run (until Stop),
# the deepest queue, the halt, lost words, other programs' real-time threads and the load.
#   bench/throughput/flush_cost.sh [BUILD_DIR] [DIR] [SECONDS] [REPEATS] [FORMATS]
set -uo pipefail
build=${1:-build}
dir=${2:-/tmp/adlog-bench}
seconds=${3:-30}
repeats=${4:-3}
formats=${5:-raw}
here=$(dirname "$0")
tool="$build/bin/adlog-throughput"
mkdir -p "$dir"
export DIR="$dir"
summarize() {
    /usr/bin/python3 -c '
import json, sys
format, load, flush = sys.argv[1:4]
for line in sys.stdin:
    r = json.loads(line)
    cpu = r.get("thread_cpu_s", {})
    per_s = lambda key: "%.4f" % (cpu[key] / r["elapsed_s"]) if key in cpu else "-"
    print(format, load, "flush=" + flush, "writer_cpu/s=" + per_s("writer"),
          "flusher_cpu/s=" + per_s("flusher"), "max_queue=%d" % r["max_queue_depth"],
          "halted=%s" % r["halted"], "lost_words=%d" % r["lost_words"],
          "verified=%s" % r["verified"], "other_rt=%s" % r["other_rt"], "load=%s" % r["load"],
          flush=True)
' "$@"
}
for ((repeat = 1; repeat <= repeats; ++repeat)); do
    for format in $formats; do
        for load in quiet load; do
            for flush in 1 0; do
                command=(bash -c "source '$here/common.sh'; run_tool '$tool' --format $format \
                    --channels 16 --rate 250000 --seconds $seconds --dir '$dir/flush-cost' \
                    --flush-seconds $flush")
                if [[ $load == load ]]; then
                    "$here/load.sh" "${command[@]}" | summarize "$format" "$load" "$flush"
                else
                    "${command[@]}" | summarize "$format" "$load" "$flush"
                fi
            done
        done
    done
done
