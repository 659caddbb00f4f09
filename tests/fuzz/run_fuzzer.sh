#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# then fuzzes it for a while, starting from its seed corpus. Fails on any crash, sanitizer report
# or failed property; exits 77 (skipped) when there is no clang.
#
#   run_fuzzer.sh NAME SECONDS SOURCE_ROOT OUT_DIR SOURCES...
#
# New inputs found go to OUT_DIR/corpus-NAME; a failing input is left in OUT_DIR.
set -euo pipefail
name=$1 seconds=$2
root=$(cd "$3" && pwd)
out=$(mkdir -p "$4" && cd "$4" && pwd)
shift 4

clang=${ADLOG_FUZZ_CXX:-}
if [ -z "$clang" ]; then
  clang=$(command -v clang++ || command -v clang++-14 || true)
fi
if [ -z "$clang" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 77
fi

mkdir -p "$out/corpus-$name"
"$clang" -std=c++20 -O1 -g -Wall -Wextra -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$@" -o "$out/$name-fuzzer"

cd "$out"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"./$name-fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/$name-" \
  "$out/corpus-$name" "$root/tests/fuzz/corpus/$name"
