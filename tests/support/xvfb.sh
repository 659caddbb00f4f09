# shellcheck shell=bash
# Sourced by the tests that run a window program on a virtual X server of their own: skipping
# where a tool is missing, the server, starting the logger and reading its memo, and waits for a
# window, a growing log or a program's end.
# Every wait ends after `limit` seconds, which only fails a hung test: on a loaded machine
# everything may be slow. The test adds the programs it starts to `end_at_exit`; whatever it
# has not seen end is killed when the script exits, and the server with them.

limit=90
end_at_exit=()
xvfb_pid=""

# A script's failure: the reason on standard output, exit 1. A script that keeps more to show
# defines its own after sourcing this.
fail() {
  echo "FAIL: $*"
  exit 1
}

# Exits with 77 (the test is skipped) unless every named tool is installed.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
}

# Runs the command until it succeeds, for at most `limit` seconds.
poll() {
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Starts a virtual X server with a screen of the given size and points DISPLAY at it. Tests
# running alongside start theirs at the same moment, so each looks for a free number from a
# place of its own.
start_xvfb() { # WxH
  local number deadline
  # The programs under test draw on this server, not offscreen.
  unset QT_QPA_PLATFORM
  for number in $(seq $((300 + $$ % 400)) 799); do
    { [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; } && continue
    Xvfb ":$number" -screen 0 "${1}x24" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$number"
    deadline=$((SECONDS + limit))
    # A server that lost the race for this number ends at once: try the next one.
    while kill -0 "$xvfb_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.2
    done
    stop_xvfb
  done
  echo "FAIL: no virtual X server started"
  exit 1
}

stop_xvfb() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

end_all() {
  local pid
  for pid in "${end_at_exit[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
  done
  stop_xvfb
}
trap end_all EXIT

# The id of the first visible window whose caption matches the pattern, once one shows.
find_window() { # caption pattern
  timeout "$limit" xdotool search --sync --onlyvisible --name "$1" | head -n 1
}

focus_window() { # window id
  timeout "$limit" xdotool windowfocus --sync "$1"
}

# True when the working directory holds exactly one file whose name ends in the suffix, and it
# has grown past the given size: a log being written.
log_grew_past() { # name suffix, bytes
  local files=(*"$1")
  [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] && [ "$(stat -c %s "${files[0]}")" -gt "$2" ]
}

# Waits for the started program to end and puts its exit status in `status`; false when it has
# not ended within `limit` seconds.
wait_for_end() { # pid
  local pid kept=()
  timeout "$limit" tail --pid="$1" -f /dev/null || return 1
  status=0
  wait "$1" || status=$?
  for pid in "${end_at_exit[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  end_at_exit=("${kept[@]}")
}

# Starts the logger as a terminal would (a shell without job control starts background programs
# with SIGINT ignored), waits for its window and gives it the focus. Sets `logger_pid` and
# `logger_window`; false when the window does not appear or take the focus.
start_logger() { # program [file for its output]
  env --default-signal=INT,HUP,TERM "$1" >"${2:-/dev/null}" 2>&1 &
  logger_pid=$!
  end_at_exit+=("$logger_pid")
  logger_window=$(find_window '^A/D Logging Demo$') || return 1
  focus_window "$logger_window"
}

memo=""
# The memo, into `memo`, as a user would get it out: select all, copy, paste elsewhere. The
# memo must have the focus. A copy that the program has not served yet shows at the next try.
read_memo() {
  xdotool key ctrl+a ctrl+c
  memo=$(timeout 10 xclip -o -selection clipboard 2>/dev/null) || memo=""
}

# A screenshot of a window shows it drawn: the window's size, and its controls' many colours
# (text, frames, the memo), not the one colour of a window that never painted.
check_screenshot() { # image, window id
  local size width height colours
  size=$(identify -format '%w %h' "$1") || fail "$1 is not an image"
  eval "$(xdotool getwindowgeometry --shell "$2")"
  [ "$size" = "$WIDTH $HEIGHT" ] || fail "$1 is $size, the window ${WIDTH}x$HEIGHT"
  colours=$(identify -format '%k' "$1")
  [ "$colours" -ge 16 ] || fail "$1 has $colours colours: the window is not drawn"
}
