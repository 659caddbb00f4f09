#!/usr/bin/env bash
# ./run as a new user meets it: it builds every program the README sends the user to (the
# logger, the viewer that View (F2) starts, the companion tools), each program this build
# installs among them, then starts the logger in the directory it was called from, or, without
# a display, says how to start it under xvfb-run. Run on a copy of the script with cmake, and
# the package and locale queries of scripts/deps.sh, replaced by stand-ins, so that no build
# tree or system is touched.
# Usage: run_script_test.sh <source dir> "<programs this build installs>" <work dir>
set -euo pipefail

fail() {
  echo "FAIL: $*"
  exit 1
}

source_dir=$(realpath "$1")
read -ra installed <<<"$2"
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work/tree/scripts" "$work/stubs" "$work/caller"
tree=$work/tree
cp "$source_dir/run" "$tree/run"
cp "$source_dir/scripts/deps.sh" "$tree/scripts/deps.sh"

# cmake notes each call; a build makes each target it is asked for a stand-in program that
# says how it was started.
cat >"$work/stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
if [ "$1" = --build ]; then
  dir=$2
  shift 2
  while [ $# -gt 0 ] && [ "$1" != --target ]; do shift; done
  [ $# -gt 0 ] && shift
  mkdir -p "$dir/bin"
  for target in "$@"; do
    printf '#!/bin/sh\necho "started %s $* in $PWD"\n' "$target" >"$dir/bin/$target"
    chmod +x "$dir/bin/$target"
  done
fi
STUB
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/stubs/dpkg-query"
printf '#!/bin/sh\necho de_DE.utf8\n' >"$work/stubs/locale"
chmod +x "$work/stubs/"*
export CMAKE_CALLS=$work/cmake-calls
export PATH=$work/stubs:$PATH

# Without a display.
status=0
(cd "$work/caller" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tree/run" --x) \
  >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ "$status" -eq 1 ] || fail "without a display ./run ended with $status: $(cat "$work/err.txt")"
expected="No display found. To run the logger without one, start it under a virtual X server:
  cd '$work/caller' && xvfb-run -a '$tree/build/bin/adlog'"
[ "$(cat "$work/err.txt")" = "$expected" ] || fail "without a display ./run said:
$(cat "$work/err.txt")"

[ "$(sed -n 1p "$CMAKE_CALLS")" = "-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo" ] ||
  fail "./run configured with: $(sed -n 1p "$CMAKE_CALLS")"
build_call=$(grep -- '^--build ' "$CMAKE_CALLS") || fail "./run built nothing: $(cat "$CMAKE_CALLS")"
targets=$(sed 's/.* --target //' <<<"$build_call" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$targets" = "adlog adlog-convert adlog-info adlog-latency adlog-record adlog-view " ] ||
  fail "./run builds: $targets"
for program in "${installed[@]}"; do
  grep -qw -- "$program" <<<"$targets" || fail "./run does not build $program, which is installed"
done
echo "./run builds: $targets"

# With a display: the logger, with the arguments given, in the caller's directory.
started=$(cd "$work/caller" && QT_QPA_PLATFORM=offscreen "$tree/run" --x 'a b' 2>&1) ||
  fail "with a display ./run failed: $started"
[ "$started" = "started adlog --x a b in $work/caller" ] || fail "with a display ./run: $started"
echo "./run starts the logger in the directory it was called from"
rm -rf "$work"
