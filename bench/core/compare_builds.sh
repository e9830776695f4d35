#!/usr/bin/env bash
# Downloads through the core's SOCKS5 front and the exit simulator of two builds (say, before and
# after a change), side by side on loopback against one source: rounds alternate between the builds
# (and which goes first), so a change in the machine's load hits both alike. Prints each round's
# rates, the ratio B/A per round as min/median/max for one stream and eight, and the time to first
# byte of a 1 KiB fetch through each (median, p99).
#
#   bench/core/compare_builds.sh <build-dir A> <build-dir B> [MiB per download] [rounds] [small fetches]
set -euo pipefail
A=${1:?usage: $0 <build-dir A> <build-dir B> [MiB] [rounds] [fetches]}
B=${2:?usage: $0 <build-dir A> <build-dir B> [MiB] [rounds] [fetches]}
mib=${3:-512}
rounds=${4:-5}
fetches=${5:-100}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tools/core_host/harness.sh"
need_tools "$A/tools"
need_tools "$B/tools"

cat > "$work/source.py" <<'PY'
import socket, sys, threading
size = int(sys.argv[1]) * 1048576
chunk = bytes(range(256)) * 4096
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(256)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d: return
            buf += d
        n = 1024 if buf.startswith(b"GET /small ") else size
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
        left = n
        while left:
            k = min(left, len(chunk)); c.sendall(chunk[:k]); left -= k
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 -u "$work/source.py" "$mib" > "$work/web.out" 2>&1 &
pids+=($!)
wait_for "$work/web.out" "^port"
web=$(sed -n 's/^port //p' "$work/web.out")
url="http://127.0.0.1:$web/blob"
small="http://127.0.0.1:$web/small"

# Each build's exit simulator and core; the core's command pipe stays open on a descriptor of its own.
declare -A socks_of
for v in A B; do
  dir=${!v}
  start_exitsim "$dir/tools" "127.0.0.1:$web"
  start_core "$dir/tools" true
  socks_of[$v]=$socks
  exec {keep}>&3
done

rate() {  # rate <n> <socks>: bytes per second of n parallel downloads; every one must succeed
  local n=$1 proxy=$2 start end i curls=() failed=0
  start=$(date +%s.%N)
  for i in $(seq "$n"); do curl -sSf --max-time 600 -o /dev/null --socks5-hostname "$proxy" "$url" & curls+=($!); done
  for i in "${curls[@]}"; do wait "$i" || failed=1; done
  end=$(date +%s.%N)
  [ "$failed" = 0 ] || { echo "a download through $proxy failed" >&2; exit 1; }
  python3 -c "print(int($n * $mib * 1048576 / ($end - $start)))"
}

echo "A: $A"
echo "B: $B"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $mib MiB per download, $rounds rounds"
: > "$work/rates"
for r in $(seq "$rounds"); do
  order=(A B)
  [ $((r % 2)) = 0 ] && order=(B A)
  declare -A r1 r8
  for v in "${order[@]}"; do r1[$v]=$(rate 1 "${socks_of[$v]}"); done
  for v in "${order[@]}"; do r8[$v]=$(rate 8 "${socks_of[$v]}"); done
  echo "$r ${r1[A]} ${r1[B]} ${r8[A]} ${r8[B]}" | tee -a "$work/rates"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/ttfb"
for _ in $(seq "$fetches"); do
  for v in A B; do
    t=$(curl -sSf --max-time 10 -o /dev/null -w '%{time_starttransfer}' --socks5-hostname "${socks_of[$v]}" "$small")
    echo "$v $t" >> "$work/ttfb"
  done
done
python3 - "$work/rates" "$work/ttfb" <<'PY'
import statistics as st, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
def spread(v):
    v = sorted(v)
    return f"{st.median(v):.3f} ({v[0]:.3f}-{v[-1]:.3f})"
print("B/A per round, median (min-max): 1 stream", spread([r[2] / r[1] for r in rows]),
      "  8 streams", spread([r[4] / r[3] for r in rows]))
print("MB/s median, 1 / 8 streams: A %.0f / %.0f, B %.0f / %.0f" %
      tuple(st.median(r[i] for r in rows) / 1e6 for i in (1, 3, 2, 4)))
t = {}
for l in open(sys.argv[2]):
    v, x = l.split()
    t.setdefault(v, []).append(float(x) * 1000)
for v in sorted(t):
    x = sorted(t[v])
    print(f"time to first byte, 1 KiB, {v}: median {st.median(x):.3f} ms  p99 {x[min(len(x) - 1, len(x) * 99 // 100)]:.3f} ms")
PY
