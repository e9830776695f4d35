#!/usr/bin/env bash
# The VPN end to end in network namespaces of its own: client, exit and web, linked
# client <-> exit <-> web by veth pairs, the exit forwarding (so a direct path exists). The web
# server's name is in the exit's hosts file; dnsmasq in the exit gives the client the exit's own
# name. sarn-tunneld runs in the client namespace with a temporary shared root whose "config" names
# the exit by name, with the real tunnel core, packet bridge and the exit simulator; it is driven
# by sarn-tunnelctl, and the client's requests run as uid 65534.
#   vpn_netns.sh <release build directory>
# Exit status: 0 passed, 1 failed, 77 skipped (no root, /dev/net/tun or `ip netns`). Whatever
# happens, the namespaces, their /etc/netns entries and every process started here are removed;
# after a failure the daemon's output and "extension.log" are printed.
set -euo pipefail
build=$(cd "$1" && pwd)
tunneld=$build/TunnelExtension/sarn-tunneld
tunnelctl=$build/platform/sarn-tunnelctl
exitsim=$build/tools/sarn-exitsim
defaults=$build/SarnVPNKit/sarn-defaults
for f in "$tunneld" "$tunnelctl" "$exitsim" "$defaults"; do
  [ -x "$f" ] || { echo "missing $f: build sarn-tunneld sarn-tunnelctl sarn-exitsim sarn-defaults" >&2; exit 1; }
done

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "not root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
probe=sarnprobe$$
ip netns add "$probe" 2>/dev/null || skip "ip netns does not work here"
ip netns del "$probe"
for tool in dnsmasq curl setpriv python3 nft; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

id=$$
c=sarnc$id x=sarnx$id w=sarnw$id
work=$(mktemp -d)
pids=()
failed=0
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ $status -ne 0 ] || [ $failed -ne 0 ]; then
    echo "---- daemon output"; cat "$work/daemon.out" 2>/dev/null || true
    echo "---- extension.log"; cat "$shared/extension.log" 2>/dev/null || true
  fi
  for n in "$c" "$x" "$w"; do ip netns del "$n" 2>/dev/null || true; rm -rf "/etc/netns/$n"; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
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
for k in sys.argv[1:]: v = v[k]
print(v if not isinstance(v, (dict, list)) else json.dumps(v))' "$@"; }

say "namespaces $c (client), $x (exit), $w (web)"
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
printf '127.0.0.1 localhost\n10.201.2.2 web.test\n10.201.1.2 exit.test\n' > "/etc/netns/$x/hosts"

say "web server web.test (10.201.2.2:80), dnsmasq and the exit simulator in the exit"
mkdir "$work/www"
page="Hello through SarnVPN $id"
echo "$page" > "$work/www/index.html"
in_ns "$w" python3 -u -m http.server 80 --bind 10.201.2.2 --directory "$work/www" > "$work/web.out" 2>&1 &
pids+=($!)
in_ns "$x" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address=10.201.1.2 \
  --address=/exit.test/10.201.1.2 --log-queries --log-facility=- > "$work/dns.out" 2>&1 &
pids+=($!)
in_ns "$x" "$exitsim" --listen 10.201.1.2:0 --allow 10.201.2.2:80 --allow web.test:80 > "$work/sim.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q "^listening" "$work/sim.out"
wait_for 20 grep -q "Serving HTTP" "$work/web.out"
read -r _ sim_addr _ sim_key < "$work/sim.out"
sim_port=${sim_addr##*:}
check "the direct path reaches the web server" test "$(as_nobody curl -s -m 10 http://10.201.2.2/)" = "$page"
check "the client resolves the exit's name through dnsmasq" \
  sh -c "ip netns exec $c getent hosts exit.test | grep -q '^10.201.1.2 '"

group=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandAppGroup"])' "$build/TunnelExtension/Info.plist")
bundle=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandTunnelBundleID"])' "$build/TunnelExtension/Info.plist")
shared=$work/shared/$group
mkdir -p "$shared"
chmod 0755 "$work" "$work/shared"
chmod 2770 "$shared"
"$defaults" "$shared" "$group" set config \
  "{\"transport\":{\"sarnsocket\":{\"pubkey\":\"$sim_key\",\"mux\":false,\"upgrade_hosts\":[\"exit.test\"],\"entries\":[{\"host\":\"exit.test\",\"port\":$sim_port}]}}}" >/dev/null
"$defaults" "$shared" "$group" set cid 00112233445566778899aabbccddeeff >/dev/null

say "sarn-tunneld in $c"
in_ns "$c" env SARNVPN_SHARED_ROOT="$work/shared" "$tunneld" --state-dir "$work/state" --dns resolv.conf > "$work/daemon.out" 2>&1 &
daemon=$!
pids+=($daemon)
ctl() { "$tunnelctl" --socket "$shared/tunnel.sock" "$@"; }
wait_for 20 test -S "$shared/tunnel.sock"
identifier=$(ctl prefs-save "{\"providerBundleIdentifier\":\"$bundle\",\"serverAddress\":\"SarnVPN\",\"localizedDescription\":\"SarnVPN\",\"providerConfiguration\":{\"protocol\":\"auto\"},\"enabled\":true}" |
  json_field configuration identifier)
status() { ctl status "$identifier" | json_field status; }
ctl start "$identifier" >/dev/null
check "connected" wait_for 60 sh -c "[ \"\$($tunnelctl --socket $shared/tunnel.sock status $identifier | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"status\"])')\" = 3 ]"
ctl status "$identifier"

say "the tunnel's addresses, table routes and rules"
ip -n "$c" -br addr show | grep utun || true
ip -n "$c" route show table 0x53524e
ip -n "$c" -6 route show table 0x53524e
ip -n "$c" rule show | grep -E '^530[0-2]:' || true
dev=$(ip -n "$c" -j addr show | python3 -c 'import json,sys; print(next(l["ifname"] for l in json.load(sys.stdin) if l["ifname"].startswith("utun")))')
check "addresses on $dev" sh -c "ip -n $c -j addr show dev $dev | grep -q '198.18.0.1' && ip -n $c -j addr show dev $dev | grep -q 'fd3e:91c7:b5a::1'"
check "default routes in the tunnel's table (v4, v6)" sh -c \
  "ip -n $c route show table 0x53524e | grep -q 'default dev $dev' && ip -n $c -6 route show table 0x53524e | grep -q 'default dev $dev'"
check "rules (v4, v6)" sh -c "[ \$(ip -n $c rule show | grep -cE '^530[0-2]:') = 3 ] && [ \$(ip -n $c -6 rule show | grep -cE '^530[0-2]:') = 3 ]"
check "extension.log: connected via the exit" grep -q "SarnSocket: connected via " "$shared/extension.log"
check "extension.log: the bridge started" grep -q "\[Tun2Socks\] Started successfully" "$shared/extension.log"

say "as uid 65534: curl by address and by name"
check "the page by address" test "$(as_nobody curl -s -m 20 http://10.201.2.2/)" = "$page"
stats1=$(ctl message "$identifier" get-stats)
check "the page by name (mapped DNS, the name resolved at the exit)" test "$(as_nobody curl -s -m 20 http://web.test/)" = "$page"
stats2=$(ctl message "$identifier" get-stats)
echo "get-stats: $stats1 then $stats2"
check "two get-stats grow" python3 -c 'import json, sys
a = json.loads(json.loads(sys.argv[1])["text"]); b = json.loads(json.loads(sys.argv[2])["text"])
sys.exit(0 if b["tx"] > a["tx"] and b["rx"] > a["rx"] else 1)' "$stats1" "$stats2"

say "extension.log"
cat "$shared/extension.log"

say "stop"
ctl stop "$identifier" >/dev/null
check "disconnected" wait_for 30 sh -c "[ \"\$($tunnelctl --socket $shared/tunnel.sock status $identifier | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"status\"])')\" = 1 ]"
check "no tunnel interface left" sh -c "! ip -n $c link show | grep -q utun"
check "no table routes left" sh -c "[ -z \"\$(ip -n $c route show table 0x53524e 2>/dev/null)\" ] && [ -z \"\$(ip -n $c -6 route show table 0x53524e 2>/dev/null)\" ]"
check "no rules left" sh -c "! ip -n $c rule show | grep -qE '^530[0-2]:' && ! ip -n $c -6 rule show | grep -qE '^530[0-2]:'"
check "resolv.conf restored" test "$(cat /etc/netns/$c/resolv.conf)" = "nameserver 10.201.1.2"
check "src_valid_mark back to 0" test "$(in_ns "$c" sysctl -n net.ipv4.conf.all.src_valid_mark)" = 0
check "the heartbeat key is gone" sh -c "! $defaults $shared $group get macTunnelHeartbeat >/dev/null 2>&1"
check "the direct path works again" test "$(as_nobody curl -s -m 10 http://10.201.2.2/)" = "$page"

kill "$daemon"
wait "$daemon" || true
if [ $failed -ne 0 ]; then echo "FAILED" >&2; exit 1; fi
echo "PASSED"
