#!/usr/bin/env bash
# The audio source path's cost and tick timing (bench/av_stream_bench.cc):
# builds what it needs in the release tree (bench/release_tree.sh) and runs
# it, in a sandbox of its own. Arguments go to av_stream_bench (--seconds=N,
# --runs=N). Exits 1, saying why, when it has no figures or misses a goal
# (daemon CPU <= 2x the floor, wake-ups <= media packets + 10 per second on
# the fake controller's realistic buffer set; no underrun on either line).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"
command -v sbcenc >/dev/null || { echo "av_stream: no figures: sbcenc missing (apt-get install sbc-tools)" >&2; exit 1; }
mb_setup av_stream hvpd hvpctl avdt_peer av_stream_bench
# Not exec: the work folder mb_setup made goes with this shell.
"$rel/bench/av_stream_bench" "$@"
