#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack from this build, unpacked with dpkg-deb
# into a temporary root and checked from there. Every installed program answers --help and
# --version without a display, the logger starts on a virtual X server with the simulated board
# loaded from the installed driver directory and, for a user without real-time rights, records a
# complete log and says in the memo how to get them; the menu entries validate, the viewer's
# declares the log types it opens (the raw log's in the package's MIME file), every program has
# a man page that renders without warnings, `man adlog` names every other program, the
# installed README names installed programs, pages and documents only, with no sudo, and
# lintian finds no error (its warnings are listed). Installed by dpkg into a root of its own,
# the package gives no file capabilities or set-id bits, creates the group adlog, ships its
# limits file as a configuration file (an edit survives a reinstallation and a removal, a purge
# deletes it; an earlier version's copy written by its script makes way without a question),
# and takes capabilities an earlier version gave away; where this machine lets PAM raise limits,
# a member of the group logged in gets them.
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
  setcap setpriv prlimit update-mime-database; do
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

# man adlog's SEE ALSO names every other program.
see_also=$(zcat "$root/usr/share/man/man1/adlog.1.gz" | sed -n '/^\.SH SEE ALSO/,/^\.SH/p' | sed 's/\\-/-/g')
for program in "${programs[@]}"; do
  [ "$program" = adlog ] && continue
  grep -qxF ".BR $program (1)," <<<"$see_also" || grep -qxF ".BR $program (1)" <<<"$see_also" ||
    fail "man adlog's SEE ALSO does not name $program: $see_also"
done

# The installed README: the paths it names are installed ones (no build tree, no page of the
# source tree, no command through sudo), and each program, page, document and file it names
# under /usr or /etc is in the package.
readme="$root/usr/share/doc/adlog/README.md"
[ -f "$readme" ] || fail "no README in /usr/share/doc/adlog"
if grep -nE 'build/|docs/|packaging/|sudo|<!--|-->' "$readme"; then
  fail "the installed README names the source tree or sudo (lines above)"
fi
for path in $(grep -oE '`/(usr|etc)/[^` ]*`' "$readme" | tr -d '`' | sort -u); do
  [ -e "$root$path" ] || fail "the installed README names $path, which the package does not have"
done
for page in $(grep -oE '`man [a-z-]+`' "$readme" | sed 's/`man \(.*\)`/\1/' | sort -u); do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "the installed README names man $page"
done
for program in $(grep -oE '^- `adlog[a-z-]*' "$readme" | sed 's/^- `//' | sort -u); do
  [ -x "$root/usr/bin/$program" ] || fail "the installed README names $program, not installed"
done
echo "installed README: $(grep -oE '`/(usr|etc)/[^` ]*`' "$readme" | sort -u | tr -d '`' | tr '\n' ' ')"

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

# The viewer opens raw and CSV logs: its entry says so, and the MIME file the package adds
# makes a raw log's name the raw log's type.
if has_program adlog-view; then
  mime_types=$(sed -n 's/^MimeType=//p' "$root/usr/share/applications/adlog-view.desktop")
  [ "$mime_types" = "application/x-adlog-raw-log;text/csv;" ] ||
    fail "adlog-view's menu entry declares '$mime_types'"
  mime=$out/mime
  mkdir -p "$mime/packages"
  cp "$root/usr/share/mime/packages/adlog.xml" "$mime/packages/" || fail "no MIME file for adlog"
  update-mime-database "$mime" 2>"$out/mime.txt" || fail "update-mime-database: $(cat "$out/mime.txt")"
  grep -qxF "50:application/x-adlog-raw-log:* Raw.bin:cs" "$mime/globs2" ||
    fail "the raw log's type does not go by its name: $(cat "$mime/globs2")"
  echo "adlog-view opens: $mime_types"
fi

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
  ! grep -q sudo "$out/install.txt" || fail "the installation's advice uses sudo: $(cat "$out/install.txt")"

  local gid
  gid=$(sed -n 's/^adlog:x:\([0-9]*\):$/\1/p' "$system/etc/group")
  [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group adlog: $(grep adlog "$system/etc/group")"
  local limits=$system/etc/security/limits.d/adlog.conf
  [ -f "$limits" ] || fail "no limits file for the group"
  [ "$(cat "$root/DEBIAN/conffiles")" = /etc/security/limits.d/adlog.conf ] ||
    fail "the package's configuration files: $(cat "$root/DEBIAN/conffiles")"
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

  # An administrator's edit of the limits file survives installing again and a removal, as a
  # configuration file's does; a purge deletes it. The group stays (files may be its).
  local edited=$out/limits-edited
  { cat "$limits"; echo "@adlog - nice -5"; } >"$edited"
  cp "$edited" "$limits"
  "${dpkg[@]}" -i "$deb" </dev/null >"$out/install.txt" 2>&1 ||
    fail "dpkg -i over an edited limits file: $(cat "$out/install.txt")"
  cmp -s "$edited" "$limits" || fail "installing again replaced the edited limits file"
  "${dpkg[@]}" -r adlog >"$out/remove.txt" 2>&1 || fail "dpkg -r: $(cat "$out/remove.txt")"
  [ ! -e "$system/usr/bin/adlog" ] || fail "the logger is left after removal"
  cmp -s "$edited" "$limits" || fail "removal did not keep the edited limits file"
  "${dpkg[@]}" -i "$deb" </dev/null >/dev/null 2>&1 || fail "dpkg -i after removal"
  cmp -s "$edited" "$limits" || fail "installing after removal replaced the edited limits file"
  "${dpkg[@]}" -P adlog >"$out/remove.txt" 2>&1 || fail "dpkg -P: $(cat "$out/remove.txt")"
  [ ! -e "$limits" ] || fail "the limits file is left after purge"
  [ -z "$(ls -A "$system/etc/security/limits.d" 2>/dev/null)" ] ||
    fail "left in limits.d after purge: $(ls -A "$system/etc/security/limits.d")"
  echo "limits file: an edit survives installing again and removal; purge deletes it"

  # An earlier version wrote the limits file from its post-installation script, a copy of its
  # /usr/share/adlog/limits.conf: upgrading from it installs this version's without a question.
  local old=$out/old-version
  rm -rf "$old"
  dpkg-deb -R "$deb" "$old"
  rm -rf "$old/etc" "$old/DEBIAN/conffiles" "$old/DEBIAN/preinst" "$old/DEBIAN/md5sums"
  mkdir -p "$old/usr/share/adlog"
  { echo "# an earlier version's limits file"; grep -v '^#' "$root/etc/security/limits.d/adlog.conf"; } \
    >"$old/usr/share/adlog/limits.conf"
  cat >"$old/DEBIAN/postinst" <<'OLD'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  groupadd --force --system ${DPKG_ROOT:+--prefix "$DPKG_ROOT"} adlog
  mkdir -p "${DPKG_ROOT:-}/etc/security/limits.d"
  cp "${DPKG_ROOT:-}/usr/share/adlog/limits.conf" "${DPKG_ROOT:-}/etc/security/limits.d/adlog.conf"
fi
OLD
  printf '#!/bin/sh\nset -e\ncase "$1" in remove|purge) rm -f "${DPKG_ROOT:-}/etc/security/limits.d/adlog.conf";; esac\n' \
    >"$old/DEBIAN/postrm"
  chmod 755 "$old/DEBIAN/postinst" "$old/DEBIAN/postrm"
  sed -i 's/^Version: .*/Version: 0.0.1/' "$old/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$old" "$out/old.deb" >/dev/null || fail "could not build the earlier version"
  "${dpkg[@]}" -i "$out/old.deb" >"$out/install.txt" 2>&1 || fail "dpkg -i of the earlier version: $(cat "$out/install.txt")"
  cmp -s "$old/usr/share/adlog/limits.conf" "$limits" || fail "the earlier version wrote no limits file"
  "${dpkg[@]}" -i "$deb" </dev/null >"$out/install.txt" 2>&1 ||
    fail "the upgrade from a version that wrote the limits file: $(cat "$out/install.txt")"
  cmp -s "$root/etc/security/limits.d/adlog.conf" "$limits" ||
    fail "after the upgrade the limits file is not this version's: $(cat "$limits")"
  [ -z "$(ls -A "$system/etc/security/limits.d" | grep -vx adlog.conf)" ] ||
    fail "left in limits.d after the upgrade: $(ls -A "$system/etc/security/limits.d")"
  "${dpkg[@]}" -P adlog >/dev/null 2>&1 || fail "dpkg -P after the upgrade"
  [ ! -e "$limits" ] || fail "the limits file is left after purging the upgraded package"
  echo "upgrade from a version that wrote the limits file: this version's, without a question"
  rm -rf "$system" "$old"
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
