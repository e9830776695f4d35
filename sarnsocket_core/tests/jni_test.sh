#!/bin/bash
# Builds the Java side, starts an exit simulator and runs the binding's checks in a desktop JVM.
#   jni_test.sh <libsarnsocket_jni.so> <sarn-exitsim> <ss_seal_fixture> <java source dir>
set -u
lib=$1 exitsim=$2 fixture=$3 src=$4
dir=$(mktemp -d)
trap 'kill "${sim_pid:-}" 2>/dev/null; rm -rf "$dir"' EXIT
# A missing JVM skips (exit 77); with CI=true it fails, so the check is never silently lost there.
if ! command -v javac > /dev/null || ! command -v java > /dev/null; then
  echo "no JDK (openjdk-17-jdk-headless)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
if [ ! -x "$exitsim" ]; then echo "exit simulator not built"; exit 1; fi

"$fixture" "$dir/keys" > "$dir/sealed" || exit 1
mapfile -t sealed < "$dir/sealed"
"$exitsim" --listen 127.0.0.1:0 > "$dir/sim.out" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$dir/sim.out" && break; sleep 0.05; done
read -r _ addr _ key < "$dir/sim.out"

javac -d "$dir/classes" "$src"/com/sarnvpn/android/*.java || exit 1
# The library loads in a host without the service class, and in one that has it.
mkdir -p "$dir/service/com/sarnvpn/android"
echo 'package com.sarnvpn.android; public final class TunnelVpnService {}' \
  > "$dir/service/com/sarnvpn/android/TunnelVpnService.java"
javac -d "$dir/service-classes" "$dir/service/com/sarnvpn/android/TunnelVpnService.java" || exit 1
status=0
for cp in "$dir/classes" "$dir/classes:$dir/service-classes"; do
  echo "classpath: $cp"
  SARN_SEAL_KEYS_FILE="$dir/keys" java -Xcheck:jni -cp "$cp" com.sarnvpn.android.SarnSocketBridgeTest \
    "$lib" "$addr" "$key" "${sealed[0]}" "${sealed[1]}" "${sealed[2]}" "${sealed[3]}" || status=1
done
exit $status
