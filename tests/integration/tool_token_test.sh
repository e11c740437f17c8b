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
  --key "$dir/k.rsapub" >/dev/null || fail "verify an OpenSSL signature with key kind 0x30"
printf 'x' >>"$dir/msg"
if "$tool" verify --provider SoftToken --alg rsa-sha256 --in "$dir/msg" --sig "$dir/osig" --key-spec 0x30 \
  --key "$dir/k.rsapub" >/dev/null 2>&1; then fail "a changed message verified"; fi

# Digests through the token equal the system's.
[ "$("$tool" digest --provider SoftToken --alg sha256 "$dir/msg")" = "$(sha256sum "$dir/msg")" ] \
  || fail "digest through the token"

# A wrong PIN: the library's text with the tries left, once, in one form
# (0x381063C0 plus the 4 tries left); the PIN changes.
printf 'not-the-pin\n' >"$dir/wrong.pin"
chmod 600 "$dir/wrong.pin"
if "$tool" login --provider SoftToken --container SM2 --pin-file "$dir/wrong.pin" 2>"$dir/err"; then
  fail "a wrong PIN logged in"
fi
[ "$(wc -l <"$dir/err")" = 1 ] && grep -qF '(0x381063C4)' "$dir/err" && ! grep -q '\[code' "$dir/err" \
  || fail "wrong PIN message: $(cat "$dir/err")"
printf 'demo-user-pin-2\n' >"$dir/new.pin"
chmod 600 "$dir/new.pin"
"$tool" change-pin --provider SoftToken --container SM2 --pin-file "$pin" --new-pin-file "$dir/new.pin" >/dev/null \
  || fail "change-pin"
"$tool" login --provider SoftToken --container SM2 --pin-file "$dir/new.pin" >/dev/null || fail "login with the new PIN"
pin=$dir/new.pin

# The PIN file rules of tessel-token: a file others may read is refused
# with a message saying so, trailing blanks draw a warning.
cp "$pin" "$dir/open.pin"
chmod 644 "$dir/open.pin"
while read -r verb args; do
  # shellcheck disable=SC2086
  if "$tool" $verb --provider SoftToken --container SM2 $args >/dev/null 2>"$dir/err"; then
    fail "$verb $args: a PIN file of mode 0644 accepted"
  fi
  grep -qF "$dir/open.pin: the PIN file is readable by others (mode 0644)" "$dir/err" || fail "$verb $args: $(cat "$dir/err")"
done <<EOT
login --pin-file $dir/open.pin
info --pin-file $dir/open.pin
sign --pin-file $dir/open.pin --alg sm2 --in $dir/msg --out $dir/sig
change-pin --pin-file $dir/open.pin --new-pin-file $pin
change-pin --pin-file $pin --new-pin-file $dir/open.pin
digest --pin-file $dir/open.pin $dir/msg
EOT
printf 'demo-user-pin-2 \n' >"$dir/blank.pin"
chmod 600 "$dir/blank.pin"
if "$tool" login --provider SoftToken --container SM2 --pin-file "$dir/blank.pin" >/dev/null 2>"$dir/err"; then
  fail "a PIN with a trailing blank logged in"
fi
grep -q "warning: .*ends in spaces or tabs" "$dir/err" || fail "no warning of a trailing blank: $(cat "$dir/err")"
"$tool" login --provider SoftToken --container SM2 --pin-file "$pin" >/dev/null || fail "login after the refusals"

# "-": cert read to standard output, sign and verify from standard input,
# digest --provider of standard input.
opts=(--provider SoftToken --container SM2)
"$tool" cert read 2 --out - "${opts[@]}" | cmp - "$dir/cert-SM2.der" || fail "cert read --out -"
"$tool" sign "${opts[@]}" --pin-file "$pin" --alg sm2 --in - --out - <"$dir/msg" >"$dir/sig" || fail "sign - -"
"$tool" verify "${opts[@]}" --alg sm2 --in "$dir/msg" --sig - --cert "$dir/cert-SM2.der" <"$dir/sig" >/dev/null \
  || fail "verify --sig -"
[ "$("$tool" digest --provider SoftToken --alg sm3 - <"$dir/msg")" = "$(openssl dgst -sm3 -r "$dir/msg" | cut -d' ' -f1)  -" ] \
  || fail "digest --provider -"

# File errors: "tessel VERB: PATH: reason", status 1.
expect() {  # expect STATUS STDERR-LINE COMMAND...
  local want=$1 line=$2
  shift 2
  local got=0
  "$@" >"$dir/out" 2>"$dir/err" || got=$?
  [ "$got" = "$want" ] && grep -qxF -- "$line" "$dir/err" || fail "$* -> $got, '$(cat "$dir/err")', expected $want '$line'"
}
expect 1 "tessel cert: $dir: Is a directory" "$tool" cert read 2 --out "$dir" "${opts[@]}"
expect 1 "tessel sign: $dir/none: No such file or directory" "$tool" sign "${opts[@]}" --pin-file "$pin" --alg sm2 \
  --in "$dir/none" --out "$dir/sig"
expect 1 "tessel sign: $dir/nodir/sig: No such file or directory" "$tool" sign "${opts[@]}" --pin-file "$pin" \
  --alg sm2 --in "$dir/msg" --out "$dir/nodir/sig"
expect 1 "tessel verify: $dir: Is a directory" "$tool" verify "${opts[@]}" --alg sm2 --in "$dir/msg" --sig "$dir/sig" \
  --cert "$dir"
expect 2 "tessel verify: only one of --in, --sig, --cert and --key can be -" "$tool" verify "${opts[@]}" --alg sm2 \
  --in - --sig - --key-spec 2
expect 2 "tessel verify: --cert goes without --key-spec and --key" "$tool" verify "${opts[@]}" --alg sm2 \
  --in "$dir/msg" --sig "$dir/sig" --cert "$dir/cert-SM2.der" --key-spec 2
expect 2 "tessel cert: cert show takes no --provider, --container, --pin-file or --out" "$tool" cert show \
  "$dir/cert-SM2.der" --out "$dir/x"

# digest --provider hands each file whole to DigestData: a file of 4 GiB
# is refused with the limit (before it is read), the others are digested
# and the status says one failed.
truncate -s 4294967296 "$dir/big"
expect 1 "tessel digest: $dir/big: 4 GiB or larger; CTessel::DigestData takes less than 4 GiB in one call (without --provider any size is streamed)" \
  "$tool" digest --provider SoftToken --alg sha256 "$dir/big" "$dir/msg" "$dir/none"
grep -qxF "tessel digest: $dir/none: No such file or directory" "$dir/err" || fail "missing file: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$(sha256sum "$dir/msg")" ] || fail "files after a refused one: $(cat "$dir/out")"
rm -f "$dir/big"
echo "tool token verbs: all checks passed"
