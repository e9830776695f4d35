# Shared by the core's throughput scripts; sourced after tools/core_host/harness.sh (which gives
# `work`, `pids` and `wait_for`).

# start_blob_source <MiB> [address [command...]]: an HTTP source answering GET /small with 1 KiB,
# GET /<n>/... with n MiB and anything else with <MiB> MiB, from memory, large writes, one thread a
# client, on a free port of the address (default 127.0.0.1), started under the command when one is
# given (for example `ip netns exec NS`). Sets `web` (its port), `url` and `small`.
start_blob_source() {
  local size=$1 host=${2:-127.0.0.1}
  shift $(( $# < 2 ? $# : 2 ))
  cat > "$work/source.py" <<'PY'
import socket, sys, threading
size = int(sys.argv[1]) * 1048576
chunk = bytes(range(256)) * 4096
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[2], 0)); s.listen(256)
print("port", s.getsockname()[1], flush=True)
def serve(c):
    with c:
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d: return
            buf += d
        path = buf.split(b" ", 2)[1]
        head = path.split(b"/")[1]
        n = 1024 if path == b"/small" else int(head) * 1048576 if head.isdigit() else size
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
        left = n
        while left:
            k = min(left, len(chunk)); c.sendall(chunk[:k]); left -= k
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
  "$@" python3 -u "$work/source.py" "$size" "$host" > "$work/web.out" 2>&1 &
  pids+=($!)
  wait_for "$work/web.out" "^port"
  web=$(sed -n 's/^port //p' "$work/web.out")
  url="http://$host:$web/blob"
  small="http://$host:$web/small"
}

# download_rate <n> [curl arguments...]: bytes per second of n parallel downloads of `url` (`mib`
# MiB each; total bytes over wall time); every download must succeed.
download_rate() {
  local n=$1 start end i failed=0 curls=()
  shift
  start=$(date +%s.%N)
  for i in $(seq "$n"); do curl -sSf --max-time 600 -o /dev/null "$@" "$url" & curls+=($!); done
  for i in "${curls[@]}"; do wait "$i" || failed=1; done
  end=$(date +%s.%N)
  [ "$failed" = 0 ] || { echo "a download ${*:-direct} failed" >&2; exit 1; }
  python3 -c "print(int($n * $mib * 1048576 / ($end - $start)))"
}
