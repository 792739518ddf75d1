#!/usr/bin/env bash
# Host CPU per MB of the object push and file transfer profiles between two
# daemons on btvirt, against the bare L2CAP transfer of the same bytes, over
# N runs (default 3), each in a fresh sandbox. In each run, one after another:
#  - an 8 MB GET by the file transfer client (tests/support/bin/ftc_peer,
#    "open .. ftp srm") from `hvpctl ftp serve` on B;
#  - an 8 MB object push from `hvpctl opp push` on A to `hvpctl opp serve` on
#    B (the push takes L2CAP with single response mode from B's record);
#  - the same 8 MB pushed to B's server over RFCOMM by the engine's own
#    client (tests/support/bin/obx_peer, econnect to B's channel, eput);
#  - 8 MB over a bare L2CAP channel (tests/support/bin/l2c_peer, 4 MB each way).
# Figures: both daemons' utime + stime (/proc/PID/stat) from the command that
# starts the transfer to its end as the client reports it (the push and the
# GET include their record search and connect), divided by 8. Every object
# is compared byte for byte with what was sent. Lines: the hardware tunnel
# on loopback (see two_daemons.sh), never a pty.
# Prints every run, the medians and the ratios of the medians to bare L2CAP
# (the goal is 1.5 or less).
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release,
#                   the release tree (bench/release_tree.sh)
#   HVPD_BENCH_KEEP=1  keeps the runs' folders (printed)
set -euo pipefail
. "$(dirname "$0")/two_daemons.sh"

# retry NODE COMMAND ANSWER DONE: sends COMMAND to the node's test peer up to
# three times, each waiting for its ANSWER line, until a DONE line came.
retry() {
  local try
  for try in 1 2 3; do
    sleep 3
    say "$1/cmd" "$2"
    wait_n "$3" $try "$1/out" 1200 || true
    grep -q "$4" "$1/out" && break
  done
}
runs=${1:-3}
mb_setup obex_objects_mb hvpd hvpctl obx_peer ftc_peer l2c_peer
hvpd=$(realpath "$rel/runtime/main/hvpd")
ctl=$(realpath "$rel/tools/hvpctl")
obx=$(realpath "$rel/tests/support/obx_peer")
ftc=$(realpath "$rel/tests/support/ftc_peer")
l2c=$(realpath "$rel/tests/support/l2c_peer")
[ -n "${HVPD_BENCH_KEEP:-}" ] && echo "runs kept in $work"

# Inside the sandbox: $1 hvpd, $2 hvpctl, $3 obx_peer, $4 ftc_peer,
# $5 l2c_peer, $6 the output folder.
one_run="$mb_sandbox_fns"'
  set -e
  hvpd=$1 ctl=$2 obx=$3 ftc=$4 l2c=$5 out=$6
  count() { grep -c "$1" "$2" 2>/dev/null || true; }
  wait_n() {  # text, count, file, tenths of a second
    for i in $(seq "$4"); do [ "$(count "$1" "$3")" -ge "$2" ] && return 0; sleep 0.1; done
    return 1
  }
  on() {  # the profiles switched on in node folder $1
    printf 1 > "$1/data/property/service.qlmr.bt.activation"
    mkdir -p "$1/data/misc/bluetoothd" "$1/data/opp" "$1/data/ftroot"
    chown -R 1002:1002 "$1/data"
  }
  # The daemon of folder $1 as start does, and in its namespace, once it is
  # up, the shell lines of $1/ctl.sh (hvpctl reaches it there); its pid in $1/pid.
  start_ctl() {
    d=$1
    unshare -n sh -c "ip link set lo up 2>/dev/null || true
      d=\$0 p=\$1 relay=\$2
      \"\$relay\" 10000 /tmp/bt-server-bredr \"\$d/relay\" >/dev/null 2>&1 &
      for i in \$(seq 300); do grep -q ready \"\$d/relay\" 2>/dev/null && break; sleep 0.01; done
      env HVPD_ROOT=\"\$d\" HVPD_LOG_FILE=\"\$d/log\" \"\$p\" -hwtun 127.0.0.1 -hwtport 10000 &
      echo \$! > \"\$d/pid\"
      for i in \$(seq 600); do \"$ctl\" info > \"\$d/info.now\" 2>&1 && grep -q \"address \" \"\$d/info.now\" && break; sleep 0.1; done
      mv \"\$d/info.now\" \"\$d/info\"
      HVPD_ROOT=\"\$d\" sh \"\$d/ctl.sh\" > \"\$d/ctl.out\" 2>&1 &
      wait" "$d" "$hvpd" "$HVPD_BENCH_RELAY" >/dev/null 2>&1 &
    for i in $(seq 900); do [ -s "$d/info" ] && grep -q "address " "$d/info" && return 0; sleep 0.1; done
    return 1
  }
  addr_ctl() { sed -n "s/.*address \([0-9A-F:]*\).*/\1/p" "$1/info" | head -1; }
  hex12() { echo "$1" | tr -d :; }
  dd if=/dev/urandom of="$out/big.bin" bs=1M count=8 2>/dev/null

  # B: the object push and file transfer servers behind hvpctl.
  node "$out/b"; on "$out/b"
  printf /data/ftroot > "$out/b/data/property/service.qlmr.bt.FTS_ROOT_FOLDER"
  cp "$out/big.bin" "$out/b/data/ftroot/big.bin"
  echo "big.bin" > "$out/b/data/misc/bluetoothd/browselist.txt"
  chown -R 1002:1002 "$out/b/data"
  cat > "$out/b/ctl.sh" <<EOF
"$ctl" discoverable on
"$ctl" opp serve --folder /data/opp --yes --pin 0000 > "$out/b/serve.out" 2>&1 &
"$ctl" ftp serve /data/ftroot --yes > "$out/b/ftp.out" 2>&1 &
wait
EOF
  start_ctl "$out/b"
  pb=$(cat "$out/b/pid")
  bhex=$(hex12 "$(addr_ctl "$out/b")")
  wait_for "opp serving" "$out/b/serve.out" 300 || true
  wait_for "enabled" "$out/b/ftp.out" 300 || true

  # 1. An 8 MB GET by the file transfer client.
  node "$out/f"
  start "$out/f" "$ftc" FTC_PEER_OUT="$out/f/out" FTC_PEER_CMD="$out/f/cmd"
  pf=$!
  wait_for "^up" "$out/f/out" 300
  retry "$out/f" "open $bhex ftp srm" "^open service=\|^close status=" "^open service="
  if wait_for "^open service=" "$out/f/out" 10; then
    f0=$(cpu $pf) b0=$(cpu $pb)
    say "$out/f/cmd" "get big.bin /got.bin"
    wait_for "^get status=" "$out/f/out" 6000 || true
    echo "$f0 $(cpu $pf) $b0 $(cpu $pb) $(getconf CLK_TCK)" > "$out/ftp_get.cpu"
  fi
  cmp -s "$out/big.bin" "$out/f/got.bin" && echo ok > "$out/ftp_get.ok" || true
  # Closed, and its link let go, before the next device comes.
  say "$out/f/cmd" "close"
  wait_for "^close status=" "$out/f/out" 300 || true
  sleep 10
  # Each client stays up to the end: btvirt reports no link loss, and a new
  # device would take the address of one gone while B still holds its link.
  keep=$pf

  # 2. hvpctl opp push (L2CAP with single response mode).
  node "$out/a"; on "$out/a"
  mkdir -p "$out/a/data/out"; cp "$out/big.bin" "$out/a/data/out/big.bin"; chown -R 1002:1002 "$out/a/data"
  cat > "$out/a/ctl.sh" <<EOF
for i in \$(seq 600); do [ -e "$out/a/go" ] && break; sleep 0.1; done
"$ctl" opp push $(addr_ctl "$out/b") /data/out/big.bin --yes --pin 0000 > "$out/a/push.out" 2>&1
EOF
  start_ctl "$out/a"
  pa=$(cat "$out/a/pid")
  a0=$(cpu $pa) b0=$(cpu $pb)
  touch "$out/a/go"
  wait_for "opp closed" "$out/a/push.out" 3000 || true
  wait_for "opp received" "$out/b/serve.out" 300 || true
  echo "$a0 $(cpu $pa) $b0 $(cpu $pb) $(getconf CLK_TCK)" > "$out/opp_l2c.cpu"
  cmp -s "$out/big.bin" "$out/b/data/opp/big.bin" && echo ok > "$out/opp_l2c.ok" || true
  keep="$keep $pa"
  rm -f "$out/b/data/opp/big.bin"
  sleep 10

  # 3. The same 8 MB to the same server over RFCOMM, from the engine client.
  node "$out/r"
  start "$out/r" "$obx" OBX_PEER_OUT="$out/r/out" OBX_PEER_CMD="$out/r/cmd" OBX_PEER_SECURE=1
  pr=$!
  wait_for "^up" "$out/r/out" 300
  say "$out/r/cmd" "esdp $bhex 1105"
  wait_for "^esdp rc=0 scn=" "$out/r/out" 600
  scn=$(sed -n "s/^esdp rc=0 scn=\([0-9]*\).*/\1/p" "$out/r/out" | head -1)
  # A connect made while the search link is being let go can fail: tried again.
  retry "$out/r" "econnect $bhex $scn" "^ecl c" "^ecl connected rsp=0x20"
  if wait_for "^ecl connected rsp=0x20" "$out/r/out" 10; then
    r0=$(cpu $pr) b0=$(cpu $pb)
    say "$out/r/cmd" "eput 0 name=big.bin file=$out/big.bin"
    wait_for "^ecl put done" "$out/r/out" 6000 || true
    wait_for "opp received /data/opp/big.bin" "$out/b/serve.out" 300 || true
    echo "$r0 $(cpu $pr) $b0 $(cpu $pb) $(getconf CLK_TCK)" > "$out/opp_rfc.cpu"
  fi
  cmp -s "$out/big.bin" "$out/b/data/opp/big.bin" && echo ok > "$out/opp_rfc.ok" || true
  stop $pr $pb $keep

  # 4. Bare L2CAP: the same 8 MB, half each way.
  node "$out/la"; node "$out/lb"
  start "$out/la" "$l2c" L2C_PEER_MODE=listen L2C_PEER_OUT="$out/la/out" L2C_PEER_TOTAL=4194304
  pa=$!
  wait_for "addr " "$out/la/out" 300
  start "$out/lb" "$l2c" L2C_PEER_MODE=connect L2C_PEER_OUT="$out/lb/out" L2C_PEER_ADDR="$(addr_of "$out/la")" \
    L2C_PEER_TOTAL=4194304
  pb=$!
  if wait_for "^open" "$out/la/out" 600 && wait_for "^open" "$out/lb/out" 600; then
    a0=$(cpu $pa) b0=$(cpu $pb)
    wait_for "^done" "$out/la/out" 3000 && wait_for "^done" "$out/lb/out" 3000 || true
    echo "$a0 $(cpu $pa) $b0 $(cpu $pb) $(getconf CLK_TCK)" > "$out/l2c.cpu"
  fi
  [ "$(grep -h "^done" "$out/la/out" "$out/lb/out" | grep -c " ok")" = 2 ] && echo ok > "$out/l2c.ok" || true
  stop $pa $pb'

cat > "$work/tools.py" <<'PY'
import statistics, sys
if sys.argv[1] == 'cpu':  # ms of both daemons per MB of the 8 MB
    a0, a1, b0, b1, hz = [int(x) for x in open(sys.argv[2]).read().split()]
    print('%.1f' % (((a1 - a0) + (b1 - b0)) * 1000 / hz / 8))
elif sys.argv[1] == 'median':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.1f' % statistics.median(v) if v else 'none')
elif sys.argv[1] == 'ratio':
    a, b = sys.argv[2], sys.argv[3]
    print('none' if 'none' in (a, b) or float(b) == 0 else '%.2f' % (float(a) / float(b)))
PY

cases="opp_l2c opp_rfc ftp_get l2c"
declare -A all
for i in $(seq "$runs"); do
  out=$work/$i
  mkdir -p "$out"
  chmod 0755 "$out"
  "$sandbox" -- sh -c "$one_run" sh "$hvpd" "$ctl" "$obx" "$ftc" "$l2c" "$out" >/dev/null 2>&1 || true
  line="run $i (ms of both daemons per MB):"
  for c in $cases; do
    v=$(python3 "$work/tools.py" cpu "$out/$c.cpu" 2>/dev/null || echo none)
    [ -f "$out/$c.ok" ] || v=none
    all[$c]="${all[$c]:-} $v"
    line="$line $c $v"
  done
  echo "$line"
done
declare -A med
for c in $cases; do med[$c]=$(printf '%s\n' ${all[$c]} | python3 "$work/tools.py" median); done
echo "medians (ms of both daemons per MB): object push over L2CAP with SRM ${med[opp_l2c]}," \
  "over RFCOMM ${med[opp_rfc]}, FTP GET ${med[ftp_get]}, bare L2CAP ${med[l2c]}"
echo "ratios to bare L2CAP (goal 1.5): object push over L2CAP with SRM" \
  "$(python3 "$work/tools.py" ratio "${med[opp_l2c]}" "${med[l2c]}"), over RFCOMM" \
  "$(python3 "$work/tools.py" ratio "${med[opp_rfc]}" "${med[l2c]}"), FTP GET" \
  "$(python3 "$work/tools.py" ratio "${med[ftp_get]}" "${med[l2c]}")"
for c in $cases; do
  if [ "${med[$c]}" = none ]; then
    echo "obex_objects_mb: no $c figure in any run (HVPD_BENCH_KEEP=1 keeps the runs' folders)" >&2
    exit 1
  fi
done
