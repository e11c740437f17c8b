#!/bin/sh
# The shared library exports CTessel, fnTessel and nTessel and nothing else.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only --demangle "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' | sort -u)
if [ "$actual" != "$(sort -u "$expected")" ]; then
  echo "exported symbols differ from $expected:"
  echo "$actual" | diff "$expected" - || true
  exit 1
fi
echo "exports ok"
