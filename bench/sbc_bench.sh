#!/usr/bin/env bash
# Builds the SBC encoder benchmark in the release tree (bench/release_tree.sh)
# and runs it beside libsbc (in the same process) and sbcenc (Debian
# libsbc-dev, sbc-tools). Extra arguments go to sbc_bench, e.g.
# --seconds=120 --runs=21 --benchmark_filter=none.
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release
set -euo pipefail
command -v sbcenc >/dev/null || { echo "sbcenc missing: apt-get install sbc-tools" >&2; exit 1; }
pkg-config --exists sbc || { echo "libsbc missing: apt-get install libsbc-dev" >&2; exit 1; }
. "$(dirname "$0")/release_tree.sh"
bench_release_tree sbc_bench
exec "$rel/bench/sbc_bench" "$@"
