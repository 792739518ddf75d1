#!/usr/bin/env bash
# Host CPU per MB through RFCOMM between two daemons on btvirt, against the
# bare L2CAP figure, over N runs (default 5), each in a fresh sandbox:
#  - 1 MB each way over one credit-based RFCOMM DLC (tests/support/bin/
#    rfc_peer: a server port on one daemon, a client port on the other),
#    each daemon's utime + stime from /proc/PID/stat from the DLC opening to
#    the last byte checked;
#  - 1 MB each way over an L2CAP channel between the same two kinds of
#    daemon (tests/support/bin/l2c_peer, as bench/l2cap_mb.sh), measured
#    the same way in the same run.
# Lines: the hardware tunnel on loopback (see two_daemons.sh), never a pty.
# Prints every run, then the medians and the ratio RFCOMM / L2CAP (both
# daemons together; btvirt's own cost is in neither figure).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release,
#                   the release tree (bench/release_tree.sh)
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"
runs=${1:-5}
mb_setup rfcomm_mb l2c_peer rfc_peer
l2c=$(realpath "$rel/tests/support/l2c_peer")
rfc=$(realpath "$rel/tests/support/rfc_peer")

# Inside the sandbox: $1 l2c_peer, $2 rfc_peer, $3 the output folder.
one_run="$mb_sandbox_fns"'
  set -e
  l2c=$1 rfc=$2 out=$3

  # RFCOMM.
  node "$out/ra"; node "$out/rb"
  start "$out/ra" "$rfc" RFC_PEER_OUT="$out/ra/out" RFC_PEER_CMD="$out/ra/cmd"
  pa=$!
  start "$out/rb" "$rfc" RFC_PEER_OUT="$out/rb/out" RFC_PEER_CMD="$out/rb/cmd"
  pb=$!
  wait_for "^up" "$out/ra/out" 300 && wait_for "^up" "$out/rb/out" 300
  say "$out/ra/cmd" "server 3"
  wait_for "^server h=" "$out/ra/out" 100
  say "$out/rb/cmd" "connect $(addr_of "$out/ra") 3"
  wait_for "^client h=" "$out/rb/out" 100
  ha=$(sed -n "s/^server h=\([0-9]*\).*/\1/p" "$out/ra/out" | head -1)
  hb=$(sed -n "s/^client h=\([0-9]*\).*/\1/p" "$out/rb/out" | head -1)
  wait_for "^mgmt h=$hb code=0" "$out/rb/out" 600 && wait_for "^mgmt h=$ha code=0" "$out/ra/out" 100
  a0=$(cpu $pa) b0=$(cpu $pb)
  say "$out/ra/cmd" "send $ha 1048576"
  say "$out/rb/cmd" "send $hb 1048576"
  wait_for "^rx h=$ha total=1048576" "$out/ra/out" 1800 && wait_for "^rx h=$hb total=1048576" "$out/rb/out" 1800
  a1=$(cpu $pa) b1=$(cpu $pb)
  echo "$a0 $a1 $b0 $b1 $(getconf CLK_TCK)" > "$out/rfc_cpu"
  grep -h "^rx h=[0-9]* total=1048576" "$out/ra/out" "$out/rb/out" > "$out/rfc_done" || true
  stop $pa $pb

  # Bare L2CAP.
  node "$out/la"; node "$out/lb"
  start "$out/la" "$l2c" L2C_PEER_MODE=listen L2C_PEER_OUT="$out/la/out"
  pa=$!
  wait_for "addr " "$out/la/out" 300
  start "$out/lb" "$l2c" L2C_PEER_MODE=connect L2C_PEER_OUT="$out/lb/out" L2C_PEER_ADDR="$(addr_of "$out/la")"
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

dr=() dl=() ratio=()
for i in $(seq "$runs"); do
  out=$work/$i
  mkdir -p "$out"
  "$sandbox" -- sh -c "$one_run" sh "$l2c" "$rfc" "$out" >/dev/null 2>&1 || true
  r=$(python3 "$work/tools.py" cpu "$out/rfc_cpu" 2>/dev/null || echo none)
  l=$(python3 "$work/tools.py" cpu "$out/l2c_cpu" 2>/dev/null || echo none)
  okr=$(grep -c "bad=0" "$out/rfc_done" 2>/dev/null || true)
  okl=$(grep -c "rx=1048576 ok" "$out/l2c_done" 2>/dev/null || true)
  echo "run $i: RFCOMM ${r} ms (intact ${okr}/2), bare L2CAP ${l} ms (intact ${okl}/2), both daemons, 1 MB each way"
  dr+=("$r") dl+=("$l")
  ratio+=("$(python3 -c "print('%.2f' % ($r / $l))" 2>/dev/null || echo none)")
done
mr=$(printf '%s\n' "${dr[@]}" | python3 "$work/tools.py" median)
ml=$(printf '%s\n' "${dl[@]}" | python3 "$work/tools.py" median)
echo "median host CPU per MB each way (both daemons): RFCOMM $mr ms, bare L2CAP $ml ms"
echo "ratio of medians RFCOMM / L2CAP: $(python3 -c "print('%.2f' % ($mr / $ml))" 2>/dev/null || echo none)"
echo "median of the per-run ratios: $(printf '%s\n' "${ratio[@]}" | python3 "$work/tools.py" median)"
# A run that measured nothing is a failed bench, not a figure of "none".
for f in "RFCOMM:$mr" "bare L2CAP:$ml"; do
  if [ "${f#*:}" = none ]; then
    echo "rfcomm_mb: no $(printf '%s' "${f%%:*}") figure in any run (HVPD_BENCH_KEEP=1 keeps the runs' folders)" >&2
    exit 1
  fi
done
