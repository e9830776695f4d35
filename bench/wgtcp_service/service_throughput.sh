#!/usr/bin/env bash
# One HTTP download through the WireGuard-over-TCP service (SOCKS5 front -> user-space stack ->
# WireGuard records over one TCP carrier -> wgtcp-test-server -> TUN -> web server), next to the
# same download straight from the web server inside the same namespace, in the same run. Prints
# both rates and their ratio, as min/median/max over the rounds. Needs root, /dev/net/tun, `ip netns`, wg (key generation) and curl.
#
#   bench/wgtcp_service/service_throughput.sh <build-dir> [bytes] [rounds]
set -euo pipefail

BUILD=${1:?usage: $0 <build-dir> [bytes] [rounds]}
BYTES=${2:-200000000}
ROUNDS=${3:-3}
. "$(dirname "$0")/bench_lib.sh"
bench_require "$BUILD"
bench_namespace wgsb
bench_start s "$BUILD" 66 7443 1085

# Direct and service downloads alternate, round after round; each ratio is taken within its round,
# so a change in the machine's load between rounds does not swing it.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$TMP/rates"
for r in $(seq "$ROUNDS"); do
  d=$(bench_rate - http://10.66.0.1:8080/blob)
  s=$(bench_rate 1085 http://10.66.0.1:8080/blob)
  echo "$d $s" >> "$TMP/rates"
  python3 -c 'import sys; d, s = map(float, sys.argv[1:3]); print(f"round {sys.argv[3]}: direct {d / 1e6:.1f} MB/s, through the service {s / 1e6:.1f} MB/s")' "$d" "$s" "$r"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_summary "$TMP/rates" direct "WireGuard-over-TCP service" "service / direct" 3
