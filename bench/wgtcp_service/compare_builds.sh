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
for d in "$A" "$B"; do
  for b in wgtcp-test-server wgtcp-service; do
    [[ -x $d/tools/$b ]] || { echo "missing $d/tools/$b" >&2; exit 2; }
  done
done
if [[ $(id -u) != 0 || ! -w /dev/net/tun ]]; then echo "skipped: needs root and /dev/net/tun" >&2; exit 0; fi
for t in ip wg curl python3; do command -v $t >/dev/null || { echo "skipped: $t is not installed" >&2; exit 0; }; done

ID=$$
NS=wgcb$ID
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set lo up
mkdir "$TMP/www"
truncate -s "$BYTES" "$TMP/www/blob"
ip netns exec "$NS" python3 -m http.server 8080 --bind 0.0.0.0 --directory "$TMP/www" >/dev/null 2>&1 &
PIDS+=($!)

umask 077
# start <name> <build-dir> <subnet octet> <carrier port> <socks port>
start() {
  local name=$1 dir=$2 net=$3 cport=$4 sport=$5
  local sk sp ck cp
  sk=$(wg genkey); sp=$(echo "$sk" | wg pubkey)
  ck=$(wg genkey); cp=$(echo "$ck" | wg pubkey)
  cat > "$TMP/$name-server.toml" <<EOT
private_key = "$sk"
tun = "wcb$name$ID"
[[listen]]
addr = "127.0.0.1:$cport"
transport = "tcp"
[[peer]]
public_key = "$cp"
inner_ip = "10.$net.0.2"
EOT
  cat > "$TMP/$name-profile.json" <<EOT
{"private_key":"$ck","peer_public_key":"$sp","endpoint":"127.0.0.1:$cport",
 "address":"10.$net.0.2","gateway":"10.$net.0.1"}
EOT
  ip netns exec "$NS" "$dir/tools/wgtcp-test-server" "$TMP/$name-server.toml" > "$TMP/$name-server.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q ready "$TMP/$name-server.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$TMP/$name-server.out" || { echo "test server $name did not start:" >&2; cat "$TMP/$name-server.out" >&2; exit 1; }
  ip -n "$NS" addr add "10.$net.0.1/24" dev "wcb$name$ID"
  ip -n "$NS" link set "wcb$name$ID" up
  ip netns exec "$NS" "$dir/tools/wgtcp-service" "$TMP/$name-profile.json" "$sport" > "$TMP/$name-service.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do grep -q "^start:" "$TMP/$name-service.out" 2>/dev/null && break; sleep 0.05; done
  grep -q "^start: ok" "$TMP/$name-service.out" || { echo "service $name did not start:" >&2; cat "$TMP/$name-service.out" >&2; exit 1; }
  for _ in $(seq 100); do
    ip netns exec "$NS" curl -s -o /dev/null --max-time 5 --socks5-hostname "127.0.0.1:$sport" "http://10.$net.0.1:8080/" && return 0
    sleep 0.05
  done
  echo "no fetch through service $name" >&2
  exit 1
}
start a "$A" 66 7443 1085
start b "$B" 67 7444 1086

rate() {  # bytes per second of one download through a SOCKS port
  ip netns exec "$NS" curl -s -o /dev/null -w '%{speed_download}' --max-time 300 --socks5-hostname "127.0.0.1:$1" "$2"
}
echo "A: $A"
echo "B: $B"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$TMP/rates"
for r in $(seq "$ROUNDS"); do
  # Which build goes first alternates too.
  if (( r % 2 )); then
    a=$(rate 1085 http://10.66.0.1:8080/blob); b=$(rate 1086 http://10.67.0.1:8080/blob)
  else
    b=$(rate 1086 http://10.67.0.1:8080/blob); a=$(rate 1085 http://10.66.0.1:8080/blob)
  fi
  echo "$a $b" >> "$TMP/rates"
  python3 -c 'import sys; a, b = map(float, sys.argv[1:3]); print(f"round {sys.argv[3]}: A {a / 1e6:.1f} MB/s, B {b / 1e6:.1f} MB/s")' "$a" "$b" "$r"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$TMP/rates" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
def spread(v):
    v = sorted(v)
    return f"{v[0]:.1f}/{statistics.median(v):.1f}/{v[-1]:.1f}"
print(f"A MB/s min/median/max {spread([a / 1e6 for a, _ in rows])}")
print(f"B MB/s min/median/max {spread([b / 1e6 for _, b in rows])}")
r = sorted(b / a for a, b in rows)
print(f"B / A min/median/max {r[0]:.2f}/{statistics.median(r):.2f}/{r[-1]:.2f}")
PY
