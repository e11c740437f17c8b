#!/usr/bin/env bash
# Demo of PKCS#7 on the software token that demo-token.sh enrolled: signed
# data attached and detached, signed and verified, and enveloped data with
# the content carried and apart, and signed and enveloped, made and opened,
# with each container (the SM2 and the RSA forms of the messages).
#
#   scripts/demo-use-pkcs7.sh WORKDIR BUILDDIR
source "$(dirname "$0")/common.sh"

demo_use_setup "$0" "$@"
doc=$work/pkcs7-document.txt
printf 'a document to be signed and enveloped on the token\n' >"$doc"
printf 'another document of the same kind\n' >"$work/pkcs7-other.txt"

# The first lines of a message as tessel p7 shows it.
p7_head() {
  local out
  out=$("$T" p7 show "$1") || return 1
  printf '%s\n' "$out" | sed -n 1,16p
}

for c in SM2 RSA; do
  echo "== PKCS#7 with container $c"
  opts=(--provider SoftToken --container "$c" --pin-file "$pin")
  p=$work/p7-$c
  demo_run "signed data, content attached, with the certificate and authenticated attributes" \
    "$T" sign-data "${opts[@]}" --in "$doc" --out "$p-attached.p7" --attached --with-cert --attrs
  demo_run "verify the attached message" "$T" verify-data "${opts[@]}" --in "$p-attached.p7"
  demo_run "the attached message (first lines of tessel p7 show)" p7_head "$p-attached.p7"
  demo_run "signed data, detached (the content stays outside)" \
    "$T" sign-data "${opts[@]}" --in "$doc" --out "$p-detached.p7" --with-cert
  demo_run "verify the detached message with the document" \
    "$T" verify-data "${opts[@]}" --in "$p-detached.p7" --data "$doc"
  demo_expect_code 39 "the detached message does not verify with another document" \
    "$T" verify-data "${opts[@]}" --in "$p-detached.p7" --data "$work/pkcs7-other.txt"
  demo_run "read the encryption certificate (the recipient)" \
    "$T" cert read 1 --out "$p-enc.der" --provider SoftToken --container "$c"
  demo_run "enveloped data for the recipient, the content carried" \
    "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-env.p7"
  demo_run "open it with the token's encryption key" \
    "$T" open-envelope "${opts[@]}" --in "$p-env.p7" --out "$p-env.out"
  demo_run "the opened content is the document" cmp "$doc" "$p-env.out"
  demo_run "enveloped data with the encrypted content apart" \
    "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-env-apart.p7" --no-content \
    --content-out "$p-env-apart.enc"
  demo_run "open it with the content given" \
    "$T" open-envelope "${opts[@]}" --in "$p-env-apart.p7" --content "$p-env-apart.enc" --out "$p-env-apart.out"
  demo_run "the opened content is the document" cmp "$doc" "$p-env-apart.out"
  demo_run "signed and enveloped data (signed with the token's signing key)" \
    "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-signed-env.p7" --sign-alg auto --with-cert
  demo_run "the signed and enveloped message (first lines of tessel p7 show)" p7_head "$p-signed-env.p7"
  demo_run "read the signing certificate (the signer)" \
    "$T" cert read 2 --out "$p-sign.der" --provider SoftToken --container "$c"
  demo_run "open it, the signature checked with the signer's certificate" \
    "$T" open-envelope "${opts[@]}" --in "$p-signed-env.p7" --out "$p-signed-env.out" --signer-cert "$p-sign.der"
  demo_run "the opened content is the document" cmp "$doc" "$p-signed-env.out"
done
demo_summary
