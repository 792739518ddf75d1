#!/usr/bin/env bash
# The decoders against `tshark -V` on the same btsnoop capture, both writing
# their text to a file: N runs of each (default 7) taken in turn (ours,
# tshark, ours, ...), timed as whole processes (wall and user+system CPU,
# from GNU time). Prints every pair, then the medians, ranges and the ratio
# tshark/ours of the medians (above 1: ours is faster).
#   HVPD_BENCH_CAPTURE=FILE  a capture to use; by default one of 400 rounds
#                            of SDP, RFCOMM with OBEX, AVDTP set-up and their
#                            L2CAP signalling (27,600 packets) is made here
#   HVPD_BUILD=DIR           build trees (default: build); runs from
#                            DIR/release, the release tree
#                            (bench/release_tree.sh)
set -euo pipefail
runs=${1:-7}
. "$(dirname "$0")/release_tree.sh"
bench_release_tree btsnoop_decode_bench
tool=$rel/bench/btsnoop_decode_bench
command -v tshark >/dev/null || { echo "tshark missing" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "/usr/bin/time missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hvpd-decbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cap=${HVPD_BENCH_CAPTURE:-}
if [ -z "$cap" ]; then
  cap=$work/mix.cfa
  "$tool" --make "$cap" 400
fi
# One timed run: prints "wall cpu".
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/t"
}
ours() { timed "$tool" "$cap" "$work/ours.txt"; }
theirs() { timed sh -c 'exec tshark -V -r "$1" >"$2"' sh "$cap" "$work/tshark.txt"; }
ours >/dev/null; theirs >/dev/null  # warm-up
echo "capture $cap, $("$tool" "$cap" "$work/ours.txt"), load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/pairs"
for i in $(seq "$runs"); do
  a=$(ours); b=$(theirs)
  echo "$a $b" >>"$work/pairs"
  echo "pair $i: ours wall ${a% *} s cpu ${a#* } s, tshark -V wall ${b% *} s cpu ${b#* } s"
done
echo "output lines: ours $(wc -l <"$work/ours.txt"), tshark -V $(wc -l <"$work/tshark.txt")"
awk '
  function med(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function lo(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
  function hi(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
  { n++; ow[n] = $1; oc[n] = $2; tw[n] = $3; tc[n] = $4; rw[n] = $1 > 0 ? $3 / $1 : 0; rc[n] = $2 > 0 ? $4 / $2 : 0 }
  END {
    printf "wall s: ours median %.3f (%.3f-%.3f), tshark -V median %.3f (%.3f-%.3f)\n", med(ow, n), lo(ow, n), hi(ow, n), med(tw, n), lo(tw, n), hi(tw, n)
    printf "cpu s:  ours median %.3f (%.3f-%.3f), tshark -V median %.3f (%.3f-%.3f)\n", med(oc, n), lo(oc, n), hi(oc, n), med(tc, n), lo(tc, n), hi(tc, n)
    printf "ratio tshark -V / ours: wall %.2f (pairs %.2f-%.2f), cpu %.2f (pairs %.2f-%.2f)\n", med(tw, n) / med(ow, n), lo(rw, n), hi(rw, n), med(tc, n) / med(oc, n), lo(rc, n), hi(rc, n)
  }' "$work/pairs"
