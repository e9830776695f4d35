#!/usr/bin/env bash
# A real DNS query through the tunnel core's SOCKS5 UDP ASSOCIATE: dnsmasq on loopback as the
# resolver, the exit simulator (multiplexed) as the exit, sarn-core-host as the core. Checks the
# answer and that the core's flows show the UDP flow to the resolver.
#   dns_through_core.sh <directory holding sarn-exitsim and sarn-core-host>
# Exits 77 (skipped) when dnsmasq is not installed.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
if [ ! -x "$dnsmasq" ]; then
  echo "SKIPPED: dnsmasq is missing (package dnsmasq-base; scripts/setup installs it)"
  [ "${CI:-}" = true ] && exit 1  # CI must not lose the check silently
  exit 77
fi
. "$here/../../core_host/harness.sh"

# The resolver. A port picked free may be taken before dnsmasq binds it: try a few.
dns_port=
for _ in 1 2 3 4 5; do
  port=$(free_port udp)
  "$dnsmasq" --no-daemon --conf-file=/dev/null --no-hosts --no-resolv --port="$port" \
    --listen-address=127.0.0.1 --bind-interfaces --address=/demo.test/10.9.8.7 \
    --pid-file="$work/dnsmasq.pid" --log-facility=- > "$work/dns.out" 2>&1 &
  dns_pid=$!
  for _ in $(seq 200); do  # until it serves, or gives up (the port was taken)
    grep -q "started, version" "$work/dns.out" 2>/dev/null && break
    kill -0 "$dns_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "started, version" "$work/dns.out" && kill -0 "$dns_pid" 2>/dev/null; then
    pids+=("$dns_pid")
    dns_port=$port
    break
  fi
  kill "$dns_pid" 2>/dev/null || true
  wait "$dns_pid" 2>/dev/null || true
done
[ -n "$dns_port" ] || { echo "FAILED: dnsmasq did not start" >&2; cat "$work/dns.out" >&2; exit 1; }
say "dnsmasq on 127.0.0.1:$dns_port (demo.test -> 10.9.8.7)"

start_exitsim "$bin" "127.0.0.1:$dns_port"
say "exit simulator on $sim_addr"

start_core "$bin" true
say "tunnel core: $(grep '^start:' "$work/core.out"); SOCKS5 front on $socks"

status=0
say "demo.test A through UDP ASSOCIATE"
got=$(python3 "$here/socks5_udp_dns.py" "$socks" "127.0.0.1:$dns_port" demo.test A) || status=1
echo "$got"
if [ "$got" != "answer 10.9.8.7" ]; then
  echo "FAILED: the resolver's answer did not come through" >&2
  status=1
fi

stop_core
say "core flows"
grep '^flows' "$work/core.out" || true
# One UDP flow to the resolver, with bytes both ways counted on its port.
sed -n 's/^flows: //p' "$work/core.out" | python3 -c '
import json, sys
port = sys.argv[1]
flows = [f for f in json.load(sys.stdin)["flows"] if f["host"] == "127.0.0.1"]
ok = len(flows) == 1 and flows[0]["udp_connections"] == 1 and flows[0]["udp_port_bytes"].get(port, 0) > 0
sys.exit(0 if ok else 1)
' "$dns_port" || { echo "FAILED: no UDP flow to 127.0.0.1:$dns_port in the core's flows" >&2; status=1; }
exit $status
