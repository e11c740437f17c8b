#!/usr/bin/env bash
# The README's quick start, run exactly as written from a directory that
# holds the build as "build", and what it must show.
set -u
: "${TESSEL_BUILD_DIR:?}" "${TESSEL_SOURCE_DIR:?}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The sh block after the quick-start marker.
awk '/^<!-- quick-start -->$/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$TESSEL_SOURCE_DIR/README.md" >"$dir/quickstart.sh"
[ "$(wc -l <"$dir/quickstart.sh")" -ge 5 ] || { echo "FAIL: no quick start found in README.md"; exit 1; }
ln -s "$TESSEL_BUILD_DIR" "$dir/build"
unset SOFTSKF_STORE SOFTSKF_FAULTS
export LC_ALL=C.UTF-8   # the output checked below is UTF-8
export HOME=$dir/home
(cd "$dir" && bash -euo pipefail quickstart.sh) >"$dir/out" 2>"$dir/err" || {
  echo "FAIL: the quick start failed:"; cat "$dir/out" "$dir/err"; exit 1; }
fails=0
for want in "created device SoftKey in quickstart/store" "container SM2: SM2" \
  "signing certificate: subject /CN=张三/O=Tessel/C=CN, serial 1000" '"CN": "Quick Start CA"' \
  "  quickstart/ca/ca.pem" "口令验证失败,你还有3次重试机会(0x381063C3)"; do
  grep -qF -- "$want" "$dir/out" || { echo "FAIL: the quick start does not show '$want'"; fails=$((fails + 1)); }
done
[ ! -s "$dir/err" ] || { echo "FAIL: the quick start wrote to standard error:"; cat "$dir/err"; fails=$((fails + 1)); }
[ ! -e "$HOME" ] || { echo "FAIL: the quick start used the home directory"; fails=$((fails + 1)); }
[ "$fails" = 0 ] || exit 1
echo "README quick start: all checks passed"
