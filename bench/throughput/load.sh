#!/bin/bash
# Runs a command under the standard load: two CPU hogs and a loop of flushed 2000 MiB dd writes
# to the disk of DIR (default /tmp/adlog-bench). The load starts a second before the command
# and ends with it; the command's exit status is the script's.
#   bench/throughput/load.sh COMMAND [ARGS...]
set -uo pipefail
if [[ $# -eq 0 || $1 == --help ]]; then
    echo "usage: DIR=/tmp/adlog-bench bench/throughput/load.sh COMMAND [ARGS...]" >&2
    [[ $# -eq 0 ]] && exit 2
    exit 0
fi
dir=${DIR:-/tmp/adlog-bench}
mkdir -p "$dir"
ddfile="$dir/load-dd.$$"

pids=()
stop_load() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -f "$ddfile"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

for _ in 1 2; do
    (while :; do :; done) &
    pids+=($!)
done
(
    # The subshell's dd must end with it, or a killed loop would leave its writer behind.
    trap 'kill $dd 2>/dev/null; wait $dd 2>/dev/null; exit 0' TERM
    while :; do
        dd if=/dev/zero of="$ddfile" bs=1M count=2000 conv=fdatasync status=none &
        dd=$!
        wait $dd
    done
) &
pids+=($!)
sleep 1
"$@"
