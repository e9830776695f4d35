#!/usr/bin/env bash
# Many concurrent SOCKS5 sessions through the tunnel core and the exit simulator (multiplexed), on
# loopback: (a) how many of N concurrent CONNECTs are served (greeting, CONNECT, one small
# request/response each, all held open at once); (b) the core's resident memory before and while
# the N sessions sit open and idle, and the difference per idle session.
#   socks_concurrency.sh [build dir] [sessions]
# Prints the figures next to their goals; exits non-zero only when the run itself fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
sessions=${2:-1000}
bin=$build/tools
. "$root/tools/core_host/harness.sh"
need_tools "$bin"

# Every session costs descriptors in the client, the core (client side), the simulator (target
# side) and the source: raise the limit for all of them (they inherit it).
want=$((sessions * 2 + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
echo "open files limit: $(ulimit -n)"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The source: answers each line "ping <i>" with "pong <i>" and keeps the connection open.
cat > "$work/source.py" <<'PY'
import asyncio
async def serve(r, w):
    try:
        while line := await r.readline():
            w.write(b"pong " + line[5:]); await w.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        w.close()
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
PY

# The client: N sessions at once; each greets, CONNECTs, sends one ping and waits for its pong.
# Prints "served <n> of <N>" and the failures by cause, then holds every session open until a
# line arrives on standard input; then pings each served session once more and prints how many
# still answer.
cat > "$work/client.py" <<'PY'
import asyncio, collections, socket, struct, sys, time
socks_host, socks_port = sys.argv[1].rsplit(":", 1)
dest_port, count = int(sys.argv[2]), int(sys.argv[3])
causes = collections.Counter()
held = []
served = []
async def still_open(r, w, i):
    try:
        w.write(b"ping %d\n" % i)
        return await asyncio.wait_for(r.readline(), 30) == b"pong %d\n" % i
    except Exception:
        return False
async def session(i):
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(socks_host, int(socks_port)), 60)
    except Exception as e:
        causes[f"connect to the front: {type(e).__name__} {e}"] += 1
        return False
    held.append(w)
    try:
        w.write(b"\x05\x01\x00")
        if await asyncio.wait_for(r.readexactly(2), 60) != b"\x05\x00":
            causes["greeting refused"] += 1; return False
        w.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dest_port))
        rep = await asyncio.wait_for(r.readexactly(10), 60)
        if rep[:2] != b"\x05\x00":
            causes[f"CONNECT reply {rep[1]:02x}"] += 1; return False
        w.write(b"ping %d\n" % i)
        answer = await asyncio.wait_for(r.readline(), 60)
        if answer != b"pong %d\n" % i:
            causes["closed after the CONNECT reply" if not answer else "wrong answer"] += 1; return False
        served.append((r, w, i))
        return True
    except asyncio.TimeoutError:
        causes["timed out (60 s)"] += 1
    except asyncio.IncompleteReadError:
        causes["closed by the core"] += 1
    except Exception as e:
        causes[f"{type(e).__name__} {e}"] += 1
    return False
async def main():
    start = time.monotonic()
    results = await asyncio.gather(*(session(i) for i in range(count)))
    print(f"served {sum(results)} of {count} in {time.monotonic() - start:.1f} s", flush=True)
    for cause, n in causes.most_common():
        print(f"  failed: {n} x {cause}", flush=True)
    print("holding", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    alive = await asyncio.gather(*(still_open(*s) for s in served))
    print(f"still open after the idle time: {sum(alive)} of {len(served)}", flush=True)
    for w in held:
        w.close()
asyncio.run(main())
PY

python3 -u "$work/source.py" > "$work/source.out" 2>&1 &
pids+=($!)
wait_for "$work/source.out" "^port"
src=$(sed -n 's/^port //p' "$work/source.out")

start_exitsim "$bin" "127.0.0.1:$src"
start_core "$bin" true
core=$core_pid

# One session first, so the baseline holds the start-up allocations and a first carrier.
echo x | python3 -u "$work/client.py" "$socks" "$src" 1 > "$work/warm.out"
grep -q "^served 1 of 1" "$work/warm.out" || { echo "a single session failed:" >&2; cat "$work/warm.out" >&2; exit 1; }
sleep 1
before=$(rss_kib "$core")

mkfifo "$work/hold"
python3 -u "$work/client.py" "$socks" "$src" "$sessions" < "$work/hold" > "$work/client.out" 2>&1 &
client=$!
pids+=($client)
exec 4> "$work/hold"
for _ in $(seq 3000); do grep -q "^holding" "$work/client.out" && break; sleep 0.1; done
grep -q "^holding" "$work/client.out" || { echo "the client did not finish opening sessions" >&2; cat "$work/client.out" >&2; exit 1; }
sleep 2  # idle
kill -0 "$core" 2>/dev/null || { echo "the core exited during the run:" >&2; cat "$work/core.out" >&2; exit 1; }
during=$(rss_kib "$core")
served=$(sed -n 's/^served \([0-9]*\) of.*/\1/p' "$work/client.out")
carriers=$( (ss -Htn state established "( dport = :${sim_addr##*:} )" 2>/dev/null || true) | wc -l)
exec 4>&-
wait "$client" || true

echo "(a) concurrent SOCKS5 CONNECTs through the core (multiplexed): $(grep -v '^holding' "$work/client.out" | head -1)"
grep '^  failed' "$work/client.out" || true
echo "    $(grep '^still open' "$work/client.out" || echo 'still open after the idle time: unknown')"
echo "    goal: all $sessions served"
echo "    TCP connections from the core to the exit while open: $carriers (multiplexed carriers and carriers of their own)"
# Sessions that died while idle held nothing at the time of the measurement: count only those
# that still answered afterwards.
open_now=$(sed -n 's/^still open after the idle time: \([0-9]*\) of.*/\1/p' "$work/client.out")
python3 - "$before" "$during" "${open_now:-$served}" <<'PY'
import sys
before, during, n = map(int, sys.argv[1:])
print(f"(b) core resident memory: {before} KiB before, {during} KiB with {n} idle sessions open")
if n:
    print(f"    {(during - before) / n:.1f} KiB per idle session (goal: at most 64 KiB)")
PY
echo quit >&3
