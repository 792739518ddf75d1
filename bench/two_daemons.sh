# Sourced by the two-daemon benchmarks: the release tree they run from, a
# work folder, and the shell functions their in-sandbox script starts with.
#   mb_setup NAME TARGET...  builds the targets in $build/bench-rel and sets
#                            top, build, rel, sandbox and work
#   $mb_sandbox_fns          line, cpu and wait_for, for the sandbox script
mb_setup() {
  local name=$1
  shift
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${HVPD_BUILD:-$top/build}
  rel=$build/bench-rel
  cmake -G Ninja -S "$top" -B "$rel" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVPD_TESTS=ON -DHVPD_BENCH=ON >/dev/null
  ninja -C "$rel" -j "${HVPD_JOBS:-6}" "$@" hvpd_sandbox >/dev/null
  sandbox=$rel/tests/support/hvpd_sandbox
  work=$(mktemp -d "$build/$name.XXXXXX")
  chmod 0755 "$work"  # the daemons run as the Bluetooth user
  [ -n "${HVPD_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
}

mb_sandbox_fns='
  line() {  # a pty at $1 to a new emulated controller
    socat PTY,link="$1",raw,echo=0 UNIX-CONNECT:/tmp/bt-server-bredr &
    for i in $(seq 500); do [ -e "$1" ] && break; sleep 0.01; done
    chmod 0666 "$(readlink -f "$1")"
  }
  cpu() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
  wait_for() {  # text, file, tenths of a second
    for i in $(seq "$3"); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
    return 1
  }
'
