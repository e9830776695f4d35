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
. "$root/bench/core/bench_lib.sh"
need_tools "$A/tools"
need_tools "$B/tools"

start_blob_source "$mib"

# Each build's exit simulator and core; the core's command pipe stays open on a descriptor of its own.
declare -A socks_of
for v in A B; do
  dir=${!v}
  start_exitsim "$dir/tools" "127.0.0.1:$web"
  start_core "$dir/tools" true
  socks_of[$v]=$socks
  exec {keep}>&3
done

rate() { download_rate "$1" --socks5-hostname "$2"; }  # rate <n> <socks>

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
