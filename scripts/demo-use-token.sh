#!/usr/bin/env bash
# Demo of the library on the software token that demo-token.sh enrolled:
# information, a login, and a signature with each container that the tool
# and OpenSSL both verify.
#
#   scripts/demo-use-token.sh WORKDIR BUILDDIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 WORKDIR BUILDDIR" >&2; exit 2; }
work=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
T=$build/bin/tessel
[ -f "$work/registry.ini" ] || { echo "error: run scripts/demo-token.sh $1 $2 first" >&2; exit 1; }
export SOFTSKF_STORE=$work/store TESSEL_REGISTRY=$work/registry.ini
pin=$work/user.pin
printf 'a document to be signed on the token\n' >"$work/document.txt"

for c in SM2 RSA; do
  echo "== container $c"
  "$T" info --provider SoftToken --container "$c"
  "$T" login --provider SoftToken --container "$c" --pin-file "$pin"
  "$T" cert read 2 --out "$work/$c-sign.der" --provider SoftToken --container "$c"
  openssl x509 -inform DER -in "$work/$c-sign.der" -pubkey -noout >"$work/$c-sign.pub.pem"
  alg=$([ "$c" = SM2 ] && echo sm2 || echo rsa-sha256)
  "$T" sign --provider SoftToken --container "$c" --pin-file "$pin" --alg "$alg" --in "$work/document.txt" \
    --out "$work/$c.sig"
  echo "signature ($alg): $(wc -c <"$work/$c.sig") bytes"
  "$T" verify --provider SoftToken --container "$c" --alg "$alg" --in "$work/document.txt" --sig "$work/$c.sig" \
    --cert "$work/$c-sign.der"
  if [ "$c" = SM2 ]; then
    openssl pkeyutl -verify -pubin -inkey "$work/$c-sign.pub.pem" -rawin -digest sm3 -in "$work/document.txt" \
      -sigfile "$work/$c.sig" -pkeyopt distid:1234567812345678
  else
    openssl dgst -sha256 -verify "$work/$c-sign.pub.pem" -signature "$work/$c.sig" "$work/document.txt"
  fi
done
