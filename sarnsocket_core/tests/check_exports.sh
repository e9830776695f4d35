#!/bin/bash
# The shared library exports exactly the functions its C header declares.
#   check_exports.sh <library> <header>
set -eu
want=$(grep -oE '\bss_[a-z_]+\(' "$2" | tr -d '(' | sort -u)
got=$(nm -D --defined-only "$1" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
if [ "$want" != "$got" ]; then
  diff <(echo "$want") <(echo "$got")
  exit 1
fi
echo "$(echo "$got" | wc -l) exports match"
