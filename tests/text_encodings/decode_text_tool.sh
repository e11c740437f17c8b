#!/bin/sh
# tessel decode-text: hexadecimal and Base64 texts decode to their bytes,
# binary input is copied unchanged, malformed text fails with the code.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '\060\202\001\000binary\377' > "$dir/bin"
printf '30 82 01 00\n62 69 6e 61 72 79 ff\n' > "$dir/hex"
base64 "$dir/bin" > "$dir/b64"
for form in bin hex b64; do
  "$tool" decode-text "$dir/$form" "$dir/$form.out"
  cmp "$dir/bin" "$dir/$form.out" || { echo "decode-text of $form differs"; exit 1; }
done
printf 'QQ=A' > "$dir/bad"
if "$tool" decode-text "$dir/bad" "$dir/bad.out" 2> "$dir/err"; then echo "malformed Base64 accepted"; exit 1; fi
grep -q '(0xA)$' "$dir/err" || { echo "unexpected message:"; cat "$dir/err"; exit 1; }
echo "decode-text ok"
