#!/usr/bin/env bash
# Host CPU per MB of an OBEX PUT between two daemons on btvirt, over RFCOMM
# and over L2CAP with single response mode, against the bare L2CAP transfer
# of the same bytes, over N runs (default 5), each in a fresh sandbox:
#  - a 1 MB PUT from the engine's client on one daemon to its server on the
#    other (tests/support/bin/obx_peer, the e- commands), each daemon's
#    utime + stime from /proc/PID/stat from CONNECT answered to the final
#    PUT answered, once over RFCOMM and once over L2CAP with SRM;
#  - 1 MB over an L2CAP channel between two daemons (tests/support/bin/
#    l2c_peer, 512 kB each way), measured the same way in the same run.
# Lines: the hardware tunnel on loopback (see two_daemons.sh), never a pty.
# Prints every run, then the medians and the ratios OBEX / L2CAP (both
# daemons together; btvirt's own cost is in no figure).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release,
#                   the release tree (bench/release_tree.sh)
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"
runs=${1:-5}
mb_setup obex_put_mb l2c_peer obx_peer
l2c=$(realpath "$rel/tests/support/l2c_peer")
obx=$(realpath "$rel/tests/support/obx_peer")

# Inside the sandbox: $1 l2c_peer, $2 obx_peer, $3 the output folder.
one_run="$mb_sandbox_fns"'
  set -e
  l2c=$1 obx=$2 out=$3
  count() { grep -c "$1" "$2" 2>/dev/null || true; }
  wait_n() {  # text, count, file, tenths of a second
    for i in $(seq "$4"); do [ "$(count "$1" "$3")" -ge "$2" ] && return 0; sleep 0.1; done
    return 1
  }

  # OBEX: one server, a PUT over RFCOMM, then one over L2CAP with SRM.
  node "$out/oa"; node "$out/ob"
  start "$out/oa" "$obx" OBX_PEER_OUT="$out/oa/out" OBX_PEER_CMD="$out/oa/cmd"
  pa=$!
  start "$out/ob" "$obx" OBX_PEER_OUT="$out/ob/out" OBX_PEER_CMD="$out/ob/cmd"
  pb=$!
  wait_for "^up" "$out/oa/out" 300 && wait_for "^up" "$out/ob/out" 300
  say "$out/ob/cmd" "eserver 5 0x1003 srm"
  wait_for "^eserver rc=0" "$out/ob/out" 100
  n=0
  for where in "5" "l2c=0x1003 srm"; do
    n=$((n + 1))
    say "$out/oa/cmd" "econnect $(addr_of "$out/ob") $where"
    wait_n "^ecl connected rsp=0x20" $n "$out/oa/out" 600
    a0=$(cpu $pa) b0=$(cpu $pb)
    say "$out/oa/cmd" "eput 1048576"
    wait_n "^ecl put done rsp=0x20 n=1048576" $n "$out/oa/out" 1800 && wait_n "^esr put done n=1048576" $n "$out/ob/out" 100
    a1=$(cpu $pa) b1=$(cpu $pb)
    echo "$a0 $a1 $b0 $b1 $(getconf CLK_TCK)" > "$out/obx_cpu_$n"
    say "$out/oa/cmd" "edisconnect"
    wait_n "^ecl closed" $n "$out/oa/out" 300
  done
  grep -h "put done" "$out/oa/out" "$out/ob/out" > "$out/obx_done" || true
  stop $pa $pb

  # Bare L2CAP: the same megabyte, half each way.
  node "$out/la"; node "$out/lb"
  start "$out/la" "$l2c" L2C_PEER_MODE=listen L2C_PEER_OUT="$out/la/out" L2C_PEER_TOTAL=524288
  pa=$!
  wait_for "addr " "$out/la/out" 300
  start "$out/lb" "$l2c" L2C_PEER_MODE=connect L2C_PEER_OUT="$out/lb/out" L2C_PEER_ADDR="$(addr_of "$out/la")" \
    L2C_PEER_TOTAL=524288
  pb=$!
  wait_for "^open" "$out/la/out" 600 && wait_for "^open" "$out/lb/out" 600
  a0=$(cpu $pa) b0=$(cpu $pb)
  wait_for "^done" "$out/la/out" 1200 && wait_for "^done" "$out/lb/out" 1200
  a1=$(cpu $pa) b1=$(cpu $pb)
  echo "$a0 $a1 $b0 $b1 $(getconf CLK_TCK)" > "$out/l2c_cpu"
  grep -h "^done" "$out/la/out" "$out/lb/out" > "$out/l2c_done" || true
  stop $pa $pb'

cat > "$work/tools.py" <<'PY'
import statistics, sys
if sys.argv[1] == 'cpu':
    a0, a1, b0, b1, hz = [int(x) for x in open(sys.argv[2]).read().split()]
    print('%.1f' % (((a1 - a0) + (b1 - b0)) * 1000 / hz))
elif sys.argv[1] == 'median':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.1f' % statistics.median(v) if v else 'none')
PY

dr=() ds=() dl=() rr=() rs=()
for i in $(seq "$runs"); do
  out=$work/$i
  mkdir -p "$out"
  "$sandbox" -- sh -c "$one_run" sh "$l2c" "$obx" "$out" >/dev/null 2>&1 || true
  r=$(python3 "$work/tools.py" cpu "$out/obx_cpu_1" 2>/dev/null || echo none)
  s=$(python3 "$work/tools.py" cpu "$out/obx_cpu_2" 2>/dev/null || echo none)
  l=$(python3 "$work/tools.py" cpu "$out/l2c_cpu" 2>/dev/null || echo none)
  okr=$(grep -c "ecl put done rsp=0x20 n=1048576 srm=0" "$out/obx_done" 2>/dev/null || true)
  oks=$(grep -c "ecl put done rsp=0x20 n=1048576 srm=1" "$out/obx_done" 2>/dev/null || true)
  okl=$(grep -c " ok" "$out/l2c_done" 2>/dev/null || true)
  echo "run $i: OBEX PUT over RFCOMM ${r} ms (done ${okr}/1), over L2CAP with SRM ${s} ms (done ${oks}/1)," \
    "bare L2CAP ${l} ms (intact ${okl}/2), both daemons, 1 MB"
  dr+=("$r") ds+=("$s") dl+=("$l")
  rr+=("$(python3 -c "print('%.2f' % ($r / $l))" 2>/dev/null || echo none)")
  rs+=("$(python3 -c "print('%.2f' % ($s / $l))" 2>/dev/null || echo none)")
done
mr=$(printf '%s\n' "${dr[@]}" | python3 "$work/tools.py" median)
ms=$(printf '%s\n' "${ds[@]}" | python3 "$work/tools.py" median)
ml=$(printf '%s\n' "${dl[@]}" | python3 "$work/tools.py" median)
echo "median host CPU per MB (both daemons): OBEX PUT over RFCOMM $mr ms, over L2CAP with SRM $ms ms, bare L2CAP $ml ms"
echo "median of the per-run ratios to bare L2CAP: RFCOMM $(printf '%s\n' "${rr[@]}" | python3 "$work/tools.py" median)," \
  "L2CAP with SRM $(printf '%s\n' "${rs[@]}" | python3 "$work/tools.py" median)"
# A run that measured nothing is a failed bench, not a figure of "none".
for f in "OBEX over RFCOMM:$mr" "OBEX over L2CAP:$ms" "bare L2CAP:$ml"; do
  if [ "${f#*:}" = none ]; then
    echo "obex_put_mb: no $(printf '%s' "${f%%:*}") figure in any run (HVPD_BENCH_KEEP=1 keeps the runs' folders)" >&2
    exit 1
  fi
done
