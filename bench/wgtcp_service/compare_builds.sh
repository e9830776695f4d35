#!/usr/bin/env bash
# The same download through the WireGuard-over-TCP service of two builds (say, before and after a
# change), each with its own test server, in one namespace against one web server: rounds
# alternate between the builds, so a change in the machine's load hits both alike. Prints each
# build's min/median/max and the ratio B/A of each round. Needs what service_throughput.sh needs.
#
#   bench/wgtcp_service/compare_builds.sh <build-dir A> <build-dir B> [bytes] [rounds]
set -euo pipefail

A=${1:?usage: $0 <build-dir A> <build-dir B> [bytes] [rounds]}
B=${2:?usage: $0 <build-dir A> <build-dir B> [bytes] [rounds]}
BYTES=${3:-200000000}
ROUNDS=${4:-5}
. "$(dirname "$0")/bench_lib.sh"
bench_require "$A" "$B"
bench_namespace wgcb
bench_start a "$A" 66 7443 1085
bench_start b "$B" 67 7444 1086

echo "A: $A"
echo "B: $B"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$TMP/rates"
for r in $(seq "$ROUNDS"); do
  # Which build goes first alternates too.
  if (( r % 2 )); then
    a=$(bench_rate 1085 http://10.66.0.1:8080/blob); b=$(bench_rate 1086 http://10.67.0.1:8080/blob)
  else
    b=$(bench_rate 1086 http://10.67.0.1:8080/blob); a=$(bench_rate 1085 http://10.66.0.1:8080/blob)
  fi
  echo "$a $b" >> "$TMP/rates"
  python3 -c 'import sys; a, b = map(float, sys.argv[1:3]); print(f"round {sys.argv[3]}: A {a / 1e6:.1f} MB/s, B {b / 1e6:.1f} MB/s")' "$a" "$b" "$r"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_summary "$TMP/rates" A B "B / A" 2
