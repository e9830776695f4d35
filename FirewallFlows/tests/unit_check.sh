#!/usr/bin/env bash
# A daemon's systemd unit as configured in the build: `systemd-analyze verify` accepts it (its
# programs stood in for by /bin/true where they are not installed) and `systemd-analyze security`
# rates its exposure at most <threshold>.
#   unit_check.sh <unit file> <threshold: the exposure times ten, as systemd-analyze counts it>
set -euo pipefail
unit=$1
threshold=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
sed -E 's|^(Exec[A-Za-z]*=)[^ ]*|\1/bin/true|' "$unit" > "$dir/$name"
failed=0
check() { if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failed=1; fi; }
for line in "ProtectSystem=strict" "NoNewPrivileges=yes" "PrivateTmp=yes"; do
  check "$name has $line" grep -qx "$line" "$dir/$name"
done
check "$name has ProtectHome" grep -q "^ProtectHome=" "$dir/$name"
check "$name restricts address families" grep -q "^RestrictAddressFamilies=" "$dir/$name"
check "$name bounds its capabilities" grep -q "^CapabilityBoundingSet=CAP_" "$dir/$name"
check "systemd-analyze verify accepts $name" systemd-analyze verify "$dir/$name"
check "systemd-analyze security rates $name at most $threshold" \
  systemd-analyze security --offline=true --threshold="$threshold" "$dir/$name"
exit $failed
