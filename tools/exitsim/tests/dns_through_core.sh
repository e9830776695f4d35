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
  exit 77
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for <file> <pattern>
  for _ in $(seq 400); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}
free_udp_port() { python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
say() { printf '\n== %s\n' "$*"; }

# The resolver. A port picked free may be taken before dnsmasq binds it: try a few.
dns_port=
for _ in 1 2 3 4 5; do
  port=$(free_udp_port)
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

"$bin/sarn-exitsim" --mux --listen 127.0.0.1:0 --allow "127.0.0.1:$dns_port" > "$work/sim.out" &
pids+=($!)
wait_for "$work/sim.out" "^listening"
read -r _ sim_addr _ sim_key < "$work/sim.out"
say "exit simulator on $sim_addr"

printf '{"transport":{"sarnsocket":{"pubkey":"%s","mux":true,"upgrade_hosts":["exit.test"],"entries":[{"host":"%s","port":%s}]}}}' \
  "$sim_key" "${sim_addr%:*}" "${sim_addr##*:}" > "$work/config.json"
mkfifo "$work/ctl"
"$bin/sarn-core-host" "$work/config.json" 0 < "$work/ctl" > "$work/core.out" 2>&1 &
core_pid=$!
pids+=($core_pid)
exec 3> "$work/ctl"
wait_for "$work/core.out" "^socks "
socks=$(sed -n 's/^socks //p' "$work/core.out")
say "tunnel core: $(grep '^start:' "$work/core.out"); SOCKS5 front on $socks"

status=0
say "demo.test A through UDP ASSOCIATE"
got=$(python3 "$here/socks5_udp_dns.py" "$socks" "127.0.0.1:$dns_port" demo.test A) || status=1
echo "$got"
if [ "$got" != "answer 10.9.8.7" ]; then
  echo "FAILED: the resolver's answer did not come through" >&2
  status=1
fi

echo flows >&3
echo quit >&3
exec 3>&-
wait "$core_pid" || true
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
