#!/usr/bin/env bash
# adlog-throughput as the benchmarks run it: without --keep nothing of its run stays behind (its
# log, the log's run record, a folder it made), while what was in a folder before stays; with
# --keep the log and its record stay. And the count of other programs' real-time threads that
# bench/throughput/common.sh adds to its line: every real-time thread of another process (other
# runs' adlog-* and boardsim-* threads too), none of the tool's own, no kernel thread.
# Usage: throughput_tool_test.sh <adlog-throughput> <source dir> <work dir>
set -euo pipefail

fail() {
  echo "FAIL: $*"
  exit 1
}

tool=$(realpath "$1")
source_dir=$(realpath "$2")
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"

run() { # folder option, then the tool's options
  "$tool" --format raw --channels 2 --rate 2000 --seconds 0.3 "$@" 2>"$work/stderr.txt" ||
    fail "adlog-throughput $*: $(cat "$work/stderr.txt")"
}

# A folder it makes, given or in TMPDIR, is gone again.
run --dir "$work/made" >/dev/null
[ ! -e "$work/made" ] || fail "left in the folder it made: $(ls -A "$work/made")"
mkdir "$work/tmp"
TMPDIR=$work/tmp run >/dev/null
[ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"

# A folder that was there keeps what it held, another run's log and record included.
mkdir "$work/kept"
other="20261215_142509 2000 Hz @ 1 Raw.bin"
touch "$work/kept/notes.txt" "$work/kept/$other" "$work/kept/$other.json"
run --dir "$work/kept" >/dev/null
left=$(cd "$work/kept" && ls -A | sort | tr '\n' '|')
[ "$left" = "$other|$other.json|notes.txt|" ] || fail "the folder that was there holds: $left"

# --keep: the log and its record.
line=$(run --dir "$work/keep" --keep)
log=$(sed -n 's/.*"log":"\([^"]*\)".*/\1/p' <<<"$line")
[ -f "$log" ] && [ -f "$log.json" ] || fail "--keep did not keep the log and its record: $line"
echo "without --keep nothing stays; with --keep the log and its record"

# Lines of ps -eLo pid=,ppid=,rtprio= while the tool (process 4242) runs.
source "$source_dir/bench/throughput/common.sh"
counted=$(other_rt_threads 4242 <<'PS'
    1     0      -
   18     2     99
    2     0      -
 4242  4000     80
 4242  4000     40
 4242  4000     99
 4242  4000      -
 5151  5000     80
 5151  5000     40
 5151  5000     99
 6000     1      1
 6001     1      -
PS
)
[ "$counted" -eq 4 ] || fail "other real-time threads counted: $counted, expected 4"
echo "other_rt counts another run's threads and no kernel thread"
rm -rf "$work"
