#!/bin/bash
# The binding library exports JNI_OnLoad and one Java_..._SarnSocketBridge_<method> per native method.
#   check_jni_exports.sh <library> <SarnSocketBridge.java>
set -eu
want=$( (echo JNI_OnLoad; grep -oE 'native [A-Za-z]+(\[\])? [A-Za-z]+\(' "$2" | awk '{print $3}' | tr -d '(' |
  sed 's/^/Java_com_sarnvpn_android_SarnSocketBridge_/') | sort -u)
got=$(nm -D --defined-only "$1" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
if [ "$want" != "$got" ]; then
  diff <(echo "$want") <(echo "$got")
  exit 1
fi
echo "$(echo "$got" | wc -l) exports match"
