#!/usr/bin/env bash
# The whole tunnel against its stages and against a common alternative, in one run, between network
# namespaces client, exit and web (client <-> exit <-> web, the exit forwarding):
#   direct              curl over the direct path (the tunnel off)
#   tunnel              curl through TUN, packet bridge, tunnel core and exit (sarn-tunneld)
#   core front          curl --socks5 to the tunnel core's SOCKS5 front (no TUN, no bridge)
#   bridge+socks5       TUN and packet bridge in front of a plain SOCKS5 server (no core)
#   bridge+shadowsocks  TUN and packet bridge in front of ss-local, ss-server in the exit
# Each row downloads the same file once (1 GiB by default); then 200 sequential small fetches give
# the p50/p99 connect time through the tunnel and directly. Goals: tunnel >= 0.7 x the slower of
# core front and bridge+socks5, tunnel >= bridge+shadowsocks, p50 connect <= direct + 2 ms.
# Needs root, /dev/net/tun, `ip netns`, shadowsocks-libev.
#   bench/tunnel/tunnel_throughput.sh <release build directory> [bytes] [fetches]
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir> [bytes] [fetches]}" && pwd)
bytes=${2:-1073741824}
fetches=${3:-200}
tunneld=$build/TunnelExtension/sarn-tunneld
tunnelctl=$build/platform/sarn-tunnelctl
exitsim=$build/tools/sarn-exitsim
defaults=$build/SarnVPNKit/sarn-defaults
run=$build/packet_bridge/sarn_bridge_run
peers=$build/packet_bridge/sarn_bridge_peers
for f in "$tunneld" "$tunnelctl" "$exitsim" "$defaults" "$run" "$peers"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
if [ "$(id -u)" != 0 ] || [ ! -c /dev/net/tun ]; then echo "skipped: needs root and /dev/net/tun"; exit 0; fi
for tool in ss-server ss-local curl python3; do command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 0; }; done

id=$$
c=stbc$id x=stbx$id w=stbw$id
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in "$c" "$x" "$w"; do for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done; done
  wait 2>/dev/null || true
  for n in "$c" "$x" "$w"; do ip netns del "$n" 2>/dev/null || true; rm -rf "/etc/netns/$n"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
wait_for() { local end=$((SECONDS + $1)); shift; until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done; }

for n in "$c" "$x" "$w"; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add "tc$id" netns "$c" type veth peer name "tx$id" netns "$x"
ip link add "tw$id" netns "$w" type veth peer name "ty$id" netns "$x"
ip -n "$c" addr add 10.202.1.1/30 dev "tc$id"; ip -n "$c" link set "tc$id" up
ip -n "$x" addr add 10.202.1.2/30 dev "tx$id"; ip -n "$x" link set "tx$id" up
ip -n "$x" addr add 10.202.2.1/30 dev "ty$id"; ip -n "$x" link set "ty$id" up
ip -n "$w" addr add 10.202.2.2/30 dev "tw$id"; ip -n "$w" link set "tw$id" up
ip -n "$c" route add default via 10.202.1.2
ip -n "$w" route add default via 10.202.2.1
ip netns exec "$x" sysctl -qw net.ipv4.ip_forward=1
mkdir -p "/etc/netns/$c" "/etc/netns/$x"
echo "nameserver 10.202.1.2" > "/etc/netns/$c/resolv.conf"
printf '127.0.0.1 localhost\n10.202.1.2 exit.test\n' > "/etc/netns/$c/hosts"
printf '127.0.0.1 localhost\n10.202.2.2 web.test\n' > "/etc/netns/$x/hosts"

ip netns exec "$w" "$peers" http 0.0.0.0 8080 > "$work/http.out" 2>&1 &
pids+=($!)
ip netns exec "$x" "$exitsim" --listen 10.202.1.2:0 --allow 10.202.2.2:8080 > "$work/sim.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q "^ready" "$work/http.out"
wait_for 20 grep -q "^listening" "$work/sim.out"
read -r _ sim_addr _ sim_key < "$work/sim.out"
url=http://10.202.2.2:8080/bytes/$bytes
small=http://10.202.2.2:8080/hello

rate() { ip netns exec "$c" curl -s -o /dev/null --max-time 600 -w '%{speed_download}' "$@"; }
connects() {  # connects <label>: p50 and p99 of the connect time over the small fetches, in ms
  for _ in $(seq "$fetches"); do ip netns exec "$c" curl -s -o /dev/null --max-time 10 -w '%{time_connect}\n' "$small"; done |
    python3 -c 'import sys
v = sorted(float(l) * 1000 for l in sys.stdin if l.strip())
print("%s %.3f %.3f" % (sys.argv[1], v[len(v) // 2], v[min(len(v) - 1, len(v) * 99 // 100)]))' "$1"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
direct=$(rate "$url")
direct_connect=$(connects direct)

# The tunnel, as the daemon runs it.
group=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandAppGroup"])' "$build/TunnelExtension/Info.plist")
bundle=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandTunnelBundleID"])' "$build/TunnelExtension/Info.plist")
shared=$work/shared/$group
mkdir -p "$shared"; chmod 0755 "$work" "$work/shared"; chmod 2770 "$shared"
"$defaults" "$shared" "$group" set config \
  "{\"transport\":{\"sarnsocket\":{\"pubkey\":\"$sim_key\",\"mux\":false,\"upgrade_hosts\":[\"exit.test\"],\"entries\":[{\"host\":\"exit.test\",\"port\":${sim_addr##*:}}]}}}" >/dev/null
"$defaults" "$shared" "$group" set cid 00112233445566778899aabbccddeeff >/dev/null
ip netns exec "$c" env SARNVPN_SHARED_ROOT="$work/shared" "$tunneld" --state-dir "$work/state" --dns resolv.conf > "$work/daemon.out" 2>&1 &
daemon=$!
pids+=($daemon)
wait_for 20 test -S "$shared/tunnel.sock"
ctl() { "$tunnelctl" --socket "$shared/tunnel.sock" "$@"; }
identifier=$(ctl prefs-save "{\"providerBundleIdentifier\":\"$bundle\",\"serverAddress\":\"SarnVPN\",\"localizedDescription\":\"SarnVPN\",\"providerConfiguration\":{\"protocol\":\"sarnsocket\"},\"enabled\":true}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["configuration"]["identifier"])')
ctl start "$identifier" >/dev/null
connected() { ctl status "$identifier" | grep -q '"status":3'; }
wait_for 60 connected || { echo "the tunnel did not connect" >&2; cat "$work/daemon.out" >&2; exit 1; }
tunnel=$(rate "$url")
tunnel_connect=$(connects tunnel)
front=$("$defaults" "$shared" "$group" get macSocksPort)
core_front=$(rate --socks5 "127.0.0.1:$front" "$url")
ctl stop "$identifier" >/dev/null
kill "$daemon"; wait "$daemon" || true

# The packet bridge alone in front of a SOCKS5 server of another kind.
bridge_rate() {  # bridge_rate <socks port>: the download through TUN and bridge to that port
  printf '%s\n' "tunnel:" "  mtu: 1500" "  ipv4: 198.18.0.1" "" "socks5:" "  address: '127.0.0.1'" "  port: $1" \
    "  udp: 'udp'" "misc:" "  log-level: 'warn'" > "$work/bridge.yaml"
  ip netns exec "$c" "$run" --offload utun9 "$work/bridge.yaml" > "$work/bridge.out" 2>&1 &
  local bridge=$!
  wait_for 20 grep -q "^ready" "$work/bridge.out"
  ip -n "$c" addr add 198.18.0.1/15 dev utun9
  ip -n "$c" link set utun9 mtu 1500 up
  ip -n "$c" route add default dev utun9 table 100
  ip -n "$c" rule add fwmark 0x5a lookup main pref 100
  ip -n "$c" rule add to 10.202.1.0/30 lookup main pref 150
  ip -n "$c" rule add lookup 100 pref 200
  rate "$url"
  for pref in 100 150 200; do ip -n "$c" rule del pref "$pref"; done
  kill -TERM "$bridge"; wait "$bridge" || true
}
ip netns exec "$c" "$peers" socks5 0x5a > "$work/socks.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q "^ready" "$work/socks.out"
bridge_socks5=$(bridge_rate "$(awk '/^ready/ {print $2}' "$work/socks.out")")

password=$(python3 -c 'import os; print(os.urandom(12).hex())')
ip netns exec "$x" ss-server -s 10.202.1.2 -p 8388 -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-server.out" 2>&1 &
pids+=($!)
ip netns exec "$c" ss-local -s 10.202.1.2 -p 8388 -l 1090 -b 127.0.0.1 -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-local.out" 2>&1 &
pids+=($!)
wait_for 20 sh -c "ip netns exec $c python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 1090), 1)' 2>/dev/null"
bridge_shadowsocks=$(bridge_rate 1090)

echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$bytes" "$direct" "$tunnel" "$core_front" "$bridge_socks5" "$bridge_shadowsocks" "$direct_connect" "$tunnel_connect" <<'PY'
import sys
size = int(sys.argv[1])
direct, tunnel, front, bsocks, bss = (float(v) for v in sys.argv[2:7])
dc = sys.argv[7].split(); tc = sys.argv[8].split()
print(f"download of {size / 2**30:.2f} GiB, MB/s:")
for name, r in (("direct", direct), ("tunnel", tunnel), ("core front", front), ("bridge+socks5", bsocks), ("bridge+shadowsocks", bss)):
    print(f"  {name:20s} {r / 1e6:9.1f}")
slower = min(front, bsocks)
print(f"tunnel / slower stage {tunnel / slower:.2f} (goal >= 0.7); tunnel / shadowsocks {tunnel / bss:.2f} (goal >= 1)")
print(f"connect ms p50/p99: direct {float(dc[1]):.3f}/{float(dc[2]):.3f}, tunnel {float(tc[1]):.3f}/{float(tc[2]):.3f}"
      f" (goal p50 <= direct + 2 ms)")
PY
