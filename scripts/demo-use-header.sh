#!/usr/bin/env bash
# Demo of the signature with header on the software token that demo-token.sh
# enrolled. The record is 190 bytes: a 62-byte header naming the signer (by a
# certificate serial number of 6 or 8 bytes) and the time, and a 128-byte
# signature. The signer's certificate serial must be 6 or 8 bytes long; the
# demo token's certificates have 2-byte serials, so the library refuses the
# record (105) before it signs, and no record can be made on this token. The
# steps show what the library answers, as expected outcomes that pass only
# when the expected code is reported.
#
#   scripts/demo-use-header.sh WORKDIR BUILDDIR
source "$(dirname "$0")/common.sh"

demo_use_setup "$0" "$@"
# Command 0x80: two ignored bytes, then a payload of 16 bytes.
printf '\0\0%s' 0123456789abcdef >"$work/header-input.bin"
# A payload of neither 16 nor 65 bytes.
printf '\0\0%s' 0123456789 >"$work/header-short.bin"

for c in SM2 RSA; do
  echo "== signature with header, container $c"
  opts=(--provider SoftToken --container "$c" --pin-file "$pin")
  demo_expect_code 105 "header signature (cmd 0x80): the signer's 2-byte certificate serial is refused" \
    "$T" sign-data "${opts[@]}" --in "$work/header-input.bin" --out "$work/header-$c.rec" --header-cmd 0x80
  [ ! -e "$work/header-$c.rec" ] || die "a header record was written although signing failed"
  demo_expect_code 7 "header signature with a 10-byte payload (16 or 65 are the lengths)" \
    "$T" sign-data "${opts[@]}" --in "$work/header-short.bin" --out "$work/header-$c.rec" --header-cmd 0x80
done
demo_summary
