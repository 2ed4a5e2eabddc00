# Shared set-up for scripts/test and scripts/run: installs the Debian packages
# that building, testing and running need, when any of them is missing.
# Sourced, not run.

FRAMESTREAM_PACKAGES=(
  g++ cmake make pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev
  libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev libopencv-videoio-dev
  libopencv-highgui-dev libjpeg62-turbo-dev
  libx11-dev libxcb1-dev
  xvfb xdotool imagemagick x11-apps
  libmicrohttpd-dev nlohmann-json3-dev libcrypt-dev chromium curl
  help2man prometheus
  nats-server libnats-dev openssl
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
)

# Prints the packages of FRAMESTREAM_PACKAGES that are not installed.
framestream_missing_packages() {
  local package
  for package in "${FRAMESTREAM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "$package"
    fi
  done
}

# Installs the missing packages with apt-get, as root or through sudo.
framestream_ensure_packages() {
  local missing
  missing=$(framestream_missing_packages)
  [ -z "$missing" ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "error: missing packages and no sudo: $missing" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing: $(echo $missing | tr '\n' ' ')"
  "${sudo[@]}" apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq $missing
}

# Configures and builds one CMake preset; the configure log is shown only
# when configuring fails.
framestream_build() {
  local preset=$1 log
  log=$(mktemp)
  if ! cmake --preset "$preset" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  cmake --build --preset "$preset" -j "$(nproc)"
}

# Starts a 3-node NATS cluster on free loopback ports (scripts/nats-cluster)
# for the tests, exports its client URLs as FRAMESTREAM_NATS_URLS, and stops
# it by its pids when the calling shell exits, whatever the outcome.
framestream_start_nats_cluster() {
  FRAMESTREAM_NATS_DIR=$(mktemp -d)
  trap 'scripts/nats-cluster stop "$FRAMESTREAM_NATS_DIR"; rm -rf "$FRAMESTREAM_NATS_DIR"' EXIT
  FRAMESTREAM_NATS_URLS=$(scripts/nats-cluster start "$FRAMESTREAM_NATS_DIR")
  export FRAMESTREAM_NATS_URLS
}
