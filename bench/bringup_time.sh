#!/usr/bin/env bash
# Time from process start to device status 0 against btvirt, over N runs
# (default 20), each in a fresh sandbox; prints every run and the median.
#   HVPD_BUILD=DIR  build trees (default: build); uses release/runtime/main/hvpd
#                   and asan/tests/support/hvpd_sandbox
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${HVPD_BUILD:-$top/build}
runs=${1:-20}
hvpd=$(realpath "$build/release/runtime/main/hvpd")
sandbox=$build/asan/tests/support/hvpd_sandbox
[[ -x $hvpd && -x $sandbox ]] || { echo "build hvpd (release) and hvpd_sandbox (asan) first" >&2; exit 1; }

# One run inside the sandbox: device-manager traces on through the trace
# properties, start the daemon, poll its log for the device-up line.
one_run='
  set -e
  mkdir -p "$HVPD_ROOT/data/property"
  printf 2 > "$HVPD_ROOT/data/property/service.qlmr.bt.TRC_BTAPP"
  printf 4 > "$HVPD_ROOT/data/property/service.qlmr.bt.TRC_BTM"
  chmod 0666 "$(readlink -f "$HVPD_PTY")"
  log=$HVPD_ROOT/hvpd.log
  t0=$(date +%s%N)
  HVPD_LOG_FILE=$log "$0" -hp /dev/ttyHS0 2>/dev/null &
  pid=$!
  for i in $(seq 4000); do
    if grep -q "btm: device status 0" "$log" 2>/dev/null; then
      t1=$(date +%s%N); kill -TERM $pid; wait $pid || true
      echo $(( (t1 - t0) / 1000 )); exit 0
    fi
    sleep 0.002
  done
  kill -KILL $pid; echo timeout; exit 1'

times=()
for i in $(seq "$runs"); do
  us=$("$sandbox" -- sh -c "$one_run" "$hvpd" | tail -1)
  echo "run $i: $us us"
  times+=("$us")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "median: %.1f ms over %d runs\n", m / 1000, NR}'
