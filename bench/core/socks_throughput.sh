#!/usr/bin/env bash
# Download throughput through the tunnel core's SOCKS5 front next to a direct download and to
# shadowsocks-libev (ss-local to ss-server, chacha20-ietf-poly1305), one stream and eight at once,
# all on loopback in one run.   socks_throughput.sh [build dir] [MiB per download]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
mib=${2:-1024}
bin=$build/tools
. "$root/tools/core_host/harness.sh"
need_tools "$bin"
command -v ss-server >/dev/null || { echo "shadowsocks-libev is missing (scripts/setup installs it)" >&2; exit 2; }

# The source: answers every GET with `mib` MiB from memory, large writes, one thread a client.
cat > "$work/source.py" <<'PY'
import socket, sys, threading
size = int(sys.argv[1]) * 1048576
chunk = bytes(range(256)) * 4096
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(64)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d: return
            buf += d
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        left = size
        while left:
            n = min(left, len(chunk)); c.sendall(chunk[:n]); left -= n
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 -u "$work/source.py" "$mib" > "$work/web.out" 2>&1 &
pids+=($!)
wait_for "$work/web.out" "^port"
web=$(sed -n 's/^port //p' "$work/web.out")
url="http://127.0.0.1:$web/blob"

start_exitsim "$bin" "127.0.0.1:$web"
start_core "$bin" true
core_socks=$socks

ss_port=$(free_port)
ss_local=$(free_port)
ss-server -s 127.0.0.1 -p "$ss_port" -k bench-only-password -m chacha20-ietf-poly1305 > "$work/ss-server.out" 2>&1 &
pids+=($!)
ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$ss_local" -k bench-only-password -m chacha20-ietf-poly1305 > "$work/ss-local.out" 2>&1 &
pids+=($!)
sleep 0.5

# Bytes per second of `n` parallel downloads (total bytes over wall time).
rate() {  # rate <n> [curl proxy args...]
  local n=$1; shift
  local start end
  start=$(date +%s.%N)
  for i in $(seq "$n"); do curl -sS --max-time 300 -o /dev/null "$@" "$url" & done
  wait_all=$(jobs -p | grep -v -E "^($(IFS='|'; echo "${pids[*]}"))$" || true)
  for j in $wait_all; do wait "$j"; done
  end=$(date +%s.%N)
  python3 -c "print(int($n * $mib * 1048576 / ($end - $start)))"
}

printf '%-28s %14s %14s\n' "path" "1 stream MB/s" "8 streams MB/s"
declare -A r1 r8
for path in direct core shadowsocks; do
  case $path in
    direct) args=() ;;
    core) args=(--socks5-hostname "$core_socks") ;;
    shadowsocks) args=(--socks5-hostname "127.0.0.1:$ss_local") ;;
  esac
  r1[$path]=$(rate 1 "${args[@]}")
  r8[$path]=$(rate 8 "${args[@]}")
  printf '%-28s %14.1f %14.1f\n' "$path" "$(python3 -c "print(${r1[$path]}/1e6)")" "$(python3 -c "print(${r8[$path]}/1e6)")"
done
python3 - "${r1[core]}" "${r1[shadowsocks]}" "${r8[core]}" "${r8[shadowsocks]}" "${r1[direct]}" <<'PY'
import sys
c1, s1, c8, s8, d1 = map(float, sys.argv[1:])
print(f"core / shadowsocks-libev: {c1/s1:.2f} (1 stream), {c8/s8:.2f} (8 streams); goal 1.5")
print(f"core / direct: {c1/d1:.2f} (1 stream)")
PY
echo quit >&3
