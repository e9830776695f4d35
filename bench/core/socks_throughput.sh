#!/usr/bin/env bash
# Download throughput through the tunnel core's SOCKS5 front next to a direct download, to
# shadowsocks-libev (ss-local to ss-server, chacha20-ietf-poly1305) and to dante (a plain SOCKS5
# relay, the ceiling without crypto), one stream and eight at once, all on loopback.
#   socks_throughput.sh [build dir] [MiB per download] [rounds] [small fetches]
# The paths run interleaved, round after round, so a change in the machine's load hits every path
# alike; each ratio is computed within its round and printed as min/median/max over the rounds,
# together with the load average. Also: CPU seconds per GiB of the core plus the exit next to
# ss-local plus ss-server, and time to first byte of a 1 KiB fetch (median, p99) per proxy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
mib=${2:-1024}
rounds=${3:-3}
fetches=${4:-200}
bin=$build/tools
. "$root/tools/core_host/harness.sh"
. "$root/bench/core/bench_lib.sh"
need_tools "$bin"
command -v ss-server >/dev/null || { echo "shadowsocks-libev is missing (scripts/setup installs it)" >&2; exit 2; }
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || { echo "dante-server is missing (scripts/setup installs it)" >&2; exit 2; }

start_blob_source "$mib"

start_exitsim "$bin" "127.0.0.1:$web"
exit_pid=${pids[-1]}
start_core "$bin" true
core_socks=$socks

password=$(python3 -c 'import os; print(os.urandom(12).hex())')
ss_port=$(free_port)
ss_local=$(free_port)
ss-server -s 127.0.0.1 -p "$ss_port" -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-server.out" 2>&1 &
ss_server_pid=$!
pids+=($!)
ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$ss_local" -k "$password" -m chacha20-ietf-poly1305 > "$work/ss-local.out" 2>&1 &
ss_local_pid=$!
pids+=($!)

dante_port=$(free_port)
cat > "$work/danted.conf" <<EOT
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
EOT
"$danted" -f "$work/danted.conf" -p "$work/danted.pid" -N 4 > "$work/danted.out" 2>&1 &
pids+=($!)

listening() { python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; }
for port in "$ss_local" "$ss_port" "$dante_port"; do
  for _ in $(seq 200); do listening "$port" && break; sleep 0.05; done
  listening "$port" || { echo "nothing listens on $port" >&2; cat "$work"/*.out "$work/danted.log" >&2 || true; exit 1; }
done

proxy_args() {  # proxy_args <path>: curl's arguments for that path
  case $1 in
    direct) ;;
    core) echo "--socks5-hostname $core_socks" ;;
    shadowsocks) echo "--socks5-hostname 127.0.0.1:$ss_local" ;;
    dante) echo "--socks5 127.0.0.1:$dante_port" ;;
  esac
}

cpu_ticks() {  # cpu_ticks <pid>...: user plus system clock ticks of those processes
  local sum=0 pid
  for pid in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$sum"
}

# shellcheck disable=SC2046
rate() { download_rate "$1" $(proxy_args "$2"); }  # rate <n> <path>

paths=(direct core shadowsocks dante)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; $mib MiB per download, $rounds rounds"
printf '%-6s %-12s %14s %14s\n' round path "1 stream MB/s" "8 streams MB/s"
: > "$work/rates"
core_ticks=0 ss_ticks=0
for round in $(seq "$rounds"); do
  for path in "${paths[@]}"; do
    case $path in core) t0=$(cpu_ticks "$core_pid" "$exit_pid") ;; shadowsocks) t0=$(cpu_ticks "$ss_local_pid" "$ss_server_pid") ;; esac
    r1=$(rate 1 "$path")
    r8=$(rate 8 "$path")
    case $path in
      core) core_ticks=$((core_ticks + $(cpu_ticks "$core_pid" "$exit_pid") - t0)) ;;
      shadowsocks) ss_ticks=$((ss_ticks + $(cpu_ticks "$ss_local_pid" "$ss_server_pid") - t0)) ;;
    esac
    echo "$round $path $r1 $r8" >> "$work/rates"
    printf '%-6s %-12s %14.1f %14.1f\n' "$round" "$path" "$(python3 -c "print($r1/1e6)")" "$(python3 -c "print($r8/1e6)")"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Time to first byte of a 1 KiB fetch, each proxy in turn, one fetch at a time, interleaved; the
# order turns each time, so no proxy always follows the same one.
: > "$work/ttfb"
order=(core shadowsocks dante)
for i in $(seq "$fetches"); do
  k=$((i % 3))
  for path in "${order[@]:k}" "${order[@]:0:k}"; do
    # shellcheck disable=SC2046
    t=$(curl -sSf --max-time 10 -o /dev/null -w '%{time_starttransfer}' $(proxy_args "$path") "$small")
    echo "$path $t" >> "$work/ttfb"
  done
done

python3 - "$work/rates" "$work/ttfb" "$core_ticks" "$ss_ticks" "$(getconf CLK_TCK)" "$mib" "$rounds" <<'PY'
import statistics, sys
rates, ttfb, core_ticks, ss_ticks, hz, mib, rounds = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
r = {}
for line in open(rates):
    rnd, path, r1, r8 = line.split()
    r[(int(rnd), path)] = (float(r1), float(r8))
def spread(values):
    v = sorted(values)
    return f"{v[0]:.2f}/{statistics.median(v):.2f}/{v[-1]:.2f}"
print("ratios per round, min/median/max:")
for num, den, goal in (("core", "shadowsocks", "goal 1.5 / 2.5"), ("core", "dante", ""), ("core", "direct", ""),
                       ("shadowsocks", "direct", ""), ("dante", "direct", "")):
    one = [r[(i, num)][0] / r[(i, den)][0] for i in range(1, rounds + 1)]
    eight = [r[(i, num)][1] / r[(i, den)][1] for i in range(1, rounds + 1)]
    print(f"  {num + ' / ' + den:26s} 1 stream {spread(one)}   8 streams {spread(eight)}   {goal}")
for path in ("direct", "core", "shadowsocks", "dante"):
    one = [r[(i, path)][0] / 1e6 for i in range(1, rounds + 1)]
    eight = [r[(i, path)][1] / 1e6 for i in range(1, rounds + 1)]
    print(f"  {path:12s} MB/s median 1 stream {statistics.median(one):8.1f}   8 streams {statistics.median(eight):8.1f}")
gib = rounds * 9 * mib / 1024
print(f"CPU seconds per GiB: core + exit {core_ticks / hz / gib:.2f}, ss-local + ss-server {ss_ticks / hz / gib:.2f}"
      " (goal: core + exit at most ss)")
t = {}
for line in open(ttfb):
    path, v = line.split()
    t.setdefault(path, []).append(float(v) * 1000)
for path in ("core", "shadowsocks", "dante"):
    v = sorted(t[path])
    print(f"time to first byte, 1 KiB, {path:12s} median {statistics.median(v):.3f} ms  p99 {v[min(len(v) - 1, len(v) * 99 // 100)]:.3f} ms")
print("goal: the core's median at most dante's")
PY
echo quit >&3
