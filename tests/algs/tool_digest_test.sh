#!/bin/sh
# tessel digest against the system's digest tools.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'abc' >"$dir/abc"
head -c 100000 /dev/urandom >"$dir/random"
: >"$dir/empty"
fail() { echo "FAIL: $*"; exit 1; }
for f in "$dir/abc" "$dir/random" "$dir/empty"; do
  [ "$("$tool" digest --alg sha256 "$f")" = "$(sha256sum "$f")" ] || fail "sha256 $f"
  [ "$("$tool" digest --alg sha1 "$f")" = "$(sha1sum "$f")" ] || fail "sha1 $f"
  [ "$("$tool" digest --alg md5 "$f")" = "$(md5sum "$f")" ] || fail "md5 $f"
  sm3=$(openssl dgst -sm3 -r "$f" | cut -d' ' -f1)
  [ "$("$tool" digest --alg sm3 "$f")" = "$sm3  $f" ] || fail "sm3 $f"
  both="$(md5sum "$f" | cut -d' ' -f1)$(sha1sum "$f" | cut -d' ' -f1)"
  [ "$("$tool" digest --alg md5sha1 "$f")" = "$both  $f" ] || fail "md5sha1 $f"
done
[ "$("$tool" digest --alg sm3 "$dir/abc" | cut -d' ' -f1)" = \
  66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0 ] || fail "sm3 abc"
[ "$("$tool" digest --alg sha256 - <"$dir/random")" = "$(sha256sum - <"$dir/random")" ] || fail "stdin"
[ "$("$tool" digest --alg sha1 "$dir/abc" "$dir/empty" | wc -l)" = 2 ] || fail "two files"
if "$tool" digest --alg sha512 "$dir/abc" >/dev/null 2>&1; then fail "sha512 accepted"; fi
if "$tool" digest --alg md5 "$dir/missing" >/dev/null 2>&1; then fail "missing file accepted"; fi
echo "tool digest: all checks passed"
