#!/usr/bin/env bash
# Bring-up against btvirt, over N runs (default 20), each in a fresh sandbox:
#  - start-up: process start to the "btm: device status 0" log line (its own
#    millisecond time stamp), without a capture;
#  - round trips: with a capture, the reset chain's time from HCI_Reset to
#    the completion of its last step (the vendor read 0xFC79 that follows
#    device up), against the same commands sent raw over the same kind of
#    line (a fresh pty to btvirt in the same sandbox, bench/h4_replay_bench),
#    measured in the same run. Both are cold: the daemon's chain is the first
#    traffic of a new controller, so is the raw pass (one pass of a fresh
#    replay process on a fresh line; warm repeated passes on one line would
#    not compare like for like). Commands after that step (the sleep-mode
#    write the application task sends once it has started) are no round
#    trips of the chain: they wait for other work, and how many of them the
#    capture holds depends on when the run was stopped. Per step, from the
#    capture: the line (command to its answer) and the daemon's turn (answer
#    to the next command).
# Prints every run, then the medians and the ratio.
#   HVPD_BIN=PATH   the daemon to time (default: the release build's)
#   HVPD_BUILD=DIR  build trees (default: build); runs from DIR/release, the
#                   release tree (bench/release_tree.sh)
set -euo pipefail
. "$(dirname "$0")/release_tree.sh"
bench_release_tree --tests hvpd h4_replay_bench hvpd_sandbox
runs=${1:-20}
hvpd=$(realpath "${HVPD_BIN:-$rel/runtime/main/hvpd}")
replay=$(realpath "$rel/bench/h4_replay_bench")
sandbox=$rel/tests/support/hvpd_sandbox
work=$(mktemp -d "$build/bringup.XXXXXX")
[ -n "${HVPD_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# Inside the sandbox: $1 hvpd, $2 replay program, $3 "capture" or "plain",
# $4 the output folder. Starts the daemon, waits for device up, stops it.
one_run='
  set -e
  hvpd=$1 replay=$2 mode=$3 out=$4
  mkdir -p "$HVPD_ROOT/data/property" "$HVPD_ROOT/etc/bluetooth" "$HVPD_ROOT/mnt/sdcard"
  printf 2 > "$HVPD_ROOT/data/property/service.qlmr.bt.TRC_BTAPP"
  printf 4 > "$HVPD_ROOT/data/property/service.qlmr.bt.TRC_BTM"
  [ "$mode" = capture ] && printf "bt.btsnoop=enable\n" > "$HVPD_ROOT/etc/bluetooth/qmx_cust.conf"
  chown -R 1002:1002 "$HVPD_ROOT" 2>/dev/null || true
  chmod 0666 "$(readlink -f "$HVPD_PTY")"
  log=$HVPD_ROOT/hvpd.log
  date +%s%N > "$out/t0"
  HVPD_LOG_FILE=$log "$hvpd" -hp /dev/ttyHS0 >/dev/null 2>&1 &
  pid=$!
  for i in $(seq 5000); do
    grep -q "btm: device status 0" "$log" 2>/dev/null && break
    sleep 0.002
  done
  kill -TERM $pid; wait $pid || true
  cp "$log" "$out/log"
  if [ "$mode" = capture ]; then
    cp "$HVPD_ROOT"/mnt/sdcard/*.cfa "$out/cap" 2>/dev/null || true
    # The same commands raw, over a fresh line to the same emulated air.
    python3 "$out/../tools.py" commands "$out/cap" > "$out/cmds"
    socat PTY,link="$out/raw",raw,echo=0 UNIX-CONNECT:/tmp/bt-server-bredr & sp=$!
    for i in $(seq 500); do [ -e "$out/raw" ] && break; sleep 0.01; done
    HVPD_REPLAY_PORT=$out/raw HVPD_REPLAY_CMDS=$out/cmds HVPD_REPLAY_STEPS=$out/raw.steps "$replay" --benchmark_format=json \
      > "$out/raw.json" 2>/dev/null || true
    kill $sp 2>/dev/null || true
  fi'

# Parsing: the capture (btsnoop, datalink 1002) and the log time stamps.
cat > "$work/tools.py" <<'PY'
import json, struct, sys, time, statistics
def records(path):
    d = open(path, 'rb').read()
    off = 16
    while off + 24 <= len(d):
        orig, incl, flags, drops, ts = struct.unpack('>IIIIq', d[off:off + 24])
        yield flags, ts, d[off + 24:off + 24 + incl]
        off += 24 + incl
LAST_STEP = 0xFC79  # the chain's last command (Read Config Version Info)
def chain(path):
    # (sent commands, time from the first command to the last completion)
    cmds, first, last = [], None, None
    for flags, ts, p in records(path):
        if not p: continue
        if p[0] == 1:
            cmds.append(p)
            if first is None: first = ts
        elif p[0] == 4 and p[1] in (0x0E, 0x0F) and first is not None:
            last = ts
            at = 4 if p[1] == 0x0E else 5
            if len(p) >= at + 2 and (p[at] | p[at + 1] << 8) == LAST_STEP: break
    return cmds, (last - first) if first is not None and last is not None else None
def steps(path):
    # Per step of the chain, from the capture's time stamps: the command,
    # the daemon's turn before it (previous answer captured by the reader to
    # this command captured: the hand-off to the protocol task and its work)
    # and the line (command captured before its write to its answer).
    out, sent, answered = [], None, None
    for flags, ts, p in records(path):
        if not p: continue
        if p[0] == 1 and len(p) >= 3:
            out.append([p[1] | p[2] << 8, ts - answered if answered is not None else None, None])
            sent, answered = ts, None
        elif p[0] == 4 and p[1] in (0x0E, 0x0F) and sent is not None:
            out[-1][2] = ts - sent
            answered, sent = ts, None
            at = 4 if p[1] == 0x0E else 5
            if len(p) >= at + 2 and (p[at] | p[at + 1] << 8) == LAST_STEP: break
    return out
if sys.argv[1] == 'commands':
    for p in chain(sys.argv[2])[0]: print(' '.join('%02x' % b for b in p))
elif sys.argv[1] == 'chain':
    cmds, us = chain(sys.argv[2]); print(len(cmds), us)
elif sys.argv[1] == 'steps':
    st = steps(sys.argv[2])
    m = lambda v: '%.0f' % statistics.median(v) if v else 'none'
    print(m([x[2] for x in st if x[2] is not None]), m([x[1] for x in st if x[1] is not None]))
elif sys.argv[1] == 'table':
    # Every run's steps, by position and command: medians of turn and line,
    # and the raw replay's write to answer (raw.steps beside the capture).
    rows = {}
    for path in sys.argv[2:]:
        try: st = steps(path)
        except OSError: continue
        raw = {}
        try:
            for i, l in enumerate(open(path[:path.rfind('/') + 1] + 'raw.steps')):
                op, us = l.split(); raw[(i, int(op, 16))] = float(us)
        except (OSError, ValueError): pass
        for i, (op, turn, line) in enumerate(st):
            r = rows.setdefault((i, op), ([], [], []))
            if turn is not None: r[0].append(turn)
            if line is not None: r[1].append(line)
            if (i, op) in raw: r[2].append(raw[(i, op)])
    m = lambda v: '%6.0f' % statistics.median(v) if v else '     -'
    print('step opcode  turn-us  line-us  raw-us  (medians over runs)')
    for (i, op), (turn, line, raw) in sorted(rows.items()):
        print('%4d  %04x  %s   %s  %s' % (i + 1, op, m(turn), m(line), m(raw)))
elif sys.argv[1] == 'raw':
    j = json.load(open(sys.argv[2]))
    b = [x['real_time'] for x in j['benchmarks'] if x.get('run_type') == 'iteration']
    print(statistics.median(b) if b else 'none')
elif sys.argv[1] == 'startup':
    # Log time stamps are local "MM-DD HH:MM:SS.mmm".
    t0 = int(open(sys.argv[2]).read()) / 1e9
    for line in open(sys.argv[3], errors='replace'):
        if 'btm: device status 0' in line:
            md, hms = line.split()[0:2]
            y = time.localtime(t0).tm_year
            tm = time.strptime('%d-%s %s' % (y, md, hms.split('.')[0]), '%Y-%m-%d %H:%M:%S')
            t = time.mktime(tm) + int(hms.split('.')[1]) / 1000
            print(round((t - t0) * 1000, 1)); break
    else: print('none')
elif sys.argv[1] == 'median':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.2f' % statistics.median(v) if v else 'none')
elif sys.argv[1] == 'range':
    v = [float(x) for x in sys.stdin.read().split() if x != 'none']
    print('%.2f-%.2f' % (min(v), max(v)) if v else 'none')
PY

startup=() daemon_rt=() raw_rt=() ratio=() line_us=() turn_us=()
for i in $(seq "$runs"); do
  for mode in plain capture; do
    out=$work/$i-$mode
    mkdir -p "$out"
    "$sandbox" -- sh -c "$one_run" sh "$hvpd" "$replay" "$mode" "$out" >/dev/null 2>&1 || true
  done
  s=$(python3 "$work/tools.py" startup "$work/$i-plain/t0" "$work/$i-plain/log" 2>/dev/null || echo none)
  read -r n us < <(python3 "$work/tools.py" chain "$work/$i-capture/cap" 2>/dev/null || echo "0 None")
  raw=$(python3 "$work/tools.py" raw "$work/$i-capture/raw.json" 2>/dev/null || echo none)
  read -r line turn < <(python3 "$work/tools.py" steps "$work/$i-capture/cap" 2>/dev/null || echo "none none")
  echo "run $i: start-up ${s} ms; reset chain ${n} commands: daemon ${us} us, raw ${raw} us;" \
    "per step (medians): line ${line} us, daemon's turn ${turn} us"
  startup+=("$s") daemon_rt+=("$us") raw_rt+=("$raw") line_us+=("$line") turn_us+=("$turn")
  ratio+=("$(python3 -c "print('%.3f' % ($us / $raw))" 2>/dev/null || echo none)")
done
ms=$(printf '%s\n' "${startup[@]}" | python3 "$work/tools.py" median)
md=$(printf '%s\n' "${daemon_rt[@]}" | sed 's/None/none/' | python3 "$work/tools.py" median)
mr=$(printf '%s\n' "${raw_rt[@]}" | python3 "$work/tools.py" median)
echo "median start-up: $ms ms over $runs runs"
echo "median reset chain: daemon $md us, raw pty $mr us, ratio of medians $(python3 -c "print('%.2f' % ($md / $mr))" 2>/dev/null || echo none)"
echo "median of the per-run ratios: $(printf '%s\n' "${ratio[@]}" | python3 "$work/tools.py" median)," \
  "range $(printf '%s\n' "${ratio[@]}" | python3 "$work/tools.py" range);" \
  "daemon $(printf '%s\n' "${daemon_rt[@]}" | sed 's/None/none/' | python3 "$work/tools.py" range) us," \
  "raw $(printf '%s\n' "${raw_rt[@]}" | python3 "$work/tools.py" range) us"
python3 "$work/tools.py" table "$work"/*-capture/cap
echo "median per step: line $(printf '%s\n' "${line_us[@]}" | python3 "$work/tools.py" median) us," \
  "daemon's turn $(printf '%s\n' "${turn_us[@]}" | python3 "$work/tools.py" median) us"
