# Sourced by ./run and ./test: installs the Debian packages the project needs, quietly when
# they are all there already.
adlog_packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libhdf5-dev
  qt6-base-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool xclip x11-utils imagemagick
  python3-numpy python3-h5py
)

adlog_install_deps() {
  local missing=()
  local p
  for p in "${adlog_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

adlog_jobs() {
  nproc 2>/dev/null || echo 2
}
