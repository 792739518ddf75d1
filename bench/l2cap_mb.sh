#!/usr/bin/env bash
# 1 MB each way over L2CAP between two daemons on btvirt, over N runs
# (default 5), each in a fresh sandbox:
#  - each daemon's host CPU time for the transfer (utime + stime from
#    /proc/PID/stat, from the channel opening to the last byte checked),
#    the daemons being the test-PSM helper tests/support/bin/l2c_peer;
#  - the same bytes pumped as bare ACL packets between two fresh lines to
#    the same emulated air with no stack (bench/acl_pump_bench, process CPU
#    time for both ends), measured in the same run.
# Prints every run, then the medians and the ratio (both daemons together
# against the bare pump; btvirt's own cost is in neither figure).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release,
#                   the release tree (bench/release_tree.sh), building the
#                   three programs it needs there
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"
runs=${1:-5}
mb_setup l2cap_mb l2c_peer acl_pump_bench
peer=$(realpath "$rel/tests/support/l2c_peer")
pump=$(realpath "$rel/bench/acl_pump_bench")

# Inside the sandbox: $1 l2c_peer, $2 acl_pump_bench, $3 the output folder.
one_run="$mb_sandbox_fns"'
  set -e
  peer=$1 pump=$2 out=$3
  for n in a b; do
    mkdir -p "$out/$n/dev" "$out/$n/data/property" "$out/$n/etc/bluetooth" "$out/$n/mnt/sdcard"
    line "$out/$n/dev/ttyHS0"
    chown -R 1002:1002 "$out/$n"
  done
  # Each daemon in its own network namespace (abstract sockets, loopback).
  start() {  # node mode [address]
    unshare -n sh -c "ip link set lo up 2>/dev/null || true
      exec env HVPD_ROOT=\"\$0\" HVPD_LOG_FILE=\"\$0/log\" L2C_PEER_MODE=\"\$1\" L2C_PEER_OUT=\"\$0/out\" \
        L2C_PEER_ADDR=\"\$2\" \"\$3\" -hp /dev/ttyHS0" "$out/$1" "$2" "${3:-}" "$peer" >/dev/null 2>&1 &
  }
  start a listen
  pa=$!
  wait_for "addr " "$out/a/out" 300
  addr=$(sed -n "s/^addr //p" "$out/a/out" | head -1)
  start b connect "$addr"
  pb=$!
  wait_for "^open" "$out/a/out" 600 && wait_for "^open" "$out/b/out" 600
  a0=$(cpu $pa) b0=$(cpu $pb)
  wait_for "^done" "$out/a/out" 1200 && wait_for "^done" "$out/b/out" 1200
  a1=$(cpu $pa) b1=$(cpu $pb)
  echo "$a0 $a1 $b0 $b1 $(getconf CLK_TCK)" > "$out/cpu"
  grep -h "^done" "$out/a/out" "$out/b/out" > "$out/done" || true
  kill -TERM $pa $pb 2>/dev/null || true
  wait $pa $pb 2>/dev/null || true
  line "$out/pa"
  line "$out/pb"
  ACL_PUMP_A=$out/pa ACL_PUMP_B=$out/pb "$pump" --benchmark_format=json > "$out/pump.json" 2>/dev/null || true'

cat > "$work/tools.py" <<'PY'
import json, statistics, sys
if sys.argv[1] == 'cpu':
    a0, a1, b0, b1, hz = [int(x) for x in open(sys.argv[2]).read().split()]
    print('%.1f %.1f' % ((a1 - a0) * 1000 / hz, (b1 - b0) * 1000 / hz))
elif sys.argv[1] == 'pump':
    j = json.load(open(sys.argv[2]))
    b = [x['cpu_time'] for x in j['benchmarks'] if 'error_occurred' not in x]
    print('%.1f' % statistics.median(b) if b else 'none')
elif sys.argv[1] == 'median':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.1f' % statistics.median(v) if v else 'none')
PY

da=() db=() dp=() ratio=()
for i in $(seq "$runs"); do
  out=$work/$i
  mkdir -p "$out"
  "$sandbox" -- sh -c "$one_run" sh "$peer" "$pump" "$out" >/dev/null 2>&1 || true
  read -r a b < <(python3 "$work/tools.py" cpu "$out/cpu" 2>/dev/null || echo "none none")
  p=$(python3 "$work/tools.py" pump "$out/pump.json" 2>/dev/null || echo none)
  ok=$(grep -c "rx=1048576 ok" "$out/done" 2>/dev/null || true)
  echo "run $i: daemon A ${a} ms, daemon B ${b} ms (transfers intact: ${ok}/2), bare ACL pump ${p} ms"
  da+=("$a") db+=("$b") dp+=("$p")
  ratio+=("$(python3 -c "print('%.2f' % (($a + $b) / $p))" 2>/dev/null || echo none)")
done
ma=$(printf '%s\n' "${da[@]}" | python3 "$work/tools.py" median)
mb=$(printf '%s\n' "${db[@]}" | python3 "$work/tools.py" median)
mp=$(printf '%s\n' "${dp[@]}" | python3 "$work/tools.py" median)
echo "median host CPU per MB each way: daemon A $ma ms, daemon B $mb ms, bare ACL pump (both ends) $mp ms"
echo "ratio of medians (A + B) / pump: $(python3 -c "print('%.2f' % (($ma + $mb) / $mp))" 2>/dev/null || echo none)"
echo "median of the per-run ratios: $(printf '%s\n' "${ratio[@]}" | python3 "$work/tools.py" median)"
# A run that measured nothing is a failed bench, not a figure of "none".
for f in "daemon A:$ma" "daemon B:$mb" "bare ACL pump:$mp"; do
  if [ "${f#*:}" = none ]; then
    echo "l2cap_mb: no $(printf '%s' "${f%%:*}") figure in any run (HVPD_BENCH_KEEP=1 keeps the runs' folders)" >&2
    exit 1
  fi
done
