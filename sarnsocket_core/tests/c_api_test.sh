#!/bin/bash
# Runs the C host against an exit simulator on loopback (when built), then against an unreachable
# endpoint.   c_api_test.sh <c_api_test binary> <sarn-exitsim binary>
set -u
prog=$1
exitsim=$2
dir=$(mktemp -d)
trap 'kill "${sim_pid:-}" 2>/dev/null; rm -rf "$dir"' EXIT
status=0

if [ -x "$exitsim" ]; then
  "$exitsim" --listen 127.0.0.1:0 > "$dir/sim.out" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^listening' "$dir/sim.out" && break; sleep 0.05; done
  read -r _ addr _ key < "$dir/sim.out"
  printf '{"transport":{"sarnsocket":{"pubkey":"%s","upgrade_hosts":["exit.test"],"entries":[{"host":"%s","port":%s}]}}}' \
    "$key" "${addr%:*}" "${addr##*:}" > "$dir/ok.json"
  "$prog" "$dir/ok.json" ok || status=1
else
  echo "exit simulator not built: full start skipped"
fi

# A closed loopback port: every attempt is refused, the start fails.
printf '{"transport":{"sarnsocket":{"pubkey":"%s","entries":[{"host":"127.0.0.1","port":1}]}}}' \
  "0000000000000000000000000000000000000000000000000000000000000009" > "$dir/err.json"
"$prog" "$dir/err.json" err || status=1
exit $status
