#!/usr/bin/env bash
# The log folder with the real programs on a virtual X server: the logger, started elsewhere
# with a folder chosen at an earlier start, records there (Enter for Go, closing the window
# ends the run through Stop); the viewer, started without a file from yet another directory,
# opens the newest log of that folder.
# Usage: log_folder_xvfb_test.sh <adlog> <adlog-view> <x11_close_window> <output directory>
set -euo pipefail
source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

program=$(realpath "$1")
viewer=$(realpath "$2")
close_window=$(realpath "$3")
out=$(realpath -m "$4")

[ -n "${XDG_CONFIG_HOME:-}" ] || fail "XDG_CONFIG_HOME is not set: the user's own settings would be used"
require_tools Xvfb xdpyinfo xdotool timeout
rm -rf "$out"
mkdir -p "$out/started-here" "$out/chosen folder" "$XDG_CONFIG_HOME/adlog"
chosen="$out/chosen folder"
# As the window remembers a choice.
printf '[General]\nLogFolder=%s\n' "$chosen" >"$XDG_CONFIG_HOME/adlog/adlog.conf"
start_xvfb 800x600
shopt -s nullglob

cd "$out/started-here"
start_logger "$program" || fail "the window did not appear or take the focus"
xdotool key --window "$logger_window" Return
cd "$chosen"
poll log_grew_past " All.csv" 100000 || fail "no log grew in the chosen folder: $(ls -A "$chosen")"
"$close_window" "$logger_window"
wait_for_end "$logger_pid" || fail "the logger did not end when its window was closed"
[ "$status" -eq 0 ] || fail "the logger ended with status $status"

[ -z "$(ls -A "$out/started-here")" ] || fail "files in the start directory: $(ls -A "$out/started-here")"
logs=(*" All.csv")
[ ${#logs[@]} -eq 1 ] || fail "expected one log in the chosen folder, found: $(ls -A)"
grep -q '"state": *"complete"' "${logs[0]}.json" || fail "the run record is not complete: $(cat "${logs[0]}.json")"

cd "$out"
"$viewer" &
viewer_pid=$!
end_at_exit+=("$viewer_pid")
find_window "^${logs[0]} - adlog-view\$" >/dev/null || fail "the viewer did not open ${logs[0]}"
echo "logged to $chosen/${logs[0]}; the viewer opened it"
