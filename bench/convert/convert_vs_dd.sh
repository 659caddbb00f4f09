#!/bin/sh
# adlog-convert's text output into a file beside dd writing as many bytes into a new file with
# the same durability (fsync at the end), and adlog-convert into /dev/null;
# each converter in turn, ROUNDS rounds. The files go beside LOG; removed files get the
# /dev/null run's time to be freed before the next write.
# Usage: convert_vs_dd.sh LOG FORMAT ROUNDS CONVERTER...
# Prints one line per run: what, round, elapsed s, user s, system s.
set -eu
log=$1 format=$2 rounds=$3
shift 3
dir=$(dirname "$log")
out="$dir/convert-bench.out"
ddout="$dir/convert-bench.dd"
round=1
while [ "$round" -le "$rounds" ]; do
    for converter in "$@"; do
        rm -f "$out" "$ddout"
        /usr/bin/time -f "$converter file $round %e %U %S" "$converter" --force "$format" "$log" "$out"
        bytes=$(stat -c %s "$out")
        rm -f "$out"
        /usr/bin/time -f "dd-fsync-$bytes file $round %e %U %S" \
            dd if=/dev/zero of="$ddout" bs=1M count="$bytes" iflag=count_bytes conv=fsync status=none
        rm -f "$ddout"
        /usr/bin/time -f "$converter null $round %e %U %S" "$converter" --force "$format" "$log" /dev/null
    done
    round=$((round + 1))
done
