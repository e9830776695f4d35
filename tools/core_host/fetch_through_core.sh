#!/usr/bin/env bash
# Fetches a page from a local web server through the tunnel core's SOCKS5 front with curl, once
# over carriers of their own and once multiplexed, with the exit simulator as the exit; prints the
# core's status and flows and fails when a fetch does not return the page.
#   fetch_through_core.sh <directory holding sarn-exitsim and sarn-core-host>
set -euo pipefail
bin=$1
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
say() { printf '\n== %s\n' "$*"; }

mkdir "$work/www"
page="<h1>Hello through SarnVPN $$</h1>"
echo "$page" > "$work/www/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/web.out" 2>&1 &
pids+=($!)
wait_for "$work/web.out" "Serving HTTP"
web_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/web.out" | head -1)
say "web server on 127.0.0.1:$web_port"

"$bin/sarn-exitsim" --mux --listen 127.0.0.1:0 --allow "127.0.0.1:$web_port" > "$work/sim.out" &
pids+=($!)
wait_for "$work/sim.out" "^listening"
read -r _ sim_addr _ sim_key < "$work/sim.out"
say "exit simulator on $sim_addr, public key ${sim_key:0:16}..."

status=0
for mux in false true; do
  printf '{"transport":{"sarnsocket":{"pubkey":"%s","mux":%s,"upgrade_hosts":["exit.test"],"entries":[{"host":"%s","port":%s}]}}}' \
    "$sim_key" "$mux" "${sim_addr%:*}" "${sim_addr##*:}" > "$work/config.json"
  rm -f "$work/ctl" && mkfifo "$work/ctl"
  "$bin/sarn-core-host" "$work/config.json" 0 < "$work/ctl" > "$work/core.out" 2>&1 &
  core_pid=$!
  pids+=($core_pid)
  exec 3> "$work/ctl"
  wait_for "$work/core.out" "^socks "
  socks=$(sed -n 's/^socks //p' "$work/core.out")
  say "tunnel core, multiplexing $mux: $(grep '^start:' "$work/core.out"); SOCKS5 front on $socks"
  say "curl --socks5-hostname $socks http://127.0.0.1:$web_port/"
  got=$(curl -sS --max-time 20 --socks5-hostname "$socks" "http://127.0.0.1:$web_port/" || true)
  echo "$got"
  if [ "$got" != "$page" ]; then
    echo "FAILED: the page did not come through (multiplexing $mux)" >&2
    status=1
  fi
  echo status >&3
  echo flows >&3
  echo quit >&3
  exec 3>&-
  wait "$core_pid" || true
  say "core status and flows"
  grep -E '^(status|flows|stopped)' "$work/core.out"
  grep -q "\"host\":\"127.0.0.1\"" "$work/core.out" || { echo "FAILED: no flow recorded" >&2; status=1; }
done
exit $status
