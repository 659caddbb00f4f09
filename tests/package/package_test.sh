#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack from this build, unpacked with dpkg-deb
# into a temporary root and checked from there. Every installed program answers --help and
# --version without a display, the logger starts on a virtual X server with the simulated board
# loaded from the installed driver directory and, for a user without real-time rights, records a
# complete log and says in the memo how to get them; the menu entries validate, every program
# has a man page that renders without warnings, and lintian finds no error (its warnings are
# listed). Installed by dpkg into a root of its own, the package gives no file capabilities or
# set-id bits, creates the group adlog and its limits file, takes capabilities an earlier
# version gave away, and its removal takes the limits file away; where this machine lets PAM
# raise limits, a member of the group logged in gets them.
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
  # As a user without the right: no CAP_SYS_NICE to inherit, real-time and nice limits of 0.
  setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice -- \
    prlimit --rtprio=0:0 --nice=0:0 -- env -u LD_LIBRARY_PATH "$root/usr/bin/adlog" &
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
  grep -qxF "No real-time priority: the acquisition runs at normal priority and may lose samples \
under load. Members of the group adlog get it after logging in again." <<<"$memo" ||
    fail "the memo does not say how to get real-time priority:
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
  setcap setpriv prlimit; do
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
needed=(libc6 libstdc++6 passwd)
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

# No set-id bits and no capabilities in the package: none in its files' modes, and no
# maintainer script that touches capabilities.
if dpkg-deb -c "$deb" | awk '$1 ~ /^-..[sS]|^-.....[sS]/' | grep .; then
  fail "set-id files in the package"
fi
for script in "$root"/DEBIAN/*; do
  ! grep -E 'setcap|cap_' "$script" || fail "$(basename "$script") touches capabilities"
done

# Installed by dpkg into a root of its own, its maintainer scripts run outside it as for a
# cross installation, so that this machine's own system is left alone.
install_checks() {
  local system=$out/system
  rm -rf "$system"
  mkdir -p "$system/var/lib/dpkg/updates" "$system/var/lib/dpkg/info" "$system/etc"
  touch "$system/var/lib/dpkg/status"
  cp /etc/group /etc/gshadow /etc/login.defs "$system/etc/"
  sed -i '/^adlog:/d' "$system/etc/group" "$system/etc/gshadow"
  local dpkg=(dpkg --root="$system" --force-script-chrootless --force-depends --log=/dev/null)
  "${dpkg[@]}" -i "$deb" >"$out/install.txt" 2>&1 || fail "dpkg -i: $(cat "$out/install.txt")"
  grep -q "joins the group adlog" "$out/install.txt" &&
    grep -q "logs out and in again" "$out/install.txt" ||
    fail "the installation does not say how to get the right: $(cat "$out/install.txt")"

  local gid
  gid=$(sed -n 's/^adlog:x:\([0-9]*\):$/\1/p' "$system/etc/group")
  [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group adlog: $(grep adlog "$system/etc/group")"
  local limits=$system/etc/security/limits.d/adlog.conf
  [ -f "$limits" ] || fail "no limits file for the group"
  [ "$(stat -c %a "$limits")" = 644 ] || fail "limits file mode $(stat -c %a "$limits")"
  [ "$(grep -v '^#' "$limits" | grep .)" = "@adlog - rtprio 80
@adlog - memlock 66560" ] || fail "the group's limits: $(grep -v '^#' "$limits")"
  local privileged
  privileged=$(find "$system" -perm /6000 -type f; getcap -r "$system" 2>/dev/null)
  [ -z "$privileged" ] || fail "privileged files after installation: $privileged"
  echo "installed: group adlog ($gid), $(grep -v '^#' "$limits" | tr '\n' ' ')"

  # An upgrade from a version that gave the logger capabilities takes them away; installing
  # again makes no second group.
  setcap cap_sys_nice,cap_ipc_lock+ep "$system/usr/bin/adlog"
  "${dpkg[@]}" -i "$deb" >"$out/install.txt" 2>&1 || fail "dpkg -i again: $(cat "$out/install.txt")"
  [ -z "$(getcap "$system/usr/bin/adlog")" ] || fail "an upgrade kept $(getcap "$system/usr/bin/adlog")"
  [ "$(grep -c '^adlog:' "$system/etc/group")" = 1 ] || fail "the group twice after installing again"

  login_check "$limits"

  # Removal takes the group's rights away with the program; the group stays (files may be its).
  "${dpkg[@]}" -r adlog >"$out/remove.txt" 2>&1 || fail "dpkg -r: $(cat "$out/remove.txt")"
  [ ! -e "$limits" ] || fail "the limits file is left after removal"
  [ ! -e "$system/usr/bin/adlog" ] || fail "the logger is left after removal"
  "${dpkg[@]}" -i "$deb" >/dev/null 2>&1 || fail "dpkg -i after removal"
  [ -f "$limits" ] || fail "no limits file when installed again after removal"
  "${dpkg[@]}" -P adlog >"$out/remove.txt" 2>&1 || fail "dpkg -P: $(cat "$out/remove.txt")"
  [ ! -e "$limits" ] || fail "the limits file is left after purge"
  echo "removal: the group's limits file is gone"
  rm -rf "$system"
}

# A member of the group, logged in through PAM, gets the limits. This needs a root that may
# raise them (CAP_SYS_RESOURCE), and so this machine's own /etc: a user and the file are put
# there for the check and taken away again.
login_undo() {
  rm -f /etc/security/limits.d/adlog.conf
  userdel "$login_user" 2>/dev/null || true
  [ -z "$login_made_group" ] || groupdel adlog 2>/dev/null || true
}

login_check() { # the installed limits file
  if ! (ulimit -Hr 80 && ulimit -Hl 66560) 2>/dev/null; then
    echo "SKIPPED login check: root here cannot raise the real-time and locked-memory limits" \
      "(no CAP_SYS_RESOURCE), so PAM cannot give them at login"
    return 0
  fi
  if [ -e /etc/security/limits.d/adlog.conf ]; then
    echo "SKIPPED login check: this machine has a limits file for adlog of its own"
    return 0
  fi
  login_user=adlogtest$$
  login_made_group=""
  # Taken away however the script ends, a kill by the test's time-out included; the programs
  # and the server it started still end with it.
  trap 'login_undo; end_all' EXIT
  if ! getent group adlog >/dev/null; then
    groupadd --system adlog
    login_made_group=1
  fi
  useradd --no-create-home --home-dir / --shell /bin/sh --groups adlog "$login_user"
  cp "$1" /etc/security/limits.d/adlog.conf
  local got status=0
  got=$(runuser -l "$login_user" -c 'ulimit -r; ulimit -l' 2>&1) || status=$?
  login_undo
  trap end_all EXIT
  [ "$status" -eq 0 ] && [ "$got" = "80
66560" ] || fail "a member of the group logged in has the limits: $got"
  echo "login: a member of the group gets real-time priority 80 and 66560 KiB of locked memory"
}

if [ "$(id -u)" -eq 0 ]; then
  install_checks
else
  echo "SKIPPED installation checks: they need root (dpkg, groupadd)"
fi

rm -rf "$out/root" "$out/cpack/_CPack_Packages"
echo "package checked"
