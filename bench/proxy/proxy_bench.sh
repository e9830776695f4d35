#!/usr/bin/env bash
# The proxy's relays against their baselines, interleaved round after round so a change in the
# machine's load hits both sides of a pair alike; each ratio is taken within its round and printed
# as min/median/max over the rounds, with the load average before and after.
#   proxy_bench.sh [build dir] [rounds]
# Pairs (relay / baseline; goal):
#   direct 1, direct 8   TCP relay over the interface / plain loopback, 1 GiB, 1 and 8 streams (0.8)
#   vpn 1, vpn 8         curl -> relay -> SOCKS5 server / curl --socks5-hostname to it, 1 GiB (0.8)
#   udp shared, udp own  round trips through the direct UDP relay / straight to the echo (0.5); the
#                        relay on four workers sharing one context or each with a context of its
#                        own (the daemon's layout)
# The UDP pair needs root (namespaces, TPROXY); without it that pair is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-5}
bin=$build/bench/bench_proxy
[ -x "$bin" ] || { echo "$bin is missing: build the target bench_proxy" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 2; }

echo "load before: $(uptime)"
python3 - "$bin" "$rounds" <<'PY'
import json, statistics, subprocess, sys
bin, rounds = sys.argv[1], int(sys.argv[2])
pairs = [
    ("direct 1", "BM_DirectRelay/1/", "BM_Plain/1/", "bytes_per_second"),
    ("direct 8", "BM_DirectRelay/8/", "BM_Plain/8/", "bytes_per_second"),
    ("vpn 1", "BM_CurlRelaySocks/1/", "BM_CurlSocks/1/", "bytes_per_second"),
    ("vpn 8", "BM_CurlRelaySocks/8/", "BM_CurlSocks/8/", "bytes_per_second"),
    ("udp shared", "BM_UdpRelayShared/", "BM_UdpPlain/", "round_trips"),
    ("udp own", "BM_UdpRelayPerThread/", "BM_UdpPlain/", "round_trips"),
]
def measure(prefix, field):
    out = subprocess.run([bin, "--benchmark_filter=^" + prefix, "--benchmark_format=json"],
                         capture_output=True, text=True)
    runs = json.loads(out.stdout or "{}").get("benchmarks", []) if out.returncode == 0 else []
    for run in runs:
        if run.get("error_occurred"):
            return None, run.get("error_message", "error")
        if field in run:
            return float(run[field]), ""
    return None, (out.stderr.strip().splitlines() or ["no result"])[-1]
ratios = {name: [] for name, *_ in pairs}
figures = {name: ([], []) for name, *_ in pairs}
skipped = {}
for r in range(rounds):
    for name, relay, base, field in pairs:
        if name in skipped:
            continue
        # Alternate which side runs first.
        order = [(relay, 0), (base, 1)] if r % 2 == 0 else [(base, 1), (relay, 0)]
        got = [None, None]
        for prefix, slot in order:
            value, why = measure(prefix, field)
            if value is None:
                skipped[name] = why
                break
            got[slot] = value
        if name in skipped:
            continue
        figures[name][0].append(got[0])
        figures[name][1].append(got[1])
        ratios[name].append(got[0] / got[1])
    print(f"round {r + 1}/{rounds} done", file=sys.stderr, flush=True)
unit = {"bytes_per_second": (2**20, "MiB/s"), "round_trips": (1, "round trips/s")}
print(f"{'pair':10} {'ratio min/median/max':>24}   relay median, baseline median")
for name, relay, base, field in pairs:
    if name in skipped:
        print(f"{name:10} skipped: {skipped[name]}")
        continue
    q = ratios[name]
    div, u = unit[field]
    print(f"{name:10} {min(q):7.2f} {statistics.median(q):7.2f} {max(q):7.2f}   "
          f"{statistics.median(figures[name][0]) / div:.0f}, {statistics.median(figures[name][1]) / div:.0f} {u}")
PY
echo "load after: $(uptime)"
