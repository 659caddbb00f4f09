#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack from this build, unpacked with dpkg-deb
# into a temporary root and checked from there. Every installed program answers --help and
# --version without a display, the logger starts on a virtual X server with the simulated board
# loaded from the installed driver directory and records a log, the post-installation script
# gives the logger its real-time rights, the menu entries validate, every program has a man
# page that renders without warnings, and lintian finds no error (its warnings are listed).
# Usage: package_test.sh <build dir> <version> "<installed programs>" <x11_close_window|-> <out>
set -euo pipefail

source "$(dirname "$(realpath "$0")")/../support/xvfb.sh"

fail() {
  echo "FAIL: $*"
  exit 1
}

# The logger from the unpacked root on the virtual display: its window appears under its
# caption, the driver it loaded is the installed one, and a run with the first listed board
# (the simulated one) writes a log and ends with "Done.".
check_installed_logger() { # root, x11_close_window, working directory
  local root=$1 close_window=$2 work=$3
  mkdir -p "$work"
  cd "$work"
  env -u LD_LIBRARY_PATH "$root/usr/bin/adlog" &
  local pid=$!
  end_at_exit+=("$pid")
  local window
  window=$(find_window '^A/D Logging Demo$') || fail "the installed logger's window did not appear"
  local driver
  driver=$(grep -o '/[^ ]*libbremlo\.so.*' "/proc/$pid/maps" | sort -u)
  [ "$driver" = "$root/usr/lib/adlog/libbremlo.so" ] ||
    fail "the logger loaded the driver from '$driver', not from the installed directory"
  focus_window "$window" || fail "the window did not take the focus"

  memo=""
  memo_shows_done() {
    xdotool key ctrl+a ctrl+c
    memo=$(timeout 10 xclip -o -selection clipboard 2>/dev/null) || memo=""
    grep -qxF "Done." <<<"$memo"
  }
  # Go with the defaults: the device list has the focus, showing the first board.
  xdotool key Return
  poll log_grew_past " All.csv" 100000 || fail "no growing log from the installed logger: $(ls)"
  xdotool key Escape
  xdotool mousemove --window "$window" 60 200 click 1
  poll memo_shows_done || fail "the memo does not show the end of the run:
$memo"
  ! grep -q '^Error' <<<"$memo" || fail "the run reported an error:
$memo"

  "$close_window" "$window"
  wait_for_end "$pid" || fail "the logger did not end when closed"
  [ "$status" -eq 0 ] || fail "the logger ended with status $status"
  cd - >/dev/null
}

build=$(realpath "$1")
version=$2
read -ra programs <<<"$3"
close_window=$4
out=$(realpath -m "$5")

for tool in cpack dpkg-deb dpkg-shlibdeps file readelf lintian desktop-file-validate man getcap \
  setcap; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

has_program() {
  local program
  for program in "${programs[@]}"; do
    [ "$program" = "$1" ] && return 0
  done
  return 1
}

rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$out/cpack.log")"
deb="$out/cpack/adlog_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb among: $(ls "$out/cpack")"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

root="$out/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"

# Control fields: the version from the build, dependencies found by dpkg-shlibdeps plus the two
# it cannot see.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version), build version $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needed=(libc6 libstdc++6 libcap2-bin)
has_program adlog && needed+=(libqt6widgets6 qt6-qpa-plugins)
depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for package in "${needed[@]}"; do
  grep -qxF "$package" <<<"$depends_names" || fail "Depends lacks $package"
done

# Exactly the user-facing programs, each finding libraries in the installed driver directory
# only (nothing of the build tree).
installed=$(cd "$root/usr/bin" && ls | sort)
[ "$installed" = "$(printf '%s\n' "${programs[@]}" | sort)" ] ||
  fail "installed programs: $installed; expected: ${programs[*]}"
[ -f "$root/usr/lib/adlog/libbremlo.so" ] || fail "no driver in /usr/lib/adlog"
for program in "${programs[@]}"; do
  paths=$(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  [ "$paths" = '$ORIGIN/../lib/adlog' ] || fail "$program has run path '$paths'"
done

# --help and --version from the installed programs, without a display.
for program in "${programs[@]}"; do
  for option in --help --version; do
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u LD_LIBRARY_PATH \
      "$root/usr/bin/$program" "$option" >"$out/answer.txt" 2>"$out/answer-errors.txt" ||
      status=$?
    [ "$status" -eq 0 ] && [ -s "$out/answer.txt" ] ||
      fail "$program $option: status $status, output: $(cat "$out/answer.txt" "$out/answer-errors.txt")"
  done
  grep -qF "$version" "$out/answer.txt" || fail "$program --version: $(cat "$out/answer.txt")"
done
echo "--help and --version: ${programs[*]}"

# A man page for every program, rendering without a warning.
for program in "${programs[@]}"; do
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "no man page for $program"
done
for page in "$root"/usr/share/man/man1/*; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$out/page.txt" 2>"$out/page-warnings.txt"
  [ -s "$out/page.txt" ] || fail "$page renders empty"
  [ ! -s "$out/page-warnings.txt" ] || fail "$page: $(cat "$out/page-warnings.txt")"
done

# A valid menu entry with its icon for each window program.
for program in adlog adlog-view; do
  entry="$root/usr/share/applications/$program.desktop"
  has_program "$program" || continue
  [ -f "$entry" ] || fail "no menu entry for $program"
  desktop-file-validate "$entry" || fail "$entry does not validate"
  grep -qE "^Exec=$program( |$)" "$entry" || fail "$entry does not start $program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg"
done

# lintian: no errors; warnings are shown.
lintian --fail-on none --tag-display-limit 0 "$deb" >"$out/lintian.txt" 2>&1 ||
  fail "lintian did not run: $(cat "$out/lintian.txt")"
grep -E '^[EW]: ' "$out/lintian.txt" || true
! grep -q '^E: ' "$out/lintian.txt" || fail "lintian reports errors"

# The installed logger on a virtual X server.
if has_program adlog; then
  missing=""
  for tool in Xvfb xdpyinfo xdotool xclip timeout; do
    command -v "$tool" >/dev/null || missing+=" $tool"
  done
  if [ -n "$missing" ] || [ "$close_window" = "-" ]; then
    echo "note: the window check is left out (missing:${missing:- x11_close_window})"
  else
    start_xvfb 800x600
    check_installed_logger "$root" "$(realpath "$close_window")" "$out/window"
    stop_xvfb
    echo "the installed logger ran on the installed driver"
  fi
fi

# Real-time rights: the post-installation script, run as dpkg would on this root, gives the
# logger its capabilities; where it cannot, it says so and the installation still succeeds.
# After the window check, since a program with capabilities takes no library from outside the
# system's directories, which the unpacked root is.
if has_program adlog; then
  if [ "$(id -u)" -eq 0 ]; then
    DPKG_ROOT="$root" sh "$root/DEBIAN/postinst" configure
    rights=$(getcap "$root/usr/bin/adlog")
    [ "$rights" = "$root/usr/bin/adlog cap_ipc_lock,cap_sys_nice=ep" ] ||
      fail "the logger's capabilities: '$rights'"
    echo "real-time rights: $rights"
  else
    echo "note: not root, so the capabilities are not applied here"
  fi
  DPKG_ROOT="$out/nowhere" sh "$root/DEBIAN/postinst" configure 2>"$out/postinst-errors.txt" ||
    fail "the post-installation script fails where setcap cannot work"
  grep -q "real-time rights" "$out/postinst-errors.txt" ||
    fail "no word on the missing real-time rights: $(cat "$out/postinst-errors.txt")"
fi

rm -rf "$out/root" "$out/cpack/_CPack_Packages"
echo "package checked"
