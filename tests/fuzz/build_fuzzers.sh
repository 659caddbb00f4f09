#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer:
# the project's sources they use once, into an archive, then each target against it. Exits 77
# (skipped) when there is no clang.
#
#   build_fuzzers.sh SOURCE_ROOT OUT_DIR GENERATED_DIR "LIBRARY SOURCES" TARGET...
#
# LIBRARY SOURCES are paths from SOURCE_ROOT, separated by spaces.
# Each TARGET is tests/fuzz/TARGET_fuzz.cpp; its program is OUT_DIR/TARGET-fuzzer.
set -euo pipefail
root=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
generated=$3
read -ra sources <<<"$4"
shift 4

clang=${ADLOG_FUZZ_CXX:-}
if [ -z "$clang" ]; then
  clang=$(command -v clang++ || command -v clang++-14 || true)
fi
if [ -z "$clang" ]; then
  echo "clang++ not found: fuzzing skipped"
  exit 77
fi

flags=(-std=c++20 -O1 -g -Wall -Wextra -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -I"$root" -I"$generated")
objects="$out/objects"
rm -rf "$objects"
mkdir -p "$objects"
# Two at a time: the sources are few, and the suite runs other tests beside. The sources are
# named from the source root.
cd "$root"
printf '%s\n' "${sources[@]}" | xargs -P 2 -I{} sh -c \
  'f=$1; shift; exec "$@" -fsanitize=fuzzer-no-link -c "$f" -o "'"$objects"'/$(echo "$f" | tr / _).o"' \
  sh {} "$clang" "${flags[@]}"
rm -f "$out/libfuzzed.a"
ar rcs "$out/libfuzzed.a" "$objects"/*.o

for name in "$@"; do
  "$clang" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/${name}_fuzz.cpp" "$out/libfuzzed.a" \
    -o "$out/$name-fuzzer"
done
echo "built: $*"
