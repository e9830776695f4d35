# Sourced by the scripts that run the exit simulator and the tunnel core on loopback (tests, demo,
# benchmarks). Gives a work directory removed on exit together with every process recorded in
# `pids` (KEEP=1 keeps the directory), and helpers to start the two programs.
#   . tools/core_host/harness.sh
# Needs `set -euo pipefail` in the caller.

work=$(mktemp -d)
pids=()
harness_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap harness_cleanup EXIT

wait_for() {  # wait_for <file> <pattern>: until a line of the file matches, for 20 s at most
  for _ in $(seq 400); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}

say() { printf '\n== %s\n' "$*"; }

free_port() {  # free_port [tcp|udp]: a loopback port free at the moment of asking
  python3 -c 'import socket, sys
s = socket.socket(type=socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "${1:-tcp}"
}

need_tools() {  # need_tools <bin dir>: sarn-exitsim and sarn-core-host must be built
  for tool in "$1/sarn-exitsim" "$1/sarn-core-host"; do
    [ -x "$tool" ] || { echo "build first: cmake --build --preset release --target sarn-exitsim sarn-core-host" >&2; exit 2; }
  done
}

# start_exitsim <bin dir> <host:port>...: the multiplexing exit simulator relaying to the given
# destinations; sets sim_addr and sim_key.
start_exitsim() {
  local bin=$1 allow=()
  shift
  for d in "$@"; do allow+=(--allow "$d"); done
  "$bin/sarn-exitsim" --mux --listen 127.0.0.1:0 "${allow[@]}" > "$work/sim.out" 2>&1 &
  pids+=($!)
  wait_for "$work/sim.out" "^listening"
  read -r _ sim_addr _ sim_key < "$work/sim.out"
}

# start_core <bin dir> <mux: true|false>: sarn-core-host against the simulator, commands on fd 3
# (end with stop_core); sets core_pid and socks (host:port of its SOCKS5 front).
start_core() {
  printf '{"transport":{"sarnsocket":{"pubkey":"%s","mux":%s,"upgrade_hosts":["exit.test"],"entries":[{"host":"%s","port":%s}]}}}' \
    "$sim_key" "$2" "${sim_addr%:*}" "${sim_addr##*:}" > "$work/config.json"
  rm -f "$work/ctl" && mkfifo "$work/ctl"
  "$1/sarn-core-host" "$work/config.json" 0 < "$work/ctl" > "$work/core.out" 2>&1 &
  core_pid=$!
  pids+=($core_pid)
  exec 3> "$work/ctl"
  wait_for "$work/core.out" "^socks "
  socks=$(sed -n 's/^socks //p' "$work/core.out")
}

stop_core() {  # the core's status and flows go to core.out, then it quits
  echo status >&3
  echo flows >&3
  echo quit >&3
  exec 3>&-
  wait "$core_pid" || true
}
