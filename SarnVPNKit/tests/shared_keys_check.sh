#!/usr/bin/env bash
# Fails when a C++ or QML source other than the contract header spells a key of the shared
# settings store that several processes read: those go through kit::SharedKeys only.
#   shared_keys_check.sh <source tree>
set -euo pipefail
root=${1:?source tree}
contract=SarnVPNKit/include/SarnVPNKit/shared_keys.hpp
cd "$root"
# The keys as the contract names them.
mapfile -t keys < <(grep -oE 'SharedKey<[^>]+> [A-Za-z]+\{"[A-Za-z_.]+"' "$contract" | sed -E 's/.*\{"([^"]+)"/\1/')
if [ "${#keys[@]}" -lt 6 ]; then
  echo "read ${#keys[@]} keys from $contract; expected its SharedKeys" >&2
  exit 1
fi
pattern="\"($(IFS='|'; echo "${keys[*]}"))\""
found=$(grep -rnE "$pattern" --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.qml' \
          --exclude-dir=build --exclude-dir=.git . | grep -v "^\./$contract:" || true)
if [ -n "$found" ]; then
  echo "shared settings keys spelled outside $contract (use kit::SharedKeys):" >&2
  echo "$found" >&2
  exit 1
fi
echo "${#keys[@]} shared keys, spelled only in $contract"
