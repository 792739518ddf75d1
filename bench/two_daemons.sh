# Sourced by the two-daemon benchmarks: the release tree they run from, a
# work folder, and the shell functions their in-sandbox script starts with.
#   mb_setup NAME TARGET...  builds the targets (and the sandbox and the
#                            tunnel relay) in the release tree
#                            (bench/release_tree.sh) and sets top, build,
#                            rel, sandbox and work
#   $mb_sandbox_fns          line, node, start, addr_of, say, stop, cpu, cpu_us and
#                            wait_for, for the sandbox script
. "$(dirname "${BASH_SOURCE[0]}")/release_tree.sh"
mb_setup() {
  local name=$1
  shift
  bench_release_tree --tests "$@" hvpd_sandbox hwtun_relay
  sandbox=$rel/tests/support/hvpd_sandbox
  HVPD_BENCH_RELAY=$(realpath "$rel/tests/support/hwtun_relay")
  export HVPD_BENCH_RELAY
  work=$(mktemp -d "$build/$name.XXXXXX")
  chmod 0755 "$work"  # the daemons run as the Bluetooth user
  [ -n "${HVPD_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
}

mb_sandbox_fns='
  line() {  # a pty at $1 to a new emulated controller
    socat PTY,link="$1",raw,echo=0 UNIX-CONNECT:/tmp/bt-server-bredr &
    for i in $(seq 500); do [ -e "$1" ] && break; sleep 0.01; done
    chmod 0666 "$(readlink -f "$1")"
  }
  node() {  # a fresh node folder $1 with a command FIFO
    mkdir -p "$1/dev" "$1/data/property" "$1/etc/bluetooth" "$1/mnt/sdcard"
    mkfifo -m 0666 "$1/cmd"
    chown -R 1002:1002 "$1"
  }
  # A daemon in its own network namespace (abstract sockets, loopback), its
  # line the hardware tunnel: a relay (tests/support/hwtun_relay) in the
  # same namespace to a new emulated controller. Never a pty: a loaded
  # machine'"'"'s pty drops bursts of ACL packets (it has no flow control),
  # TCP and the Unix socket do not. The relay'"'"'s CPU is in no figure.
  start() {  # folder program [VAR=value...]
    d=$1 p=$2
    shift 2
    unshare -n sh -c "ip link set lo up 2>/dev/null || true
      d=\$0 p=\$1 relay=\$2; shift 2
      \"\$relay\" 10000 /tmp/bt-server-bredr \"\$d/relay\" >/dev/null 2>&1 &
      for i in \$(seq 300); do grep -q ready \"\$d/relay\" 2>/dev/null && break; sleep 0.01; done
      exec env HVPD_ROOT=\"\$d\" HVPD_LOG_FILE=\"\$d/log\" \"\$@\" \"\$p\" -hwtun 127.0.0.1 -hwtport 10000" \
      "$d" "$p" "$HVPD_BENCH_RELAY" "$@" >/dev/null 2>&1 &
  }
  addr_of() { sed -n "s/^addr //p" "$1/out" | head -1; }
  say() { timeout 5 sh -c "echo \"\$1\" > \"\$0\"" "$1" "$2"; }  # fifo, command line
  stop() { kill -TERM "$@" 2>/dev/null || true; wait "$@" 2>/dev/null || true; }
  cpu() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
  # CPU in microseconds, summed over the threads alive now: exact where
  # cpu() counts clock ticks (10 ms of a figure of a few hundred).
  cpu_us() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk "{ n += \$1 } END { printf \"%.0f\n\", n / 1000 }"; }
  wait_for() {  # text, file, tenths of a second
    for i in $(seq "$3"); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
    return 1
  }
'
