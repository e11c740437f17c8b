#!/usr/bin/env bash
# Demo of PKCS#7 on the software token that demo-token.sh enrolled: signed
# data attached and detached, signed and verified, and enveloped data with
# the content carried and apart, made and opened, with each container.
#
#   scripts/demo-use-pkcs7.sh WORKDIR BUILDDIR
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 WORKDIR BUILDDIR" >&2; exit 2; }
work=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
T=$build/bin/tessel
[ -f "$work/registry.ini" ] || { echo "error: run scripts/demo-token.sh $1 $2 first" >&2; exit 1; }
export SOFTSKF_STORE=$work/store TESSEL_REGISTRY=$work/registry.ini
pin=$work/user.pin
doc=$work/pkcs7-document.txt
printf 'a document to be signed and enveloped on the token\n' >"$doc"

for c in SM2 RSA; do
  echo "== PKCS#7 with container $c"
  opts=(--provider SoftToken --container "$c" --pin-file "$pin")
  p=$work/p7-$c
  "$T" sign-data "${opts[@]}" --in "$doc" --out "$p-attached.p7" --attached --with-cert --attrs
  "$T" verify-data "${opts[@]}" --in "$p-attached.p7"
  "$T" sign-data "${opts[@]}" --in "$doc" --out "$p-detached.p7" --with-cert
  "$T" verify-data "${opts[@]}" --in "$p-detached.p7" --data "$doc"
  echo "-- the attached message (first lines of tessel p7 show)"
  "$T" p7 show "$p-attached.p7" | head -n 20
  "$T" cert read 1 --out "$p-enc.der" --provider SoftToken --container "$c"
  "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-env.p7"
  "$T" open-envelope "${opts[@]}" --in "$p-env.p7" --out "$p-env.out"
  cmp "$doc" "$p-env.out"
  "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-env-apart.p7" --no-content \
    --content-out "$p-env-apart.enc"
  "$T" open-envelope "${opts[@]}" --in "$p-env-apart.p7" --content "$p-env-apart.enc" --out "$p-env-apart.out"
  cmp "$doc" "$p-env-apart.out"
  "$T" envelope "${opts[@]}" --cert "$p-enc.der" --in "$doc" --out "$p-signed-env.p7" --sign-alg auto --with-cert
  "$T" open-envelope "${opts[@]}" --in "$p-signed-env.p7" --out "$p-signed-env.out"
  cmp "$doc" "$p-signed-env.out"
  echo "opened all three envelopes to the document"
done
