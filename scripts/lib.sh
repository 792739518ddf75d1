# Shared by scripts/run and scripts/test: package set-up and the build trees.
# shellcheck shell=bash

HVPD_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HVPD_BUILD=${HVPD_BUILD:-$HVPD_TOP/build}
HVPD_JOBS=${HVPD_JOBS:-$(nproc)}

# Debian packages the build, the tests and the peers need.
HVPD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libedit-dev sqlite3 bluez-test-tools bluez-hcidump socat tshark sbc-tools util-linux iproute2 procps
  libsbc-dev python3-vobject libxml2-utils)  # libsbc-dev: only bench/sbc_bench links it, as the reference encoder; python3-vobject and xmllint: independent readers of the vCards and XML we write

hvpd_install_packages() {
  local missing=()
  for p in "${HVPD_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# hvpd_configure DIR [cmake args...]
hvpd_configure() {
  local dir=$1
  shift
  cmake -G Ninja -S "$HVPD_TOP" -B "$dir" "$@" >/dev/null
}

hvpd_build() {
  ninja -C "$1" -j "$HVPD_JOBS"
}

# hvpd_build_release [cmake args...]: the daemon's tree; later arguments win.
hvpd_build_release() {
  hvpd_configure "$HVPD_BUILD/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVPD_TESTS=OFF -DHVPD_BENCH=ON "$@"
  hvpd_build "$HVPD_BUILD/release"
}
