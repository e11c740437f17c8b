#!/usr/bin/env bash
# The token verbs of tessel against the software token, with OpenSSL as the
# judge of every signature the tool writes.
#   tool_token_test.sh BUILDDIR SOURCEDIR
set -euo pipefail
build=$1
src=$2
tool=$build/bin/tessel
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$src/scripts/demo-token.sh" "$dir/token" "$build" >/dev/null
export SOFTSKF_STORE=$dir/token/store TESSEL_REGISTRY=$dir/token/registry.ini
pin=$dir/token/user.pin
head -c 5000 /dev/urandom >"$dir/msg"

for c in SM2 RSA; do
  opts=(--provider SoftToken --container "$c" --pin-file "$pin")
  "$tool" info "${opts[@]}" >"$dir/info-$c" || fail "info $c"
  grep -q "certificate 2 (signing): subject CN=Demo $c User" "$dir/info-$c" || fail "info $c: $(cat "$dir/info-$c")"
  "$tool" login "${opts[@]}" >/dev/null || fail "login $c"
  "$tool" cert read 2 --out "$dir/cert-$c.der" "${opts[@]}" || fail "cert read $c"
  openssl x509 -inform DER -in "$dir/cert-$c.der" -pubkey -noout >"$dir/pub-$c.pem" || fail "certificate $c"
done

# SM2: OpenSSL checks the DER signature with SM3 and the default identity.
for alg in sm2 0x17 23; do
  "$tool" sign --provider SoftToken --container SM2 --pin-file "$pin" --alg "$alg" --in "$dir/msg" \
    --out "$dir/sig" || fail "sign SM2 $alg"
  openssl pkeyutl -verify -pubin -inkey "$dir/pub-SM2.pem" -rawin -digest sm3 -in "$dir/msg" -sigfile "$dir/sig" \
    -pkeyopt distid:1234567812345678 >/dev/null || fail "openssl rejects the SM2 signature ($alg)"
  "$tool" verify --provider SoftToken --container SM2 --alg sm2 --in "$dir/msg" --sig "$dir/sig" \
    --cert "$dir/cert-SM2.der" >/dev/null || fail "verify SM2 $alg"
  "$tool" verify --provider SoftToken --container SM2 --alg sm2 --in "$dir/msg" --sig "$dir/sig" \
    --key-spec 2 >/dev/null || fail "verify SM2 $alg with the token key"
done
# RSA: openssl dgst with the certificate's key.
for pair in rsa-sha256:sha256 rsa-sha1:sha1 0x40:sha256 6:sha1; do
  alg=${pair%%:*} md=${pair##*:}
  "$tool" sign --provider SoftToken --container RSA --pin-file "$pin" --alg "$alg" --in "$dir/msg" \
    --out "$dir/sig" || fail "sign RSA $alg"
  openssl dgst "-$md" -verify "$dir/pub-RSA.pem" -signature "$dir/sig" "$dir/msg" >/dev/null \
    || fail "openssl rejects the RSA signature ($alg)"
  "$tool" verify --provider SoftToken --container RSA --alg "$alg" --in "$dir/msg" --sig "$dir/sig" \
    --cert "$dir/cert-RSA.der" >/dev/null || fail "verify RSA $alg"
done

# OpenSSL's signature with a raw key (0x40) and an encoded key (0x30).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/k.pem" 2>/dev/null
openssl dgst -sha256 -sign "$dir/k.pem" -out "$dir/osig" "$dir/msg"
openssl rsa -in "$dir/k.pem" -RSAPublicKey_out -outform DER -out "$dir/k.rsapub" 2>/dev/null
"$tool" verify --provider SoftToken --alg rsa-sha256 --in "$dir/msg" --sig "$dir/osig" --key-spec 0x30 \
  --key "$dir/k.rsapub" >/dev/null || fail "verify an OpenSSL signature with key specification 0x30"
printf 'x' >>"$dir/msg"
if "$tool" verify --provider SoftToken --alg rsa-sha256 --in "$dir/msg" --sig "$dir/osig" --key-spec 0x30 \
  --key "$dir/k.rsapub" >/dev/null 2>&1; then fail "a changed message verified"; fi

# Digests through the token equal the system's.
[ "$("$tool" digest --provider SoftToken --alg sha256 "$dir/msg")" = "$(sha256sum "$dir/msg")" ] \
  || fail "digest through the token"

# A wrong PIN: the library's text with the tries left; the PIN changes.
printf 'not-the-pin\n' >"$dir/wrong.pin"
if "$tool" login --provider SoftToken --container SM2 --pin-file "$dir/wrong.pin" 2>"$dir/err"; then
  fail "a wrong PIN logged in"
fi
grep -q 'code 940598212' "$dir/err" || fail "wrong PIN message: $(cat "$dir/err")"
printf 'demo-user-pin-2\n' >"$dir/new.pin"
"$tool" change-pin --provider SoftToken --container SM2 --pin-file "$pin" --new-pin-file "$dir/new.pin" >/dev/null \
  || fail "change-pin"
"$tool" login --provider SoftToken --container SM2 --pin-file "$dir/new.pin" >/dev/null || fail "login with the new PIN"
echo "tool token verbs: all checks passed"
