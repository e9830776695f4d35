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
SRV=$BUILD/tools/wgtcp-test-server
SVC=$BUILD/tools/wgtcp-service
for b in "$SRV" "$SVC"; do [[ -x $b ]] || { echo "missing $b (build wgtcp-test-server wgtcp-service)" >&2; exit 2; }; done
if [[ $(id -u) != 0 || ! -w /dev/net/tun ]]; then echo "skipped: needs root and /dev/net/tun" >&2; exit 0; fi
for t in ip wg curl python3; do command -v $t >/dev/null || { echo "skipped: $t is not installed" >&2; exit 0; }; done

ID=$$
NS=wgsb$ID; TUN=wsb$ID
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

umask 077
SK=$(wg genkey); SP=$(echo "$SK" | wg pubkey)
CK=$(wg genkey); CP=$(echo "$CK" | wg pubkey)
cat > "$TMP/server.toml" <<EOT
private_key = "$SK"
tun = "$TUN"
[[listen]]
addr = "127.0.0.1:7443"
transport = "tcp"
[[peer]]
public_key = "$CP"
inner_ip = "10.66.0.2"
EOT
cat > "$TMP/profile.json" <<EOT
{"private_key":"$CK","peer_public_key":"$SP","endpoint":"127.0.0.1:7443",
 "address":"10.66.0.2","gateway":"10.66.0.1"}
EOT

ip netns exec "$NS" "$SRV" "$TMP/server.toml" > "$TMP/server.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$TMP/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$TMP/server.out" || { echo "test server did not start:" >&2; cat "$TMP/server.out" >&2; exit 1; }
ip -n "$NS" addr add 10.66.0.1/24 dev "$TUN"
ip -n "$NS" link set "$TUN" up

mkdir "$TMP/www"
truncate -s "$BYTES" "$TMP/www/blob"
ip netns exec "$NS" python3 -m http.server 8080 --bind 10.66.0.1 --directory "$TMP/www" >/dev/null 2>&1 &
PIDS+=($!)

ip netns exec "$NS" "$SVC" "$TMP/profile.json" 1085 > "$TMP/service.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do grep -q "^start:" "$TMP/service.out" 2>/dev/null && break; sleep 0.05; done
grep -q "^start: ok" "$TMP/service.out" || { echo "service did not start:" >&2; cat "$TMP/service.out" >&2; exit 1; }
for _ in $(seq 100); do ip netns exec "$NS" curl -s -o /dev/null http://10.66.0.1:8080/ && break; sleep 0.05; done

rate() {  # bytes per second of one download
  ip netns exec "$NS" curl -s -o /dev/null -w '%{speed_download}' --max-time 300 "$@"
}
# Direct and service downloads alternate, round after round; each ratio is taken within its round,
# so a change in the machine's load between rounds does not swing it.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$TMP/rates"
for r in $(seq "$ROUNDS"); do
  d=$(rate http://10.66.0.1:8080/blob)
  s=$(rate --socks5-hostname 127.0.0.1:1085 http://10.66.0.1:8080/blob)
  echo "$d $s" >> "$TMP/rates"
  python3 -c 'import sys; d, s = map(float, sys.argv[1:3]); print(f"round {sys.argv[3]}: direct {d / 1e6:.1f} MB/s, through the service {s / 1e6:.1f} MB/s")' "$d" "$s" "$r"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$TMP/rates" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
def spread(v):
    v = sorted(v)
    return f"{v[0]:.1f}/{statistics.median(v):.1f}/{v[-1]:.1f}"
print(f"direct MB/s min/median/max {spread([d / 1e6 for d, _ in rows])}")
print(f"WireGuard-over-TCP service MB/s min/median/max {spread([s / 1e6 for _, s in rows])}")
r = sorted(s / d for d, s in rows)
print(f"service / direct min/median/max {r[0]:.3f}/{statistics.median(r):.3f}/{r[-1]:.3f}")
PY
