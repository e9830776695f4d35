#!/usr/bin/env bash
# One HTTP download through TUN -> packet bridge -> SOCKS5 server, next to the same download over the
# direct path between the same two network namespaces, in the same run. Prints both rates and their
# ratio. Needs root, /dev/net/tun and `ip netns`.
#
#   bench/bridge/bridge_throughput.sh <build-dir> [bytes] [rounds]
#
# BRIDGE_OFFLOAD=1 opens the TUN with IFF_VNET_HDR (segmentation offload) instead of the plain
# IFF_TUN|IFF_NO_PI device; TUN_TXQUEUELEN sets the device's transmit queue (default 4000).
set -euo pipefail

BUILD=${1:?usage: $0 <build-dir> [bytes] [rounds]}
BYTES=${2:-1000000000}
ROUNDS=${3:-3}
RUN=$BUILD/packet_bridge/sarn_bridge_run
PEERS=$BUILD/packet_bridge/sarn_bridge_peers
for b in "$RUN" "$PEERS"; do [[ -x $b ]] || { echo "missing $b (build sarn_bridge_run sarn_bridge_peers)" >&2; exit 2; }; done
if [[ $(id -u) != 0 || ! -w /dev/net/tun ]]; then echo "skipped: needs root and /dev/net/tun" >&2; exit 0; fi

ID=$$
C=pbbc$ID; S=pbbs$ID; VA=pbb${ID}a; VB=pbb${ID}b
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

ip netns add "$C"; ip netns add "$S"
ip link add "$VA" netns "$C" type veth peer name "$VB" netns "$S"
ip netns exec "$C" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
ip -n "$C" link set lo up; ip -n "$S" link set lo up
# 10.200.0.2 is reached through the tunnel, 10.201.0.2 (the same server) directly.
ip -n "$C" addr add 10.200.0.1/24 dev "$VA"; ip -n "$C" addr add 10.201.0.1/24 dev "$VA"
ip -n "$S" addr add 10.200.0.2/24 dev "$VB"; ip -n "$S" addr add 10.201.0.2/24 dev "$VB"
ip -n "$C" link set "$VA" up; ip -n "$S" link set "$VB" up

# Peers print "ready <port>" once listening.
start_peer() {  # ns outfile args...
  local ns=$1 out=$2; shift 2
  ip netns exec "$ns" "$@" >"$out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q '^ready' "$out" 2>/dev/null && return 0; sleep 0.05; done
  echo "peer did not start: $*" >&2; cat "$out" >&2; exit 1
}
start_peer "$S" "$TMP/http.out" "$PEERS" http 0.0.0.0 8080
start_peer "$C" "$TMP/socks.out" "$PEERS" socks5 0x5a
SOCKS_PORT=$(awk '/^ready/ {print $2}' "$TMP/socks.out")

printf '%s\n' "tunnel:" "  mtu: 1500" "  ipv4: 198.18.0.1" "" "socks5:" "  address: '127.0.0.1'" \
  "  port: $SOCKS_PORT" "  udp: 'udp'" "mapdns:" "  address: 198.18.0.2" "  port: 53" "  network: 100.64.0.0" \
  "  netmask: 255.192.0.0" "  cache-size: 10000" "misc:" "  log-level: 'info'" >"$TMP/bridge.yaml"
ip netns exec "$C" "$RUN" ${BRIDGE_OFFLOAD:+--offload} utun0 "$TMP/bridge.yaml" >"$TMP/bridge.out" 2>&1 &
BRIDGE_PID=$!
PIDS+=($BRIDGE_PID)
for _ in $(seq 100); do grep -q '^ready' "$TMP/bridge.out" && break; sleep 0.05; done
ip -n "$C" addr add 198.18.0.1/15 dev utun0
ip -n "$C" link set utun0 mtu 1500 txqueuelen "${TUN_TXQUEUELEN:-4000}" up
ip -n "$C" route add default dev utun0 table 100
ip -n "$C" rule add fwmark 0x5a lookup main pref 100
ip -n "$C" rule add to 10.201.0.0/24 lookup main pref 150
ip -n "$C" rule add lookup 100 pref 200

rate() {  # curl arguments -> bytes per second
  local r
  r=$(ip netns exec "$C" curl -s -o /dev/null --max-time 120 -w '%{speed_download}' "$@")
  echo "${r%.*}"
}
# Three paths to the same server: direct; through the SOCKS5 server alone (what the bridge adds is
# the difference to the next one); through TUN, bridge and SOCKS5 server.
best_direct=0; best_socks=0; best_bridge=0
for r in $(seq "$ROUNDS"); do
  d=$(rate "http://10.201.0.2:8080/bytes/$BYTES")
  s=$(rate --socks5 "127.0.0.1:$SOCKS_PORT" "http://10.200.0.2:8080/bytes/$BYTES")
  b=$(rate "http://10.200.0.2:8080/bytes/$BYTES")
  awk -v r="$r" -v d="$d" -v s="$s" -v b="$b" \
    'BEGIN { printf "round %d: direct %7.1f MB/s   socks5 only %7.1f MB/s   tun+bridge+socks5 %7.1f MB/s\n", r, d/1e6, s/1e6, b/1e6 }'
  (( d > best_direct )) && best_direct=$d
  (( s > best_socks )) && best_socks=$s
  (( b > best_bridge )) && best_bridge=$b
done
if [[ -n ${BRIDGE_CPU:-} ]]; then cat /proc/$BRIDGE_PID/task/*/stat | awk '{print $2, $14, $15}'; fi
kill -TERM "$BRIDGE_PID"; wait "$BRIDGE_PID" || true
read -r tp tb rp rb < <(tail -n1 "$TMP/bridge.out")
awk -v d="$best_direct" -v s="$best_socks" -v b="$best_bridge" -v m="${BRIDGE_OFFLOAD:+offload}" \
  'BEGIN { printf "best (%s TUN): direct %.1f MB/s, socks5 only %.1f MB/s, bridge %.1f MB/s; bridge/direct %.3f (goal >= 0.5), bridge/socks5-only %.3f\n", m == "" ? "plain" : m, d/1e6, s/1e6, b/1e6, b/d, b/s }'
echo "bridge counters: tx $tp packets / $tb bytes, rx $rp packets / $rb bytes"
