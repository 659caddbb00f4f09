#!/usr/bin/env bash
# Ending the real program in the middle of a raw run in every way a session can end it: SIGTERM,
# SIGINT and SIGHUP, the window destroyed by another client, and the X server going away. Each
# must take the run through Stop, so that the log is the board's stream in whole buffers; the
# signals and the destroyed window must also end the program with status 0.
# Usage: end_signals_test.sh <adlog> <verify_raw_log> <output directory> [case...]
# Cases: sigterm sigint sighup window-destroyed display-lost (all by default).
set -euo pipefail

program=$(realpath "$1")
verify_raw_log=$(realpath "$2")
out=$(realpath -m "$3")

for tool in Xvfb xdotool xdpyinfo timeout env; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
mkdir -p "$out"
rm -rf "$out"/run.*

unset QT_QPA_PLATFORM
shopt -s nullglob
# The bounds only end a hung run; on a loaded machine everything may be slow.
limit=90
raw_bytes=$((64 * 30720))

work=$(mktemp -d "$out/run.XXXXXX")
server_pid=""
program_pid=""

fail() {
  echo "FAIL: $*"
  echo "working directory kept: $work"
  ls -l "$work" || true
  exit 1
}

cleanup() {
  [ -z "$program_pid" ] || kill -9 "$program_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

poll() {
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

raw_log_grew() {
  local files=(*" 62500 Hz @ 1 Raw.bin")
  [ ${#files[@]} -eq 1 ] && [ "$(stat -c %s "${files[0]}")" -gt "$raw_bytes" ]
}

# A virtual X server of our own, so that one case can take it away.
start_server() {
  local number deadline
  for number in $(seq $((300 + $$ % 400)) 799); do
    { [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; } && continue
    Xvfb ":$number" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    server_pid=$!
    export DISPLAY=":$number"
    deadline=$((SECONDS + limit))
    # A server that lost the race for this number ends at once: try the next one.
    while kill -0 "$server_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.2
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  done
  fail "no virtual X server started"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

run_case() { # name, how to end: a signal name, "windowclose" or "server"
  local name=$1 how=$2
  local dir="$work/$name"
  mkdir -p "$dir"
  cd "$dir"
  start_server
  # A shell without job control starts background programs with SIGINT ignored; the user's
  # terminal would not.
  env --default-signal=INT,HUP,TERM "$program" >"$dir/program.out" 2>&1 &
  program_pid=$!
  local window
  window=$(timeout "$limit" xdotool search --sync --onlyvisible --name '^A/D Logging Demo$' |
    head -n 1) || fail "$name: the window did not appear"
  timeout "$limit" xdotool windowfocus --sync "$window" || fail "$name: no focus"
  # From the memo back to the log format group, up to "Raw (.bin)", and Go.
  xdotool mousemove --window "$window" 60 200 click 1
  xdotool key shift+Tab shift+Tab Up Return
  poll raw_log_grew || fail "$name: no growing raw log"

  case "$how" in
  windowclose) xdotool windowclose "$window" ;;
  server) stop_server ;;
  *) kill -s "$how" "$program_pid" ;;
  esac
  timeout "$limit" tail --pid="$program_pid" -f /dev/null ||
    fail "$name: the program did not end"
  local status=0
  wait "$program_pid" || status=$?
  program_pid=""
  [ -z "$server_pid" ] || stop_server
  if [ "$how" != server ] && [ "$status" -ne 0 ]; then
    fail "$name: the program ended with status $status: $(cat "$dir/program.out")"
  fi
  local files=(*" Raw.bin")
  [ ${#files[@]} -eq 1 ] || fail "$name: not one raw log: ${files[*]}"
  # Samples the board marked lost on a loaded machine are not the point here: the log must hold,
  # in whole buffers, everything the board delivered.
  "$verify_raw_log" --gaps-allowed "${files[0]}" ||
    fail "$name: the raw log is not the board's stream, whole"
  echo "$name: status $status, log $(stat -c %s "${files[0]}") bytes, complete"
}

cases=("${@:4}")
[ ${#cases[@]} -gt 0 ] || cases=(sigterm sigint sighup window-destroyed display-lost)
for name in "${cases[@]}"; do
  case "$name" in
  sigterm) run_case sigterm TERM ;;
  sigint) run_case sigint INT ;;
  sighup) run_case sighup HUP ;;
  window-destroyed) run_case window-destroyed windowclose ;;
  display-lost) run_case display-lost server ;;
  *) fail "no such case: $name" ;;
  esac
done

trap - EXIT
cd "$out"
rm -rf "$work"
