#!/usr/bin/env bash
# The data path against its floor, from one run: host CPU per MB each way
# between two daemons on btvirt over basic L2CAP, ERTM and RFCOMM (through
# the daemon's RFCOMM ports), and the same bytes pumped as bare ACL packets
# with no stack (bench/acl_pump_bench), over N runs (default 5), each in a
# fresh sandbox.
#  - Lines: every controller is reached through the daemon's hardware tunnel
#    on loopback (tests/support/hwtun_relay, a TCP listener relaying to
#    btvirt's socket), never a pty: a loaded machine's pty drops bursts of
#    ACL packets (it has no flow control), TCP and the Unix socket do not.
#    The pump goes through the same relays. The relays' and btvirt's CPU is
#    in no figure.
#  - Transfers: 1 MB each way at once. Over L2CAP each side writes SDUs as
#    large as the channel takes (1691 bytes, the stack's largest MTU), as a
#    bulk sender does: the pump's packets are full ACL packets, and 600-byte
#    SDUs (the size before) need four packets each, the last with 28 bytes,
#    so a MB took 1.28 times the pump's packets. RFCOMM's frames are already
#    its largest (1685 bytes).
#  - Figures: each daemon's CPU from its threads' /proc schedstat (exact,
#    where utime + stime count 10 ms ticks), from the
#    channel opening to the last byte checked, both daemons together; the
#    pump's process CPU time for both ends. The four are measured one after
#    another in each run, in an order that turns each run, so that load
#    and drift fall on all of them alike.
#  - Wake-ups: the voluntary context switches of every thread of both
#    daemons over the same span, against the pump's (its own, both ends):
#    the counter that tells where CPU per ACL packet goes beside the CPU.
#  - System calls (HVPD_BENCH_SYSCALLS=1): every thread's of both daemons,
#    from before the channel opens to the last byte checked, against the
#    pump's per iteration, counted by perf's raw_syscalls tracepoint
#    ("none" where the kernel refuses it). Counts, unlike CPU, hardly move
#    with the machine's load; the tracepoint costs each system call a
#    little CPU, so it is off by default.
# Prints every run, the medians, the ratios of the medians and the medians
# of the per-run ratios; exits 1, saying which, when a figure is missing
# from every run, a transfer arrived damaged or a ratio of the medians is
# above its goal (basic L2CAP 1.5, ERTM 1.6, RFCOMM 1.5 the pump's).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release,
#                   the release tree (bench/release_tree.sh)
#   HVPD_BENCH_KEEP=1  keeps the runs' folders (printed)
#   HVPD_BENCH_SYSCALLS=1  also counts system calls (perf)
#   HVPD_BENCH_SDU=N  the L2CAP SDU size (8..1691; default 1691)
#   HVPD_BENCH_TRACES=compare  also runs each transfer with every trace
#                   level at 0 (the trace properties), beside the runs with
#                   the traces at their defaults, and prints default / off
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"
runs=${1:-5}
sdu=${HVPD_BENCH_SDU:-1691}
case $sdu in '' | *[!0-9]*) sdu=0 ;; esac
[ "$sdu" -ge 8 ] && [ "$sdu" -le 1691 ] || { echo "data_path: HVPD_BENCH_SDU must be 8..1691" >&2; exit 2; }
mb_setup data_path l2c_peer rfc_peer acl_pump_bench hwtun_relay
l2c=$(realpath "$rel/tests/support/l2c_peer")
rfc=$(realpath "$rel/tests/support/rfc_peer")
pump=$(realpath "$rel/bench/acl_pump_bench")
relay=$(realpath "$rel/tests/support/hwtun_relay")

# Inside the sandbox: $1 l2c_peer, $2 rfc_peer, $3 acl_pump_bench,
# $4 hwtun_relay, $5 the output folder, $6 the order ("pump l2cap ertm rfcomm"),
# $7 1 to count system calls, $8 the L2CAP SDU size.
one_run="$mb_sandbox_fns"'
  set -e
  l2c=$1 rfc=$2 pump=$3 relay=$4 out=$5 order=$6 sysc=${7:-} sdu=${8:-1691}
  quiet() {  # every layer'"'"'s trace level 0 in node folder $1
    for t in HCI L2CAP RFCOMM OBEX AVDT AVRC A2D BIP BNEP BPP BTM DUN GAP GOEP PAN SDP AMP BTAPP PROTOCOL; do
      printf 0 > "$1/data/property/service.qlmr.bt.TRC_$t"
    done
    chown -R 1002:1002 "$1/data"
  }
  nodes() {  # the two node folders of transfer $1, traces off for an *-off one
    node "$out/$1-a"; node "$out/$1-b"
    case $1 in *-off) quiet "$out/$1-a"; quiet "$out/$1-b" ;; esac
  }
  wakes() {  # voluntary context switches of every thread of both pids
    cat /proc/$1/task/*/status /proc/$2/task/*/status 2>/dev/null |
      awk '"'"'/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'"'"'
  }
  # System calls counted by perf, where the kernel lets it.
  [ -z "$sysc" ] || perf stat -x, -e raw_syscalls:sys_enter -o /dev/null true >/dev/null 2>&1 || sysc=
  sp=
  sys_start() {  # name pid-a pid-b: counts until sys_stop
    [ -z "$sysc" ] || { perf stat -x, -e raw_syscalls:sys_enter -p "$2,$3" -o "$out/$1.sys" >/dev/null 2>&1 & sp=$!; }
  }
  sys_stop() {
    [ -z "$sp" ] || { kill -INT $sp 2>/dev/null || true; wait $sp 2>/dev/null || true; }
    sp=
  }
  record() {  # name pid-a cpu-a0 pid-b cpu-b0 wakes0
    echo "$3 $(cpu_us $2) $5 $(cpu_us $4) 1000000" > "$out/$1.cpu"
    echo "$6 $(wakes $2 $4)" > "$out/$1.wakes"
  }

  l2cap_pair() {  # name [VAR=value...] for both sides
    n=$1
    shift
    nodes "$n"
    start "$out/$n-a" "$l2c" L2C_PEER_MODE=listen L2C_PEER_OUT="$out/$n-a/out" "$@"
    pa=$!
    wait_for "addr " "$out/$n-a/out" 300
    start "$out/$n-b" "$l2c" L2C_PEER_MODE=connect L2C_PEER_OUT="$out/$n-b/out" L2C_PEER_ADDR="$(addr_of "$out/$n-a")" "$@"
    pb=$!
    wait_for "addr " "$out/$n-b/out" 300 && sys_start "$n" $pa $pb
    if wait_for "^open" "$out/$n-a/out" 600 && wait_for "^open" "$out/$n-b/out" 600; then
      a0=$(cpu_us $pa) b0=$(cpu_us $pb) w0=$(wakes $pa $pb)
      wait_for "^done" "$out/$n-a/out" 1800 && wait_for "^done" "$out/$n-b/out" 1800 && record "$n" $pa "$a0" $pb "$b0" "$w0"
      grep -h "^done" "$out/$n-a/out" "$out/$n-b/out" | grep -c "rx=1048576 ok" > "$out/$n.intact" || true
    fi
    sys_stop
    stop $pa $pb
  }

  rfcomm_pair() {  # name
    n=$1
    nodes "$n"
    start "$out/$n-a" "$rfc" RFC_PEER_OUT="$out/$n-a/out" RFC_PEER_CMD="$out/$n-a/cmd"
    pa=$!
    start "$out/$n-b" "$rfc" RFC_PEER_OUT="$out/$n-b/out" RFC_PEER_CMD="$out/$n-b/cmd"
    pb=$!
    if wait_for "^up" "$out/$n-a/out" 300 && wait_for "^up" "$out/$n-b/out" 300; then
      sys_start "$n" $pa $pb
      say "$out/$n-a/cmd" "server 3"
      wait_for "^server h=" "$out/$n-a/out" 100
      say "$out/$n-b/cmd" "connect $(addr_of "$out/$n-a") 3"
      wait_for "^client h=" "$out/$n-b/out" 100
      ha=$(sed -n "s/^server h=\([0-9]*\).*/\1/p" "$out/$n-a/out" | head -1)
      hb=$(sed -n "s/^client h=\([0-9]*\).*/\1/p" "$out/$n-b/out" | head -1)
      if wait_for "^mgmt h=$hb code=0" "$out/$n-b/out" 600 && wait_for "^mgmt h=$ha code=0" "$out/$n-a/out" 100; then
        a0=$(cpu_us $pa) b0=$(cpu_us $pb) w0=$(wakes $pa $pb)
        say "$out/$n-a/cmd" "send $ha 1048576"
        say "$out/$n-b/cmd" "send $hb 1048576"
        wait_for "^rx h=$ha total=1048576" "$out/$n-a/out" 1800 &&
          wait_for "^rx h=$hb total=1048576" "$out/$n-b/out" 1800 && record "$n" $pa "$a0" $pb "$b0" "$w0"
        grep -h "^rx h=[0-9]* total=1048576" "$out/$n-a/out" "$out/$n-b/out" | grep -c "bad=0" > "$out/$n.intact" || true
      fi
    fi
    sys_stop
    stop $pa $pb
  }

  pump_pair() {
    mkdir -p "$out/pump"
    unshare -n sh -c "ip link set lo up 2>/dev/null || true
      d=\$0 relay=\$1 pump=\$2 sysc=\$3 relays=
      for port in 10001 10002; do
        \"\$relay\" \$port /tmp/bt-server-bredr \"\$d/relay-\$port\" >/dev/null 2>&1 &
        relays=\"\$relays \$!\"
        for i in \$(seq 300); do grep -q ready \"\$d/relay-\$port\" 2>/dev/null && break; sleep 0.01; done
      done
      count=
      [ -z \"\$sysc\" ] || count=\"perf stat -x, -e raw_syscalls:sys_enter -o \$d/pump.sys\"
      ACL_PUMP_A=tcp:10001 ACL_PUMP_B=tcp:10002 \$count \"\$pump\" --benchmark_format=json > \"\$d/pump.json\" 2>/dev/null || true
      kill \$relays 2>/dev/null || true" "$out/pump" "$relay" "$pump" "$sysc"
  }

  for what in $order; do
    case $what in
      pump) pump_pair ;;
      l2cap | l2cap-off) l2cap_pair $what L2C_PEER_SDU=$sdu ;;
      ertm | ertm-off) l2cap_pair $what L2C_PEER_FCR=ertm L2C_PEER_SDU=$sdu ;;
      rfcomm | rfcomm-off) rfcomm_pair $what ;;
    esac
  done'

cat > "$work/tools.py" <<'PY'
import json, statistics, sys
if sys.argv[1] == 'cpu':
    a0, a1, b0, b1, hz = [int(x) for x in open(sys.argv[2]).read().split()]
    print('%.1f' % (((a1 - a0) + (b1 - b0)) * 1000 / hz))
elif sys.argv[1] == 'wakes':
    w0, w1 = [int(x) for x in open(sys.argv[2]).read().split()]
    print(w1 - w0)
elif sys.argv[1] == 'sys':  # perf stat -x, output: the count of the first event
    n = [l.split(',')[0] for l in open(sys.argv[2]) if l.strip() and not l.startswith('#')]
    print(int(n[0]))
elif sys.argv[1] == 'pumpsys':  # the pump's whole run, per iteration
    n = [l.split(',')[0] for l in open(sys.argv[2]) if l.strip() and not l.startswith('#')]
    it = sum(x['iterations'] for x in json.load(open(sys.argv[3]))['benchmarks'] if 'error_occurred' not in x)
    print('%.1f' % (int(n[0]) / it))
elif sys.argv[1] in ('pump', 'pumpwakes'):
    j = json.load(open(sys.argv[2]))
    key = 'cpu_time' if sys.argv[1] == 'pump' else 'wakes'
    b = [x[key] for x in j['benchmarks'] if 'error_occurred' not in x and key in x]
    print('%.1f' % statistics.median(b) if b else 'none')
elif sys.argv[1] == 'median':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.2f' % statistics.median(v) if v else 'none')
elif sys.argv[1] == 'ratio':
    try:
        print('%.2f' % (float(sys.argv[2]) / float(sys.argv[3])))
    except (ValueError, ZeroDivisionError):
        print('none')
PY
py() { python3 "$work/tools.py" "$@" 2>/dev/null || echo none; }

transfers="l2cap ertm rfcomm"
[ "${HVPD_BENCH_TRACES:-}" != compare ] || transfers="$transfers l2cap-off ertm-off rfcomm-off"
kinds="pump $transfers"
nkinds=$(echo $kinds | wc -w)
declare -A fig ratio v wk wfig sc sfig
damaged=""
echo "data path: $runs runs, L2CAP SDUs of $sdu bytes, load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$runs"); do
  out=$work/$i
  mkdir -p "$out"
  chmod 0755 "$out"
  # Turned by one each run: pump l2cap ertm rfcomm, l2cap ertm rfcomm pump, ...
  set -- $kinds
  order=""
  for j in $(seq 0 $((nkinds - 1))); do
    at=$(( (j + i - 1) % nkinds + 1 ))
    order="$order ${!at}"
  done
  order=${order# }
  "$sandbox" -- sh -c "$one_run" sh "$l2c" "$rfc" "$pump" "$relay" "$out" "$order" "${HVPD_BENCH_SYSCALLS:-}" "$sdu" >/dev/null 2>&1 ||
    true
  v[pump]=$(py pump "$out/pump/pump.json")
  wk[pump]=$(py pumpwakes "$out/pump/pump.json")
  sc[pump]=$(py pumpsys "$out/pump/pump.sys" "$out/pump/pump.json")
  line="run $i ($order):"
  for k in $transfers; do
    v[$k]=$(py cpu "$out/$k.cpu")
    wk[$k]=$(py wakes "$out/$k.wakes")
    sc[$k]=none
    [ "${v[$k]}" = none ] || sc[$k]=$(py sys "$out/$k.sys")
    intact=$(cat "$out/$k.intact" 2>/dev/null || echo 0)
    [ "${v[$k]}" = none ] || [ "$intact" = 2 ] || damaged="$damaged $k(run $i)"
    line="$line $k ${v[$k]} ms ${wk[$k]} wake-ups${HVPD_BENCH_SYSCALLS:+ ${sc[$k]} system calls} (intact $intact/2),"
  done
  echo "$line bare ACL pump ${v[pump]} ms ${wk[pump]} wake-ups${HVPD_BENCH_SYSCALLS:+ ${sc[pump]} system calls}"
  for k in $kinds; do fig[$k]="${fig[$k]:-} ${v[$k]}" wfig[$k]="${wfig[$k]:-} ${wk[$k]}" sfig[$k]="${sfig[$k]:-} ${sc[$k]}"; done
  for k in l2cap ertm rfcomm; do ratio[$k]="${ratio[$k]:-} $(py ratio "${v[$k]}" "${v[pump]}")"; done
  if [ "${HVPD_BENCH_TRACES:-}" = compare ]; then
    for k in l2cap ertm rfcomm; do ratio[$k-traces]="${ratio[$k-traces]:-} $(py ratio "${v[$k]}" "${v[$k-off]}")"; done
  fi
  ratio[rfcomm_l2cap]="${ratio[rfcomm_l2cap]:-} $(py ratio "${v[rfcomm]}" "${v[l2cap]}")"
done
[ -z "${HVPD_BENCH_KEEP:-}" ] || echo "runs kept in $work"

declare -A med
for k in $kinds; do med[$k]=$(echo ${fig[$k]} | tr ' ' '\n' | py median); done
echo "median host CPU per MB each way (both daemons; the pump both ends): basic L2CAP ${med[l2cap]} ms, ERTM ${med[ertm]} ms, RFCOMM ${med[rfcomm]} ms, bare ACL pump ${med[pump]} ms"
declare -A wmed
for k in $kinds; do wmed[$k]=$(echo ${wfig[$k]} | tr ' ' '\n' | py median); done
echo "median wake-ups per MB each way (every thread of both daemons; the pump both ends): basic L2CAP ${wmed[l2cap]} ($(py ratio "${wmed[l2cap]}" "${wmed[pump]}")x the pump's), ERTM ${wmed[ertm]} ($(py ratio "${wmed[ertm]}" "${wmed[pump]}")x), RFCOMM ${wmed[rfcomm]} ($(py ratio "${wmed[rfcomm]}" "${wmed[pump]}")x), bare ACL pump ${wmed[pump]}"
declare -A smed
for k in $kinds; do smed[$k]=$(echo ${sfig[$k]} | tr ' ' '\n' | py median); done
times() { r=$(py ratio "$1" "${smed[pump]}"); [ "$r" = none ] && echo none || echo "${r}x"; }  # a count to the pump's
[ -z "${HVPD_BENCH_SYSCALLS:-}" ] || echo "median system calls per MB each way (every thread of both daemons, from before the channel opens; the pump both ends): basic L2CAP ${smed[l2cap]} ($(times "${smed[l2cap]}") the pump's), ERTM ${smed[ertm]} ($(times "${smed[ertm]}")), RFCOMM ${smed[rfcomm]} ($(times "${smed[rfcomm]}")), bare ACL pump ${smed[pump]}"
for k in l2cap ertm rfcomm; do
  echo "$k / pump: ratio of medians $(py ratio "${med[$k]}" "${med[pump]}"), median of the per-run ratios $(echo ${ratio[$k]} | tr ' ' '\n' | py median)"
done
if [ "${HVPD_BENCH_TRACES:-}" = compare ]; then
  echo "median host CPU per MB each way with every trace off: basic L2CAP ${med[l2cap-off]} ms, ERTM ${med[ertm-off]} ms, RFCOMM ${med[rfcomm-off]} ms"
  for k in l2cap ertm rfcomm; do
    echo "$k traces at defaults / off: ratio of medians $(py ratio "${med[$k]}" "${med[$k-off]}"), median of the per-run ratios $(echo ${ratio[$k-traces]} | tr ' ' '\n' | py median)"
  done
fi
echo "rfcomm / l2cap: ratio of medians $(py ratio "${med[rfcomm]}" "${med[l2cap]}"), median of the per-run ratios $(echo ${ratio[rfcomm_l2cap]} | tr ' ' '\n' | py median)"

# A run that measured nothing is a failed bench, not a figure of "none".
rc=0
for k in $kinds; do
  if [ "${med[$k]}" = none ]; then
    echo "data_path: no $k figure in any run (HVPD_BENCH_KEEP=1 keeps the runs' folders)" >&2
    rc=1
  fi
done
# The goals, on the ratios of the medians to the pump's.
for goal in "l2cap 1.5 basic L2CAP" "ertm 1.6 ERTM" "rfcomm 1.5 RFCOMM"; do
  set -- $goal
  r=$(py ratio "${med[$1]}" "${med[pump]}")
  if [ "$r" = none ] || ! awk -v r="$r" -v g="$2" 'BEGIN { exit !(r <= g) }'; then
    echo "data_path: goal missed: ${*:3} / pump $r, above $2" >&2
    rc=1
  fi
done
if [ -n "$damaged" ]; then
  echo "data_path: transfers not intact:$damaged" >&2
  rc=1
fi
exit $rc
