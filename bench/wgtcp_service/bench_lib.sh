# Shared by the WireGuard-over-TCP benchmarks (sourced): one network namespace with a web server
# serving $BYTES, and test server + service pairs inside it, each reached by its own SOCKS5 port.
# Needs root, /dev/net/tun, `ip netns`, wg (key generation), curl and python3; the callers set BYTES.

# bench_require <build-dir>...: exits 2 when a build lacks the programs, 0 (skipped) without root or tools.
bench_require() {
  local d b
  for d in "$@"; do
    for b in wgtcp-test-server wgtcp-service; do
      [[ -x $d/tools/$b ]] || { echo "missing $d/tools/$b (build wgtcp-test-server wgtcp-service)" >&2; exit 2; }
    done
  done
  if [[ $(id -u) != 0 || ! -w /dev/net/tun ]]; then echo "skipped: needs root and /dev/net/tun" >&2; exit 0; fi
  for b in ip wg curl python3; do command -v $b >/dev/null || { echo "skipped: $b is not installed" >&2; exit 0; }; done
}

# bench_namespace <prefix>: the namespace, its web server on port 8080, and the clean-up at exit.
bench_namespace() {
  ID=$$
  NS=$1$ID
  TMP=$(mktemp -d)
  PIDS=()
  trap bench_cleanup EXIT
  ip netns add "$NS"
  ip -n "$NS" link set lo up
  mkdir "$TMP/www"
  truncate -s "$BYTES" "$TMP/www/blob"
  ip netns exec "$NS" python3 -m http.server 8080 --bind 0.0.0.0 --directory "$TMP/www" >/dev/null 2>&1 &
  PIDS+=($!)
  umask 077
}

bench_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$TMP"
}

# bench_start <name> <build-dir> <subnet octet> <carrier port> <socks port>: a test server whose TUN
# holds 10.<octet>.0.1, and a service connected to it; returns once a fetch goes through.
bench_start() {
  local name=$1 dir=$2 net=$3 cport=$4 sport=$5
  local sk sp ck cp tun=wb$name$ID
  sk=$(wg genkey); sp=$(echo "$sk" | wg pubkey)
  ck=$(wg genkey); cp=$(echo "$ck" | wg pubkey)
  cat > "$TMP/$name-server.toml" <<EOT
private_key = "$sk"
tun = "$tun"
[[listen]]
addr = "127.0.0.1:$cport"
transport = "tcp"
[[peer]]
public_key = "$cp"
inner_ip = "10.$net.0.2"
EOT
  cat > "$TMP/$name-profile.json" <<EOT
{"private_key":"$ck","peer_public_key":"$sp","endpoint":"127.0.0.1:$cport",
 "address":"10.$net.0.2","gateway":"10.$net.0.1"}
EOT
  ip netns exec "$NS" "$dir/tools/wgtcp-test-server" "$TMP/$name-server.toml" > "$TMP/$name-server.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q ready "$TMP/$name-server.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$TMP/$name-server.out" || { echo "test server $name did not start:" >&2; cat "$TMP/$name-server.out" >&2; exit 1; }
  ip -n "$NS" addr add "10.$net.0.1/24" dev "$tun"
  ip -n "$NS" link set "$tun" up
  ip netns exec "$NS" "$dir/tools/wgtcp-service" "$TMP/$name-profile.json" "$sport" > "$TMP/$name-service.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do grep -q "^start:" "$TMP/$name-service.out" 2>/dev/null && break; sleep 0.05; done
  grep -q "^start: ok" "$TMP/$name-service.out" || { echo "service $name did not start:" >&2; cat "$TMP/$name-service.out" >&2; exit 1; }
  for _ in $(seq 100); do
    ip netns exec "$NS" curl -s -o /dev/null --max-time 5 --socks5-hostname "127.0.0.1:$sport" "http://10.$net.0.1:8080/" && return 0
    sleep 0.05
  done
  echo "no fetch through service $name" >&2
  exit 1
}

# bench_rate <socks port or -> <url>: bytes per second of one download (- : straight, no SOCKS).
bench_rate() {
  local via=()
  [[ $1 == - ]] || via=(--socks5-hostname "127.0.0.1:$1")
  ip netns exec "$NS" curl -s -o /dev/null -w '%{speed_download}' --max-time 300 "${via[@]}" "$2"
}

# bench_summary <file of "x y" rates per round> <label x> <label y> <ratio label> <ratio digits>:
# min/median/max of each side in MB/s and of y/x, each ratio taken within its round.
bench_summary() {
  python3 - "$@" <<'PY'
import statistics, sys
path, lx, ly, lr, digits = sys.argv[1:6]
rows = [tuple(map(float, line.split())) for line in open(path)]
def spread(v, d=1):
    v = sorted(v)
    return f"{v[0]:.{d}f}/{statistics.median(v):.{d}f}/{v[-1]:.{d}f}"
print(f"{lx} MB/s min/median/max {spread([x / 1e6 for x, _ in rows])}")
print(f"{ly} MB/s min/median/max {spread([y / 1e6 for _, y in rows])}")
print(f"{lr} min/median/max {spread([y / x for x, y in rows], int(digits))}")
PY
}
