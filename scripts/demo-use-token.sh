#!/usr/bin/env bash
# Demo of the library on the software token that demo-token.sh enrolled:
# opening and the PIN, the certificates of each container (read from the
# token and shown through the certificate-information component), and a raw
# signature with each container that the tool and OpenSSL both verify.
#
#   scripts/demo-use-token.sh WORKDIR BUILDDIR
source "$(dirname "$0")/common.sh"

demo_use_setup "$0" "$@"
printf 'a document to be signed on the token\n' >"$work/document.txt"
printf 'not-the-pin\n' >"$work/wrong.pin"

# The signature of one container checked by OpenSSL with the public key of
# the signing certificate.
openssl_verify() {
  local c=$1
  openssl x509 -inform DER -in "$work/$c-sign.der" -pubkey -noout >"$work/$c-sign.pub.pem" || return 1
  if [ "$c" = SM2 ]; then
    openssl pkeyutl -verify -pubin -inkey "$work/$c-sign.pub.pem" -rawin -digest sm3 -in "$work/document.txt" \
      -sigfile "$work/$c.sig" -pkeyopt distid:1234567812345678
  else
    openssl dgst -sha256 -verify "$work/$c-sign.pub.pem" -signature "$work/$c.sig" "$work/document.txt"
  fi
}

# Information types of the certificate-information component shown for the
# signing certificate: version, serial, validity, subject, its CN, the CRL
# and OCSP addresses, the UPN and the signature algorithm's name.
info_types=(1 2 5 6 13 1301 16 17 20 103)
cert_info() {
  local file=$1 type text
  for type in "${info_types[@]}"; do
    text=$("$T" cert info "$file" "$type") || return 1
    printf '%-5s %s\n' "$type" "$text"
  done
}

for c in SM2 RSA; do
  opts=(--provider SoftToken --container "$c")
  echo "== container $c"
  demo_run "open the token's container $c without logging in" "$T" open "${opts[@]}"
  demo_run "the container's key and the subjects of its certificates" "$T" info "${opts[@]}"
  demo_run "log in with the user PIN (first line of a 0600 file)" "$T" login "${opts[@]}" --pin-file "$pin"
  demo_run "open, log in and close in one go" "$T" open "${opts[@]}" --pin-file "$pin"
  demo_expect_code 0x381063C4 "a wrong PIN is refused with the tries left (4; the right PIN resets them)" \
    "$T" login "${opts[@]}" --pin-file "$work/wrong.pin"
  demo_run "the right PIN after the wrong one" "$T" login "${opts[@]}" --pin-file "$pin"
  for n in 0 1 2; do
    name=$(case $n in 0) echo ca ;; 1) echo enc ;; 2) echo sign ;; esac)
    demo_run "read certificate $n ($name) from the token" \
      "$T" cert read "$n" --out "$work/$c-$name.der" "${opts[@]}"
  done
  demo_run "the signing certificate's fields through the certificate-information component (GetCertInfo)" \
    cert_info "$work/$c-sign.der"
  demo_run "the CA certificate's subject through GetCertInfo" \
    "$T" cert info "$work/$c-ca.der" 13
  alg=$([ "$c" = SM2 ] && echo sm2 || echo rsa-sha256)
  demo_run "raw signature ($alg) of a document with the signing key" \
    "$T" sign "${opts[@]}" --pin-file "$pin" --alg "$alg" --in "$work/document.txt" --out "$work/$c.sig"
  demo_run "the tool verifies it with the signing certificate" \
    "$T" verify "${opts[@]}" --alg "$alg" --in "$work/document.txt" --sig "$work/$c.sig" --cert "$work/$c-sign.der"
  demo_run "OpenSSL verifies it with the certificate's public key" openssl_verify "$c"
  cp "$work/document.txt" "$work/changed.txt"
  printf 'x' >>"$work/changed.txt"
  demo_expect_code 39 "the signature does not verify over a changed document" \
    "$T" verify "${opts[@]}" --alg "$alg" --in "$work/changed.txt" --sig "$work/$c.sig" --cert "$work/$c-sign.der"
done
demo_summary
