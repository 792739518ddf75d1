#!/bin/sh
# Builds the release tree with the benchmarks and runs the SBC encoder
# benchmark beside libsbc (in the same process) and sbcenc (Debian libsbc-dev,
# sbc-tools). Extra arguments go to sbc_bench, e.g.
# --seconds=120 --runs=21 --benchmark_filter=none.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${HVPD_BENCH_TREE:-/tmp/hvpd-bench}
command -v sbcenc >/dev/null || { echo "sbcenc missing: apt-get install sbc-tools" >&2; exit 1; }
pkg-config --exists sbc || { echo "libsbc missing: apt-get install libsbc-dev" >&2; exit 1; }
cmake -G Ninja -S "$src" -B "$build" -DHVPD_BENCH=ON -DHVPD_TESTS=OFF >/dev/null
nice ninja -C "$build" sbc_bench
exec "$build/bench/sbc_bench" "$@"
