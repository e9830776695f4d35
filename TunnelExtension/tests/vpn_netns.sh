#!/usr/bin/env bash
# The VPN end to end in network namespaces of its own: client, exit and web, linked
# client <-> exit <-> web by veth pairs, the exit forwarding (so a direct path exists). The web
# server's name is in the exit's hosts file; dnsmasq in the exit gives the client the exit's own
# name. sarn-tunneld runs in the client namespace with a temporary shared root whose "config" names
# the exit by name, with the real tunnel core, packet bridge and the exit simulator, whose address
# echo (HTTPS, under a throw-away authority that only the client namespace trusts) answers the
# daemon's exit test. The user's tool, sarnvpn-ctl, connects, shows the status and disconnects;
# sarn-tunnelctl asks for "get-stats" and the raw status; the client's requests run as uid 65534.
#   vpn_netns.sh <release build directory> [demo]
# "demo" runs the main road only (connect, fetch, show, disconnect) with the production timers,
# says in one line what each step shows, and keeps the logs in <build>/demo-logs; the test also
# restarts and kills the exit, stops and starts again, kills the daemon, and lets the health check
# tear the tunnel down, with the daemon's timers at 500 ms; then it connects with a
# WireGuard-over-TCP profile, first to an endpoint that refuses (falling through to the core), then
# to the project's test server in the exit.
# The programs are those of <build>/demo-programs.txt (the `demo` target builds them).
# Exit status: 0 passed, 1 failed, 77 skipped (no root, /dev/net/tun or `ip netns`). Whatever
# happens, the namespaces, their /etc/netns entries and every process started here are removed;
# after a failure the daemon's output and "extension.log" are printed.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-test}
[ -f "$build/demo-programs.txt" ] || { echo "no $build/demo-programs.txt: configure $build first" >&2; exit 1; }
declare -A program
missing=()
while read -r name path; do
  program[$name]=$path
  [ -x "$path" ] || missing+=("$name")
done < "$build/demo-programs.txt"
[ ${#missing[@]} -eq 0 ] || { echo "missing ${missing[*]}: cmake --build $build --target demo" >&2; exit 1; }
tunneld=${program[sarn-tunneld]}
tunnelctl=${program[sarn-tunnelctl]}
vpnctl=${program[sarnvpn-ctl]}
exitsim=${program[sarn-exitsim]}
defaults=${program[sarn-defaults]}
wgserver=${program[wgtcp-test-server]}

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "not root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
probe=sarnprobe$$
ip netns add "$probe" 2>/dev/null || skip "ip netns does not work here"
ip netns del "$probe"
for tool in dnsmasq curl setpriv python3 nft wg openssl; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

id=$$
c=sarnc$id x=sarnx$id w=sarnw$id
work=$(mktemp -d)
logs=$build/demo-logs
pids=()
failed=0
shared=""
keep_logs() {  # the demo's logs, kept for the person who ran it
  rm -rf "$logs"
  mkdir -p "$logs"
  cp "$work"/*.out "$logs/" 2>/dev/null || true
  [ -z "$shared" ] || cp "$shared/extension.log" "$logs/" 2>/dev/null || true
}
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Whatever else runs in the namespaces made here.
  for n in "$c" "$x" "$w"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  if [ $status -ne 0 ] || [ $failed -ne 0 ]; then
    echo "---- daemon output"; cat "$work/daemon.out" 2>/dev/null || true
    echo "---- extension.log"; [ -z "$shared" ] || cat "$shared/extension.log" 2>/dev/null || true
    echo "---- exit simulator"; cat "$work/sim.out" 2>/dev/null || true
    echo "---- WireGuard-over-TCP test server"; cat "$work/wg.out" 2>/dev/null || true
    echo "---- sarnvpn-ctl's log"; cat "$work/vpnctl.out" 2>/dev/null || true
  fi
  [ "$mode" != demo ] || keep_logs
  for n in "$c" "$x" "$w"; do ip netns del "$n" 2>/dev/null || true; rm -rf "/etc/netns/$n"; done
  rm -rf "$work"
  if [ "$mode" = demo ]; then
    [ $status -eq 0 ] && [ $failed -eq 0 ] && echo "The demo passed; everything it made is gone."
    echo "Run it again with scripts/demo; this run's logs (daemon, extension.log, exit simulator, web, DNS) are in $logs/."
  fi
}
trap cleanup EXIT
trap "exit 1" INT TERM

step=0
say() { step=$((step + 1)); printf '\n%d. %s\n' "$step" "$*"; }
check() {  # check <description> <command...>: runs the command, records a failure
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failed=1; fi
}
wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
in_ns() { local n=$1; shift; ip netns exec "$n" "$@"; }
as_nobody() { in_ns "$c" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
json_field() { python3 -c 'import json, sys
v = json.loads(sys.stdin.read())
for k in sys.argv[1:]: v = v[int(k)] if isinstance(v, list) else v[k]
print(v if not isinstance(v, (dict, list)) else json.dumps(v))' "$@"; }
indent() { sed 's/^/    /'; }

[ "$mode" != demo ] || echo "SarnVPN end to end in network namespaces of its own; this machine's routes, rules and DNS are not touched."
say "Three network namespaces linked by virtual cables: $c (the client) - $x (the exit) - $w (the web)"
for n in "$c" "$x" "$w"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add "sc$id" netns "$c" type veth peer name "sx$id" netns "$x"
ip link add "sw$id" netns "$w" type veth peer name "sy$id" netns "$x"
ip -n "$c" addr add 10.201.1.1/30 dev "sc$id"; ip -n "$c" link set "sc$id" up
ip -n "$x" addr add 10.201.1.2/30 dev "sx$id"; ip -n "$x" link set "sx$id" up
ip -n "$x" addr add 10.201.2.1/30 dev "sy$id"; ip -n "$x" link set "sy$id" up
ip -n "$w" addr add 10.201.2.2/30 dev "sw$id"; ip -n "$w" link set "sw$id" up
ip -n "$c" route add default via 10.201.1.2
ip -n "$w" route add default via 10.201.2.1
in_ns "$x" sysctl -qw net.ipv4.ip_forward=1
mkdir -p "/etc/netns/$c" "/etc/netns/$x"
echo "nameserver 10.201.1.2" > "/etc/netns/$c/resolv.conf"
printf '127.0.0.1 localhost\n' > "/etc/netns/$c/hosts"
printf '127.0.0.1 localhost\n10.201.2.2 web.test\n10.201.1.2 exit.test echo.exit.test\n' > "/etc/netns/$x/hosts"

# The exit's address echo serves under an authority made for this run; only the client namespace
# trusts it (its own /etc/ssl, which `ip netns exec` mounts over the machine's).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=SarnVPN demo authority" \
  -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=echo.exit.test" \
  -keyout "$work/echo-key.pem" -out "$work/echo.csr" 2>/dev/null
printf 'subjectAltName=DNS:echo.exit.test\n' > "$work/echo.ext"
openssl x509 -req -in "$work/echo.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial -days 2 \
  -extfile "$work/echo.ext" -out "$work/echo.pem" 2>/dev/null
mkdir -p "/etc/netns/$c/ssl/certs"
[ ! -f /etc/ssl/openssl.cnf ] || cp /etc/ssl/openssl.cnf "/etc/netns/$c/ssl/"
cp "$work/ca.pem" "/etc/netns/$c/ssl/certs/ca-certificates.crt"

say "The exit namespace runs the exit simulator (sarn-exitsim) with its address echo https://echo.exit.test/ and a DNS server; the web namespace runs the web server web.test"
mkdir "$work/www"
page="Hello through SarnVPN $id"
echo "$page" > "$work/www/index.html"
ip netns exec "$w" python3 -u -m http.server 80 --bind 10.201.2.2 --directory "$work/www" > "$work/web.out" 2>&1 &
pids+=($!)
ip netns exec "$x" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.201.1.2 \
  --address=/exit.test/10.201.1.2 --log-queries --log-facility=- > "$work/dns.out" 2>&1 &
pids+=($!)
ip netns exec "$w" python3 -u -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.201.2.2", 9000)); print("udp echo", flush=True)
while True:
    data, peer = s.recvfrom(2048); s.sendto(b"echo " + data, peer)' > "$work/udp.out" 2>&1 &
pids+=($!)
exit_private=$(python3 -c 'import os; print(os.urandom(32).hex())')
start_exit() {  # start_exit <listen address>: the exit simulator (multiplexed carriers, UDP) with the run's one key
  ip netns exec "$x" "$exitsim" --mux --key "$exit_private" --listen "$1" --allow 10.201.2.2:80 --allow web.test:80 \
    --allow 10.201.2.2:9000 --allow echo.exit.test:443 --echo 10.201.1.2:443 --echo-cert "$work/echo.pem" \
    --echo-key "$work/echo-key.pem" --log-requests > "$work/sim.out" 2>&1 &
  exit_pid=$!
  pids+=($exit_pid)
  wait_for 20 grep -qs "^echo " "$work/sim.out"
}
start_exit 10.201.1.2:0
wait_for 20 grep -qs "Serving HTTP" "$work/web.out"
wait_for 20 grep -qs "udp echo" "$work/udp.out"
read -r _ sim_addr _ sim_key < "$work/sim.out"
sim_port=${sim_addr##*:}
check "without the tunnel the client reaches the web server directly" test "$(as_nobody curl -s -m 10 http://10.201.2.2/)" = "$page"
check "the client resolves the exit's name through the exit's DNS server" \
  sh -c "ip netns exec $c getent hosts exit.test | grep -q '^10.201.1.2 '"

# The bundle property list of the run: the build's, with the echo endpoint, and the daemon program
# that sarnvpn-ctl finds already answering on its socket.
info_plist=$work/Info.plist
python3 - "$build/TunnelExtension/Info.plist" "$info_plist" "$tunneld" <<'EOF'
import plistlib, sys
info = plistlib.load(open(sys.argv[1], "rb"))
info["SarnExitEchoURL"] = "https://echo.exit.test/"
info["SarnTunnelDaemon"] = sys.argv[3]
plistlib.dump(info, open(sys.argv[2], "wb"))
EOF
group=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandAppGroup"])' "$info_plist")
shared=$work/shared/$group
mkdir -p "$shared" "$work/home"
chmod 0755 "$work" "$work/shared"
chmod 2770 "$shared"
"$defaults" "$shared" "$group" set config \
  "{\"transport\":{\"sarnsocket\":{\"pubkey\":\"$sim_key\",\"mux\":true,\"upgrade_hosts\":[\"exit.test\"],\"entries\":[{\"host\":\"exit.test\",\"port\":$sim_port}]}}}" >/dev/null
"$defaults" "$shared" "$group" set cid 00112233445566778899aabbccddeeff >/dev/null

periods=()
[ "$mode" = demo ] || periods=(--periods-ms 500)
ctl() { "$tunnelctl" --socket "$shared/tunnel.sock" "$@"; }
# The user's tool in the client namespace, with a home of the run's own (its keychain file); what
# it prints goes to the output, its log lines to vpnctl.out.
vpnctl() {
  in_ns "$c" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    SARNVPN_INFO_PLIST="$info_plist" SARNVPN_SHARED_ROOT="$work/shared" "$vpnctl" "$@" 2>> "$work/vpnctl.out"
}
start_daemon() {
  rm -f "$shared/tunnel.sock"
  ip netns exec "$c" env SARNVPN_SHARED_ROOT="$work/shared" SARNVPN_INFO_PLIST="$info_plist" "$tunneld" \
    --state-dir "$work/state" --dns resolv.conf "${periods[@]}" >> "$work/daemon.out" 2>&1 &
  daemon=$!
  pids+=($daemon)
  wait_for 20 test -S "$shared/tunnel.sock"
}
say "sarn-tunneld, the tunnel daemon, starts in the client namespace and waits on its control socket"
start_daemon

say "sarnvpn-ctl connect: the user's tool asks the daemon to connect and waits until the tunnel is up"
if vpnctl connect > "$work/connect.out"; then echo "ok: sarnvpn-ctl connect"; else echo "FAILED: sarnvpn-ctl connect" >&2; failed=1; fi
indent < "$work/connect.out"
identifier=$(ctl prefs-load | json_field configurations 0 identifier)
status_is() { [ "$(ctl status "$identifier" | json_field status)" = "$1" ]; }
check "the daemon reports the tunnel connected" wait_for 10 status_is 3

say "sarnvpn-ctl status: what the app shows while connected"
vpnctl status > "$work/status.out" || true
indent < "$work/status.out"
check "sarnvpn-ctl status says connected" grep -q "^state: connected$" "$work/status.out"

say "The tunnel's device, its routing table and policy rules in the client namespace"
ip -n "$c" -br addr show | grep utun | indent || true
ip -n "$c" route show table 0x53524e | indent
ip -n "$c" -6 route show table 0x53524e | indent
ip -n "$c" rule show | grep -E '^530[0-2]:' | indent || true
dev=$(ip -n "$c" -j addr show | python3 -c 'import json,sys; print(next(l["ifname"] for l in json.load(sys.stdin) if l["ifname"].startswith("utun")))')
check "addresses on $dev" sh -c "ip -n $c -j addr show dev $dev | grep -q '198.18.0.1' && ip -n $c -j addr show dev $dev | grep -q 'fd3e:91c7:b5a::1'"
check "default routes in the tunnel's table (v4, v6)" sh -c \
  "ip -n $c route show table 0x53524e | grep -q 'default dev $dev' && ip -n $c -6 route show table 0x53524e | grep -q 'default dev $dev'"
check "rules (v4, v6)" sh -c "[ \$(ip -n $c rule show | grep -cE '^530[0-2]:') = 3 ] && [ \$(ip -n $c -6 rule show | grep -cE '^530[0-2]:') = 3 ]"
check "extension.log: connected via the exit" grep -q "SarnSocket: connected via " "$shared/extension.log"
check "extension.log: the bridge started" grep -q "\[Tun2Socks\] Started successfully" "$shared/extension.log"

say "curl http://web.test/ as an ordinary user (uid 65534): the name is resolved at the exit, the page comes through the tunnel"
stats1=$(ctl message "$identifier" get-stats)
by_name=$(as_nobody curl -s -m 20 http://web.test/ || true)
echo "$by_name" | indent
check "the page by name (mapped DNS, the name resolved at the exit)" test "$by_name" = "$page"
check "the exit was asked for the name, not an address" grep -q "^request web.test:80$" "$work/sim.out"
check "the page by address" test "$(as_nobody curl -s -m 20 http://10.201.2.2/)" = "$page"
stats2=$(ctl message "$identifier" get-stats)

say "get-stats: the tunnel's byte counters before and after the fetches (sarn-tunnelctl message)"
for when in before after; do
  [ "$when" = before ] && reply=$stats1 || reply=$stats2
  python3 -c 'import json, sys
s = json.loads(json.loads(sys.argv[2])["text"])
print("%s: sent %d bytes, received %d bytes" % (sys.argv[1], s["tx"], s["rx"]))' "$when" "$reply" | indent
done
check "the counters grew" python3 -c 'import json, sys
a = json.loads(json.loads(sys.argv[1])["text"]); b = json.loads(json.loads(sys.argv[2])["text"])
sys.exit(0 if b["tx"] > a["tx"] and b["rx"] > a["rx"] else 1)' "$stats1" "$stats2"

say "The health check: 2 s after connecting the daemon fetched the exit's address echo through the tunnel; its check of the core every 10 s stays silent while all is well"
wait_for 30 grep -q "SOCKS5 EXIT IP: \|SOCKS5 test FAILED" "$shared/extension.log" || true
grep -E "\[HealthCheck\]|SOCKS5" "$shared/extension.log" | indent || true
check "the exit test reached the echo and got the exit's address" grep -q "SOCKS5 EXIT IP: 10.201.1.2$" "$shared/extension.log"
check "the exit was asked for the echo by name" grep -q "^request echo.exit.test:443$" "$work/sim.out"
check "no failed exit test and no dead-proxy check" sh -c "! grep -qE 'SOCKS5 test FAILED|proxy dead' '$shared/extension.log'"

say "extension.log: the tunnel's log of this connection, as the app shows it"
indent < "$shared/extension.log"

say "sarnvpn-ctl disconnect: the tunnel stops and the daemon undoes every change it made"
if vpnctl disconnect > "$work/disconnect.out"; then echo "ok: sarnvpn-ctl disconnect"; else echo "FAILED: sarnvpn-ctl disconnect" >&2; failed=1; fi
indent < "$work/disconnect.out"
check "the daemon reports the tunnel disconnected" wait_for 30 status_is 1
nothing_left() {  # nothing_left <when>: no trace of the tunnel in the client namespace
  check "$1: no tunnel interface" sh -c "! ip -n $c link show | grep -q utun"
  check "$1: no table routes" sh -c "[ -z \"\$(ip -n $c route show table 0x53524e 2>/dev/null)\" ] && [ -z \"\$(ip -n $c -6 route show table 0x53524e 2>/dev/null)\" ]"
  check "$1: no rules" sh -c "! ip -n $c rule show | grep -qE '^530[0-2]:' && ! ip -n $c -6 rule show | grep -qE '^530[0-2]:'"
  check "$1: resolv.conf restored" test "$(cat /etc/netns/$c/resolv.conf)" = "nameserver 10.201.1.2"
  check "$1: src_valid_mark back to 0" test "$(in_ns "$c" sysctl -n net.ipv4.conf.all.src_valid_mark)" = 0
  check "$1: the direct path works" test "$(as_nobody curl -s -m 10 http://10.201.2.2/)" = "$page"
}
nothing_left "after the stop"
check "the heartbeat key is gone" sh -c "! $defaults $shared $group get macTunnelHeartbeat >/dev/null 2>&1"

if [ "$mode" != demo ]; then
  say "an immediate start after the stop"
  ctl start "$identifier" >/dev/null
  check "connected again" wait_for 60 status_is 3
  check "the page again" test "$(as_nobody curl -s -m 20 http://10.201.2.2/)" = "$page"
  check "a UDP exchange through the tunnel" test "$(as_nobody /usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(10)
s.sendto(b"ping", ("10.201.2.2", 9000)); print(s.recvfrom(2048)[0].decode())')" = "echo ping"

  say "the exit restarted with the same key and port"
  kill "$exit_pid"; wait "$exit_pid" 2>/dev/null || true
  start_exit "$sim_addr"
  check "the next curl works" wait_for 60 sh -c "[ \"\$(ip netns exec $c setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 10 http://10.201.2.2/)\" = '$page' ]"
  check "the daemon dials the exit's pinned address" grep -q "^10.201.1.2 exit.test" "/proc/$daemon/root/etc/hosts"

  say "the daemon killed outright, and a new one"
  kill -9 "$daemon"; wait "$daemon" 2>/dev/null || true
  check "its rules stayed behind" sh -c "ip -n $c rule show | grep -qE '^530[0-2]:'"
  start_daemon
  nothing_left "after the restart"
  ctl start "$identifier" >/dev/null
  check "the new daemon connects" wait_for 60 status_is 3
  check "the page through the new daemon" test "$(as_nobody curl -s -m 20 http://10.201.2.2/)" = "$page"

  say "the exit killed"
  kill "$exit_pid"; wait "$exit_pid" 2>/dev/null || true
  check "curl fails within its limit" sh -c "! ip netns exec $c setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 5 http://10.201.2.2/ >/dev/null"
  check "the core stays up and nothing is torn down" sh -c "[ \$($tunnelctl --socket $shared/tunnel.sock status $identifier | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"status\"])') = 3 ] && ip -n $c route show table 0x53524e | grep -q default"
  say "the SOCKS front refused"
  front=$("$defaults" "$shared" "$group" get macSocksPort)
  in_ns "$c" nft "add table inet sarnvpntest; add chain inet sarnvpntest out { type filter hook output priority 0; }; add rule inet sarnvpntest out ip daddr 127.0.0.1 tcp dport $front reject with tcp reset"
  check "torn down" wait_for 30 status_is 1
  ctl status "$identifier"
  check "the teardown's error" sh -c "$tunnelctl --socket $shared/tunnel.sock status $identifier | grep -q '\"lastError\":{\"code\":-10,\"description\":\"VPN proxy stopped unexpectedly\",\"domain\":\"tunnel.sarnsocket\"}'"
  for line in "sarnsocket proxy dead (alive=true, port=false, failures=1/2)" "sarnsocket proxy dead (alive=true, port=false, failures=2/2)" \
    "Tearing down VPN — proxy unrecoverable after 2 checks"; do
    check "extension.log: [HealthCheck] $line" grep -qF "[HealthCheck] $line" "$shared/extension.log"
  done
  in_ns "$c" nft delete table inet sarnvpntest
  nothing_left "after the teardown"

  say "WireGuard over TCP: an endpoint that refuses"
  start_exit "$sim_addr"
  server_private=$(wg genkey); server_public=$(echo "$server_private" | wg pubkey)
  client_private=$(wg genkey); client_public=$(echo "$client_private" | wg pubkey)
  wg_profile() {  # wg_profile <endpoint>
    printf '{"private_key":"%s","peer_public_key":"%s","endpoint":"%s","address":"10.66.0.2","gateway":"10.66.0.1"}' \
      "$client_private" "$server_public" "$1"
  }
  # The app hands the profile to the daemon over the control socket; the shared directory never holds its key.
  wg_profile 10.201.1.2:7444 | ctl wgtcp-profile >/dev/null
  # sarnvpn-ctl stored the configuration's policy (no WireGuard over TCP); sarn-tunnelctl starts
  # here as an app whose policy allows it would.
  "$defaults" "$shared" "$group" remove wgtcpAllowed >/dev/null
  ctl start "$identifier" >/dev/null
  check "connected" wait_for 60 status_is 3
  check "extension.log: the WireGuard-over-TCP error" grep -q "WGTCP result: err:" "$shared/extension.log"
  check "extension.log: the fall-through" grep -q "WGTCP failed; falling through to SarnSocket" "$shared/extension.log"
  check "the page through the core" test "$(as_nobody curl -s -m 20 http://10.201.2.2/)" = "$page"
  check "the core carried it" grep -q "^request 10.201.2.2:80$" "$work/sim.out"
  ctl stop "$identifier" >/dev/null
  check "disconnected" wait_for 30 status_is 1

  say "WireGuard over TCP to the test server in the exit"
  cat > "$work/wg.toml" <<EOT
private_key = "$server_private"
tun = "wgx$id"
[[listen]]
addr = "10.201.1.2:7443"
transport = "tcp"
[[peer]]
public_key = "$client_public"
inner_ip = "10.66.0.2"
EOT
  ip netns exec "$x" "$wgserver" "$work/wg.toml" > "$work/wg.out" 2>&1 &
  pids+=($!)
  wait_for 20 grep -qs ready "$work/wg.out"
  ip -n "$x" addr add 10.66.0.1/24 dev "wgx$id"
  ip -n "$x" link set "wgx$id" up
  wg_profile 10.201.1.2:7443 | ctl wgtcp-profile >/dev/null
  ctl start "$identifier" >/dev/null
  check "connected" wait_for 60 status_is 3
  check "extension.log: WireGuard over TCP up" grep -q "WGTCP result: ok$" "$shared/extension.log"
  wg_page="WireGuard over TCP $id"
  echo "$wg_page" > "$work/www/wg.html"
  check "the page through WireGuard over TCP" test "$(as_nobody curl -s -m 20 http://10.201.2.2/wg.html)" = "$wg_page"
  check "the web server saw the tunnel's inner address" grep -q '^10.66.0.2 .*"GET /wg.html' "$work/web.out"
  check "no file of the shared directory holds the private key" sh -c "! grep -rqsF -e '$client_private' -e private_key '$shared'"
  ctl stop "$identifier" >/dev/null
  check "disconnected" wait_for 30 status_is 1
  nothing_left "after WireGuard over TCP"
fi

[ "$mode" != demo ] || say "sarn-tunneld stops on SIGTERM, as systemd stops it"
kill "$daemon"
daemon_status=0
wait "$daemon" || daemon_status=$?
check "the daemon stopped cleanly" test "$daemon_status" = 0
if [ $failed -ne 0 ]; then echo "FAILED" >&2; exit 1; fi
[ "$mode" = demo ] || echo "PASSED"
