# Sourced by every bench script: the one release tree the benches run from.
# shellcheck shell=bash
#   bench_release_tree [--tests] TARGET...
# Sets top, build and rel. rel is $build/release, the tree scripts/test and
# scripts/run build (RelWithDebInfo): it is reused when it is there, never a
# second tree beside it. Only what it lacks is switched on in it: the
# benchmarks (HVPD_BENCH), and with --tests the test helpers the two-daemon
# benches start (HVPD_TESTS; scripts/run builds the tree without them). A
# missing tree is configured as scripts/test does. Then the targets are built
# (ninja rebuilds only what is out of date).
#   HVPD_BUILD=DIR  build trees (default: build)
bench_release_tree() {
  local tests=OFF
  if [ "${1:-}" = --tests ]; then
    tests=ON
    shift
  fi
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${HVPD_BUILD:-$top/build}
  rel=$build/release
  local cache=$rel/CMakeCache.txt args=()
  if [ ! -f "$cache" ]; then
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHVPD_BENCH=ON -DHVPD_TESTS=ON -DHVPD_WERROR=ON)
  else
    grep -q '^HVPD_BENCH:BOOL=ON' "$cache" || args+=(-DHVPD_BENCH=ON)
    [ "$tests" = OFF ] || grep -q '^HVPD_TESTS:BOOL=ON' "$cache" || args+=(-DHVPD_TESTS=ON)
  fi
  if [ ${#args[@]} -gt 0 ] || [ ! -f "$rel/build.ninja" ]; then
    echo "bench: configuring $rel ${args[*]}" >&2
    cmake -G Ninja -S "$top" -B "$rel" "${args[@]}" >/dev/null
  fi
  ninja -C "$rel" -j "${HVPD_JOBS:-6}" "$@" >/dev/null
}
