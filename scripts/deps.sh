# Sourced by ./run and ./test: installs the Debian packages the project needs, quietly when
# they are all there already.
adlog_packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libhdf5-dev libssl-dev libxxhash-dev
  qt6-base-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool xclip x11-utils imagemagick
  python3 python3-numpy python3-h5py
  rt-tests
  dpkg-dev file lintian desktop-file-utils shared-mime-info man-db groff-base libcap2-bin
  locales
)

adlog_install_deps() {
  local missing=()
  local p
  for p in "${adlog_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The number conversions are tested in a locale whose decimal separator is a comma.
  if ! locale -a 2>/dev/null | grep -qx 'de_DE\.utf8'; then
    echo "Generating the de_DE.UTF-8 locale"
    $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
  fi
}

adlog_jobs() {
  nproc 2>/dev/null || echo 2
}
