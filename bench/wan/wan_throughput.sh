#!/usr/bin/env bash
# Download throughput over an emulated wide-area link: namespaces client and server joined through
# the delay line (sarn-delay-line in a third namespace, 1 Gbit/s by default, half the round trip
# each way, a router-sized queue of one bandwidth-delay product). Paths, run interleaved round after
# round so a change in the machine's load hits all alike:
#   direct        curl to the server's web source (BBR on both ends, as every path)
#   core          the tunnel core's SOCKS5 front, one multiplexed carrier to the exit simulator
#   core-percon   the same core with a carrier per connection
#   tunneld       the whole VPN: sarn-tunneld in the client namespace (TUN, packet bridge, core, one
#                 multiplexed carrier) to the same exit simulator, curl without a proxy
#   tunneld-percon  the same with a carrier per connection
#   wgtcp         WireGuard over TCP (wgtcp-service to wgtcp-test-server), an eighth of the bytes
#   shadowsocks   ss-local to ss-server (chacha20-ietf-poly1305)
# Each path downloads <MiB> once alone and on eight streams at once. Ratios are taken within a
# round and printed as min/median/max; time to first byte of a 1 KiB fetch, the core's resident
# size during and after the eight streams, and the delay line's counters (every drop it made, by
# reason) follow.
#   wan_throughput.sh [build dir] [MiB] [rounds] [settings] [paths]
# settings: round trip in ms and loss fraction, e.g. "50:0 50:0.001 150:0" (the default).
# The daemon takes the client namespace's default route, so it runs for its own rows only; each of
# them checks that its bytes crossed the daemon's TUN device.
# Needs root, ip netns, /dev/net/tun (wgtcp, tunneld), wg, shadowsocks-libev, curl, python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
mib=${2:-256}
rounds=${3:-3}
settings=${4:-"50:0 50:0.001 150:0"}
paths=(${5:-direct core core-percon tunneld tunneld-percon wgtcp shadowsocks})
rate_mbit=${RATE_MBIT:-1000}
fetches=${FETCHES:-20}
delay_line=$build/bench/sarn-delay-line
tunneld=$build/TunnelExtension/sarn-tunneld
tunnelctl=$build/platform/sarn-tunnelctl
defaults=$build/SarnVPNKit/sarn-defaults
for f in "$delay_line" "$build/tools/sarn-exitsim" "$build/tools/sarn-core-host" "$build/tools/wgtcp-test-server" \
  "$build/tools/wgtcp-service" "$tunneld" "$tunnelctl" "$defaults"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
for tool in ss-server ss-local curl python3 wg; do command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 0; }; done

. "$root/tools/core_host/harness.sh"
. "$root/bench/core/bench_lib.sh"
id=$$
C=wanc$id S=wans$id R=wanr$id
wan_cleanup() {
  if [ -n "${daemon_pid:-}" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  harness_cleanup
  for ns in "$C" "$S" "$R"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$C"
}
trap wan_cleanup EXIT
inc() { ip netns exec "$C" "$@"; }
ins() { ip netns exec "$S" "$@"; }

# ---- the link: client 10.62.0.1 and server 10.62.0.2 on one Ethernet segment, cut by the relay.
for ns in "$C" "$S" "$R"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
# One segment per frame (no offload bundles): the relay's loss and queue act on real packets.
ip link add wc0 netns "$C" gso_max_segs 1 type veth peer name wr0 netns "$R" gso_max_segs 1
ip link add ws0 netns "$S" gso_max_segs 1 type veth peer name wr1 netns "$R" gso_max_segs 1
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
for ns in "$C" "$S"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.tcp_congestion_control=bbr
done
ip -n "$C" addr add 10.62.0.1/24 dev wc0
ip -n "$S" addr add 10.62.0.2/24 dev ws0
for l in "$C wc0" "$S ws0" "$R wr0" "$R wr1"; do set -- $l; ip -n "$1" link set "$2" up; done
server=10.62.0.2
# The web source's address behind the exit for the whole VPN: off the client's own segment, whose
# route the tunnel leaves alone, so only the tunnel reaches it.
behind=10.64.0.2
ip -n "$S" addr add "$behind/32" dev lo

start_line() {  # start_line <rtt ms> <loss>: the relay, replacing one running before
  if [ -n "${line_pid:-}" ]; then kill "$line_pid"; wait "$line_pid" 2>/dev/null || true; fi
  local queue_kib=$(( rate_mbit * $1 / 8 ))  # one bandwidth-delay product (1 Mbit/s * 1 ms = 125 B)
  ip netns exec "$R" "$delay_line" --a wr0 --b wr1 --rate-mbit "$rate_mbit" --delay-ms "$(python3 -c "print($1/2)")" \
    --loss "$2" --queue-kib "$queue_kib" > "$work/line.out" 2>&1 &
  line_pid=$!
  pids+=($line_pid)
  wait_for "$work/line.out" "^ready"
}
start_line 50 0

# ---- the server side: a web source, the exit simulator, a WireGuard-over-TCP server, ss-server.
start_blob_source "$mib" 0.0.0.0 ip netns exec "$S"

ins "$build/tools/sarn-exitsim" --mux --listen "$server:4433" --allow "$server:$web" --allow "$behind:$web" --allow "10.63.0.1:$web" \
  > "$work/sim.out" 2>&1 &
exit_pid=$!
pids+=($exit_pid)
wait_for "$work/sim.out" "^listening"
read -r _ _ _ sim_key < "$work/sim.out"

start_core() {  # start_core <name> <mux true|false> <fd>: sarn-core-host in the client namespace
  printf '{"transport":{"sarnsocket":{"pubkey":"%s","mux":%s,"upgrade_hosts":["exit.test"],"entries":[{"host":"%s","port":4433}]}}}' \
    "$sim_key" "$2" "$server" > "$work/$1.json"
  mkfifo "$work/$1.ctl"
  # Not through a function: $! must be the core itself (ip netns exec execs it).
  ip netns exec "$C" "$build/tools/sarn-core-host" "$work/$1.json" 0 < "$work/$1.ctl" > "$work/$1.out" 2>&1 &
  pids+=($!)
  eval "exec $3> \"$work/$1.ctl\""
  wait_for "$work/$1.out" "^socks "
}
start_core core true 3
core_pid=${pids[-1]}
core_socks=$(sed -n 's/^socks //p' "$work/core.out")
start_core core-percon false 4
percon_socks=$(sed -n 's/^socks //p' "$work/core-percon.out")

sk=$(wg genkey); sp=$(echo "$sk" | wg pubkey); ck=$(wg genkey); cp=$(echo "$ck" | wg pubkey)
cat > "$work/wg-server.toml" <<EOT
private_key = "$sk"
tun = "wanwg$id"
[[listen]]
addr = "$server:4434"
transport = "tcp"
[[peer]]
public_key = "$cp"
inner_ip = "10.63.0.2"
EOT
printf '{"private_key":"%s","peer_public_key":"%s","endpoint":"%s:4434","address":"10.63.0.2","gateway":"10.63.0.1"}' \
  "$ck" "$sp" "$server" > "$work/wg-profile.json"
ins "$build/tools/wgtcp-test-server" "$work/wg-server.toml" > "$work/wg-server.out" 2>&1 &
pids+=($!)
wait_for "$work/wg-server.out" ready
ip -n "$S" addr add 10.63.0.1/24 dev "wanwg$id"
ip -n "$S" link set "wanwg$id" up
wg_socks=1081
inc "$build/tools/wgtcp-service" "$work/wg-profile.json" "$wg_socks" > "$work/wg-service.out" 2>&1 &
pids+=($!)
wait_for "$work/wg-service.out" "^start: ok"

password=$(python3 -c 'import os; print(os.urandom(12).hex())')
ins ss-server -s "$server" -p 8388 -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-server.out" 2>&1 &
pids+=($!)
inc ss-local -s "$server" -p 8388 -b 127.0.0.1 -l 1082 -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-local.out" 2>&1 &
pids+=($!)

# ---- the whole VPN: the daemon's shared directory (its brand's app group), the exit as its one entry.
group=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandAppGroup"])' \
  "$build/TunnelExtension/Info.plist")
bundle=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["BrandTunnelBundleID"])' \
  "$build/TunnelExtension/Info.plist")
shared=$work/shared/$group
mkdir -p "$shared"; chmod 0755 "$work" "$work/shared"; chmod 2770 "$shared"
"$defaults" "$shared" "$group" set cid 00112233445566778899aabbccddeeff > /dev/null
# The daemon sets the namespace's resolver: the namespace's own file, never the host's.
mkdir -p "/etc/netns/$C"
echo "nameserver $server" > "/etc/netns/$C/resolv.conf"
vpnctl() { "$tunnelctl" --socket "$shared/tunnel.sock" "$@"; }
tunnel_up() {  # tunnel_up <mux true|false>: the daemon started and its tunnel connected
  "$defaults" "$shared" "$group" set config \
    "{\"transport\":{\"sarnsocket\":{\"pubkey\":\"$sim_key\",\"mux\":$1,\"upgrade_hosts\":[\"exit.test\"],\"entries\":[{\"host\":\"$server\",\"port\":4433}]}}}" > /dev/null
  rm -rf "$work/state"
  ip netns exec "$C" env SARNVPN_SHARED_ROOT="$work/shared" "$tunneld" --state-dir "$work/state" --dns resolv.conf \
    > "$work/daemon.out" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 200); do [ -S "$shared/tunnel.sock" ] && break; sleep 0.1; done
  # Saved once: the configuration stays in the shared directory for the later rows.
  [ -n "${tunnel_id:-}" ] || tunnel_id=$(vpnctl prefs-save "{\"providerBundleIdentifier\":\"$bundle\",\"serverAddress\":\"SarnVPN\",\"localizedDescription\":\"SarnVPN\",\"providerConfiguration\":{\"protocol\":\"sarnsocket\"},\"enabled\":true}" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["configuration"]["identifier"])')
  vpnctl start "$tunnel_id" > /dev/null
  for _ in $(seq 600); do vpnctl status "$tunnel_id" | grep -q '"status":3' && return 0; sleep 0.1; done
  echo "the tunnel did not connect" >&2; cat "$work/daemon.out" >&2; exit 1
}
tunnel_down() {
  vpnctl stop "$tunnel_id" > /dev/null || true
  kill "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
  rm -f "$shared/tunnel.sock"
}
path_up() {  # path_up <path>: what the path needs running beside the processes that always run
  case $1 in tunneld) tunnel_up true ;; tunneld-percon) tunnel_up false ;; esac
}
path_down() { case $1 in tunneld*) tunnel_down ;; esac; }
# Bytes through the client namespace's devices other than loopback and the link: the daemon's TUN.
tun_bytes() { inc cat /proc/net/dev | awk -F'[: ]+' 'NR > 2 && $2 != "lo" && $2 != "wc0" {s += $3 + $11} END {print s + 0}'; }

proxy_args() {  # proxy_args <path>: curl's arguments and the host to fetch from
  case $1 in
    direct) echo "http://$server:$web" ;;
    tunneld*) echo "http://$behind:$web" ;;
    core) echo "--socks5-hostname $core_socks http://$server:$web" ;;
    core-percon) echo "--socks5-hostname $percon_socks http://$server:$web" ;;
    wgtcp) echo "--socks5-hostname 127.0.0.1:$wg_socks http://10.63.0.1:$web" ;;
    shadowsocks) echo "--socks5-hostname 127.0.0.1:1082 http://$server:$web" ;;
  esac
}
fetch() {  # fetch <path> <resource> [curl arguments]: one fetch in the client namespace
  local args base
  args=($(proxy_args "$1")); base=${args[-1]}; unset 'args[-1]'
  inc curl -sSf --max-time 900 -o /dev/null "${args[@]}" "${@:3}" "$base/$2"
}
for p in "${paths[@]}"; do
  path_up "$p"
  for _ in $(seq 100); do fetch "$p" small 2>/dev/null && break; sleep 0.1; done
  fetch "$p" small || { echo "no fetch through $p" >&2; exit 1; }
  path_down "$p"
done

size_of() {  # size_of <path>: MiB per download; WireGuard over TCP gets an eighth, it is that much slower
  case $1 in wgtcp) echo $(( (mib + 7) / 8 )) ;; *) echo "$mib" ;; esac
}
rate() {  # rate <n> <path>: bytes per second of n parallel downloads (total bytes over wall time)
  local n=$1 start end i failed=0 curls=() size
  size=$(size_of "$2")
  start=$(date +%s.%N)
  for i in $(seq "$n"); do fetch "$2" "$size/$i" & curls+=($!); done
  for i in "${curls[@]}"; do wait "$i" || failed=1; done
  end=$(date +%s.%N)
  [ "$failed" = 0 ] || { echo "a download through $2 failed" >&2; exit 1; }
  python3 -c "print(int($n * $size * 1048576 / ($end - $start)))"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$core_pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; affinity $(taskset -pc $$ | sed 's/.*: //');" \
  "$rate_mbit Mbit/s, $mib MiB per download, $rounds rounds"
: > "$work/rates"
: > "$work/ttfb"
: > "$work/rss"
: > "$work/line"
for setting in $settings; do
  rtt=${setting%:*} loss=${setting#*:}
  start_line "$rtt" "$loss"
  for round in $(seq "$rounds"); do
    for path in "${paths[@]}"; do
      path_up "$path"
      tun_before=$(tun_bytes)
      r1=$(rate 1 "$path")
      if [[ $path == tunneld* ]] && [ $(( $(tun_bytes) - tun_before )) -lt $(( mib * 1048576 )) ]; then
        echo "$path: the download did not cross the tunnel's device" >&2; exit 1
      fi
      if [ "$path" = core ]; then
        idle=$(rss_kib)
        (while :; do rss_kib; sleep 0.2; done) > "$work/rss.now" &
        sampler=$!
      fi
      r8=$(rate 8 "$path")
      if [ "$path" = core ]; then
        kill "$sampler"; wait "$sampler" 2>/dev/null || true
        sleep 3
        echo "$setting $idle $(sort -n "$work/rss.now" | tail -1) $(rss_kib)" >> "$work/rss"
      fi
      path_down "$path"
      echo "$setting $round $path $r1 $r8" >> "$work/rates"
      printf '%-10s %-3s %-14s %8.1f %8.1f MB/s\n' "$setting" "$round" "$path" "$(python3 -c "print($r1/1e6)")" \
        "$(python3 -c "print($r8/1e6)")"
    done
  done
  for i in $(seq "$fetches"); do
    for path in direct core; do
      t=$(fetch "$path" small -w '%{time_starttransfer}')
      echo "$setting $path $t" >> "$work/ttfb"
    done
  done
  kill -USR1 "$line_pid"; sleep 0.3
  sed "s/^/$setting /" <(tail -2 "$work/line.out") >> "$work/line"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "${paths[*]}" <<'PY'
import statistics, sys
work, paths = sys.argv[1], sys.argv[2].split()
r = {}
for line in open(f"{work}/rates"):
    setting, rnd, path, r1, r8 = line.split()
    r.setdefault((setting, path), []).append((int(rnd), float(r1), float(r8)))
def spread(v):
    v = sorted(v)
    return f"{v[0]:.2f}/{statistics.median(v):.2f}/{v[-1]:.2f}"
def ratios(setting, num, den, k):
    a = {x[0]: x[k] for x in r[(setting, num)]}
    b = {x[0]: x[k] for x in r[(setting, den)]}
    return [a[i] / b[i] for i in a if i in b]
settings = list(dict.fromkeys(s for s, _ in r))
for setting in settings:
    rtt, loss = setting.split(":")
    print(f"\n{rtt} ms round trip, loss {float(loss) * 100:g} %: MB/s median, ratios per round min/median/max")
    print(f"  {'path':14s} {'1 stream':>9s} {'8 streams':>9s}   {'/ direct 1':>16s} {'/ direct 8':>16s}   {'/ ss 1':>16s} {'/ ss 8':>16s}")
    for p in paths:
        m1 = statistics.median(x[1] for x in r[(setting, p)]) / 1e6
        m8 = statistics.median(x[2] for x in r[(setting, p)]) / 1e6
        d = [spread(ratios(setting, p, "direct", k)) for k in (1, 2)] if "direct" in paths else ["", ""]
        s = [spread(ratios(setting, p, "shadowsocks", k)) for k in (1, 2)] if "shadowsocks" in paths else ["", ""]
        print(f"  {p:14s} {m1:9.1f} {m8:9.1f}   {d[0]:>16s} {d[1]:>16s}   {s[0]:>16s} {s[1]:>16s}")
t = {}
for line in open(f"{work}/ttfb"):
    setting, path, v = line.split()
    t.setdefault((setting, path), []).append(float(v) * 1000)
for setting in settings:
    d, c = statistics.median(t[(setting, "direct")]), statistics.median(t[(setting, "core")])
    print(f"time to first byte, 1 KiB, {setting}: direct {d:.1f} ms, core {c:.1f} ms, ratio {c / d:.3f}")
for line in open(f"{work}/rss"):
    setting, idle, peak, after = line.split()
    print(f"core resident size {setting}: idle {int(idle) / 1024:.1f} MiB, 8 streams peak {int(peak) / 1024:.1f} MiB,"
          f" 3 s after {int(after) / 1024:.1f} MiB")
print("delay line, per setting and direction (lost: told to; queue_full: tail drops at the bottleneck;"
      " kernel_dropped and send_failed: must be 0):")
for line in open(f"{work}/line"):
    print("  " + line.rstrip())
PY
