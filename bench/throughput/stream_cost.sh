#!/bin/bash
# What the live stream costs the writer: adlog-throughput at 16 channels × 250 kHz with the
# stream off, on without a receiver, and on with the documented receiver taking every message.
# Each thread's CPU seconds per second of its life come from /proc (sampled every half second,
# the last sample before it ended): the writer (adlog-writer) and libzmq's sending thread
# (ZMQbg/IO/0), and the receiver's whole process. One line per run on stdout; the tool's JSON
# lines in DIR/stream_cost.jsonl.
#   bench/throughput/stream_cost.sh [BUILD_DIR] [SECONDS] [ROUNDS] [FORMATS]
set -euo pipefail
build=${1:-build-tp}
seconds=${2:-30}
rounds=${3:-1}
formats=${4:-raw all}
tool=$build/bin/adlog-throughput
receiver=$(dirname "$0")/../../docs/adlog_stream.py
dir=${DIR:-/tmp/adlog-bench}
mkdir -p "$dir"
ticks=$(getconf CLK_TCK)

# CPU seconds per second of its life of the thread named $2 in process $1 now; empty when gone.
thread_rate() {
    local pid=$1 name=$2 task
    for task in /proc/"$pid"/task/*; do
        [[ $(cat "$task/comm" 2>/dev/null) == "$name" ]] || continue
        awk -v ticks="$ticks" -v up="$(cut -d' ' -f1 /proc/uptime)" '{
            sub(/^.*\) /, "");  # fields from the state on: utime is the 12th, starttime the 20th
            age = up - $20 / ticks
            if (age > 0) printf "%.4f", ($12 + $13) / ticks / age
        }' "$task/stat" 2>/dev/null
        return
    done
}

# CPU seconds per second of process $1's life so far.
process_rate() {
    awk -v ticks="$ticks" -v up="$(cut -d' ' -f1 /proc/uptime)" '{
        sub(/^.*\) /, "")
        age = up - $20 / ticks
        if (age > 0) printf "%.4f", ($12 + $13) / ticks / age
    }' /proc/"$1"/stat 2>/dev/null
}

run() { # label, format, stream endpoint or "", receiver wanted (yes/no)
    local label=$1 format=$2 endpoint=$3 with_receiver=$4
    local rpid="" receiver_rate=""
    if [[ $with_receiver == yes ]]; then
        /usr/bin/python3 "$receiver" "$endpoint" --timeout 60 >/dev/null &
        rpid=$!
    fi
    local args=(--format "$format" --channels 16 --rate 250000 --seconds "$seconds" --dir "$dir")
    [[ -z $endpoint ]] || args+=(--stream "$endpoint")
    "$tool" "${args[@]}" 2>/dev/null >"$dir/stream_cost.out" &
    local pid=$! writer="" io="" w i r
    while kill -0 "$pid" 2>/dev/null; do
        w=$(thread_rate "$pid" adlog-writer)
        i=$(thread_rate "$pid" ZMQbg/IO/0)
        [[ -z $w ]] || writer=$w
        [[ -z $i ]] || io=$i
        if [[ -n $rpid ]]; then
            r=$(process_rate "$rpid")
            [[ -z $r ]] || receiver_rate=$r
        fi
        sleep 0.5
    done
    wait "$pid" || true
    [[ -z $rpid ]] || wait "$rpid" || true
    local line
    line=$(cat "$dir/stream_cost.out")
    echo "$line" >>"$dir/stream_cost.jsonl"
    local lost verified
    lost=$(grep -o '"lost_words":[0-9]*' <<<"$line" | cut -d: -f2)
    verified=$(grep -o '"verified":[a-z]*' <<<"$line" | cut -d: -f2)
    printf '%-5s %-22s writer %s CPU s/s, zmq I/O %s, receiver %s; lost %s, verified %s, load %s\n' \
        "$format" "$label" "${writer:--}" "${io:--}" "${receiver_rate:--}" "${lost:--}" \
        "${verified:--}" "$(cut -d' ' -f1 /proc/loadavg)"
}

for ((round = 1; round <= rounds; ++round)); do
    for format in $formats; do
        run "off" "$format" "" no
        run "on, no receiver" "$format" "ipc://$dir/stream" no
        run "on, a receiver" "$format" "ipc://$dir/stream" yes
    done
done
