#!/usr/bin/env bash
# Fuzzes one target built by build_fuzzers.sh for a while, starting from its seed corpus. Fails
# on any crash, sanitizer report or failed property; exits 77 (skipped) when it was not built
# (no clang).
#
#   run_fuzzer.sh NAME SECONDS SOURCE_ROOT OUT_DIR
#
# New inputs found go to OUT_DIR/corpus-NAME; a failing input is left in OUT_DIR.
set -euo pipefail
name=$1 seconds=$2
root=$(cd "$3" && pwd)
out=$(mkdir -p "$4" && cd "$4" && pwd)

if [ ! -x "$out/$name-fuzzer" ]; then
  echo "$out/$name-fuzzer not built (no clang?): fuzzing skipped"
  exit 77
fi
mkdir -p "$out/corpus-$name"
cd "$out"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"./$name-fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/$name-" \
  "$out/corpus-$name" "$root/tests/fuzz/corpus/$name"
