#!/usr/bin/env bash
# What `cmake --install` puts in place for the tunnel daemon, installed under a temporary DESTDIR:
# the daemon, its engine libraries (found through its run path), its bundle property list, and a
# systemd unit that `systemd-analyze verify` accepts.
#   install_check.sh <build directory>
set -euo pipefail
build=$(cd "$1" && pwd)
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake -DCMAKE_INSTALL_DO_STRIP=1 -P "$build/TunnelExtension/cmake_install.cmake" >/dev/null
prefix=$(sed -n 's/^set(CMAKE_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build/TunnelExtension/cmake_install.cmake" | head -1)
prefix=${prefix:-/usr/local}
root=$dest$prefix
failed=0
check() { if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failed=1; fi; }

check "the daemon" test -x "$root/sbin/sarn-tunneld"
check "its bundle property list" test -f "$root/sbin/Info.plist"
check "the engine libraries" test -f "$root/lib/sarnvpn/libsarnsocket.so" -a -f "$root/lib/sarnvpn/libwgtcp.so"
check "the libraries are found beside it" sh -c \
  "ldd '$root/sbin/sarn-tunneld' | grep -q '=> $root/sbin/../lib/sarnvpn/libsarnsocket.so' && ! ldd '$root/sbin/sarn-tunneld' | grep -q 'not found'"
check "it runs" sh -c "'$root/sbin/sarn-tunneld' --bogus 2>&1 | grep -q '^usage: sarn-tunneld'"
unit=$root/lib/systemd/system/sarn-tunneld.service
check "the unit" test -f "$unit"
for line in "Type=notify" "User=root" "StateDirectory=sarn-tunneld" "Restart=on-failure" "ExecStart=$prefix/sbin/sarn-tunneld" \
    "ExecStopPost=$prefix/sbin/sarn-tunneld --cleanup"; do
  check "the unit has $line" grep -qx "$line" "$unit"
done
# The unit as it would be on the machine: its program at the installed path.
mkdir "$dest/verify"
sed -E "s|^(Exec[A-Za-z]*=)|\1$dest|" "$unit" > "$dest/verify/sarn-tunneld.service"
check "systemd-analyze verify accepts the unit" systemd-analyze verify "$dest/verify/sarn-tunneld.service"
# Hardened: rated at most 6.5 (9.6 without), the exposure counted times ten.
check "systemd-analyze security rates the unit at most 6.5" \
  systemd-analyze security --offline=true --threshold=65 "$dest/verify/sarn-tunneld.service"
exit $failed
