#!/usr/bin/env bash
# Fetches a page from a local web server through the tunnel core's SOCKS5 front with curl, once
# over carriers of their own and once multiplexed, with the exit simulator as the exit; prints the
# core's status and flows and fails when a fetch does not return the page.
#   fetch_through_core.sh <directory holding sarn-exitsim and sarn-core-host>
set -euo pipefail
bin=$1
. "$(dirname "$0")/harness.sh"

mkdir "$work/www"
page="<h1>Hello through SarnVPN $$</h1>"
echo "$page" > "$work/www/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" > "$work/web.out" 2>&1 &
pids+=($!)
wait_for "$work/web.out" "Serving HTTP"
web_port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/web.out" | head -1)
say "web server on 127.0.0.1:$web_port"

start_exitsim "$bin" "127.0.0.1:$web_port"
say "exit simulator on $sim_addr, public key ${sim_key:0:16}..."

status=0
for mux in false true; do
  start_core "$bin" "$mux"
  say "tunnel core, multiplexing $mux: $(grep '^start:' "$work/core.out"); SOCKS5 front on $socks"
  say "curl --socks5-hostname $socks http://127.0.0.1:$web_port/"
  got=$(curl -sS --max-time 20 --socks5-hostname "$socks" "http://127.0.0.1:$web_port/" || true)
  echo "$got"
  if [ "$got" != "$page" ]; then
    echo "FAILED: the page did not come through (multiplexing $mux)" >&2
    status=1
  fi
  stop_core
  say "core status and flows"
  grep -E '^(status|flows|stopped)' "$work/core.out"
  grep -q "\"host\":\"127.0.0.1\"" "$work/core.out" || { echo "FAILED: no flow recorded" >&2; status=1; }
done
exit $status
