#!/usr/bin/env bash
# PKCS#7 with OpenSSL as the independent peer, on the software token:
#  - SM2 signed data (attached and detached, with and without authenticated
#    attributes) and SM2 enveloped data built by gm_messages.py around
#    OpenSSL's SM2 signatures, SM2 encryption and SM4-CBC are accepted by
#    tessel verify-data and open-envelope, and refused after a one-byte
#    change of the content, a signature or an attribute;
#  - the SM2 signatures of our messages verify with OpenSSL after
#    extraction, and our SM2-wrapped content keys open with OpenSSL;
#  - RSA signed data we make verifies with openssl cms -verify, OpenSSL's
#    cms -sign messages verify with verify-data, our triple-DES envelopes
#    open with openssl cms -decrypt and OpenSSL's cms -encrypt -des3 opens
#    with open-envelope;
#  - every message we produce parses with openssl asn1parse.
# Every case runs; the failed ones are listed at the end.
#   interop_test.sh BUILDDIR SOURCEDIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
T=$build/bin/tessel
G=(/usr/bin/python3 "$src/tests/pkcs7_interop/gm_messages.py")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ID=distid:1234567812345678
failed=()
passed=0

ok() { passed=$((passed + 1)); }
bad() { failed+=("$1"); echo "FAIL: $1"; }
# expect NAME COMMAND...: the command succeeds; sets accepted to 1 or 0.
accepted=0
expect() {
  local name=$1; shift
  if "$@" >"$dir/out.log" 2>&1; then ok; accepted=1; return 0; fi
  bad "$name: $(tail -n 2 "$dir/out.log" | tr '\n' ' ')"
  accepted=0
  return 1
}
# refuse NAME COMMAND...: the command fails with the tool's failure status
# 1. A refusal counts only after the unchanged message was accepted.
refuse() {
  local name=$1; shift
  if [ $accepted -ne 1 ]; then bad "$name: not checked, the unchanged message was not accepted"; return; fi
  "$@" >"$dir/out.log" 2>&1
  local rc=$?
  if [ $rc -eq 1 ]; then ok; else bad "$name: exit $rc, expected 1: $(tail -n 1 "$dir/out.log")"; fi
}
# same NAME A B: the files are equal.
same() { if cmp -s "$2" "$3"; then ok; else bad "$1: $2 and $3 differ"; fi; }
# flip FILE OFFSET: changes one bit of the byte at OFFSET.
flip() {
  /usr/bin/python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[int(sys.argv[2])] ^= 1
open(sys.argv[1], "wb").write(b)' "$1" "$2"
}
parses() { expect "$1 parses with openssl asn1parse" openssl asn1parse -inform DER -in "$2"; }

"$src/scripts/demo-token.sh" "$dir/token" "$build" >/dev/null || { echo "FAIL: the demo token"; exit 1; }
export SOFTSKF_STORE=$dir/token/store TESSEL_REGISTRY=$dir/token/registry.ini
pin=$dir/token/user.pin
sm2=(--provider SoftToken --container SM2 --pin-file "$pin")
rsa=(--provider SoftToken --container RSA --pin-file "$pin")
cd "$dir"
head -c 5000 /dev/urandom >data
cp data data-changed
flip data-changed 2500
for n in 0 1 2; do
  "$T" cert read $n --out sm2-cert$n.der --provider SoftToken --container SM2 || { echo "FAIL: cert read"; exit 1; }
  "$T" cert read $n --out rsa-cert$n.der --provider SoftToken --container RSA || { echo "FAIL: cert read"; exit 1; }
done
openssl x509 -inform DER -in sm2-cert2.der -pubkey -noout >sm2-sign.pub
openssl x509 -inform DER -in rsa-cert1.der -out rsa-enc.pem
openssl x509 -inform DER -in rsa-cert2.der -out rsa-sign.pem

# Keys that OpenSSL holds, with certificates of the token's CA (the trust
# list learns that CA from the token).
ca=(-CA token/ca/ca.pem -CAkey token/ca/ca.key -sm3 -sigopt "$ID" -days 30)
openssl genpkey -algorithm SM2 -out sm2.key 2>/dev/null
openssl req -new -key sm2.key -sm3 -sigopt "$ID" -subj "/CN=Interop SM2/O=Tessel/C=CN" -out sm2.csr
openssl x509 -req -in sm2.csr "${ca[@]}" -vfyopt "$ID" -set_serial 0x5a5a01 -outform DER -out sm2.der 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
openssl req -new -key rsa.key -subj "/CN=Interop RSA/O=Tessel/C=CN" -out rsa.csr
openssl x509 -req -in rsa.csr "${ca[@]}" -set_serial 0x5a5a02 -out rsa.pem 2>/dev/null
openssl x509 -in rsa.pem -outform DER -out rsa.der
[ -s sm2.der ] && [ -s rsa.der ] || { echo "FAIL: the OpenSSL certificates"; exit 1; }

echo "== SM2 signed data made with OpenSSL's signatures"
for form in attached detached; do
  for attrs in attrs plain; do
    name="SM2 signed data, $form, $attrs"
    opts=()
    [ $form = attached ] && opts+=(--attached)
    [ $attrs = attrs ] && opts+=(--attrs)
    data_opt=()
    [ $form = detached ] && data_opt=(--data data)
    "${G[@]}" signed --key sm2.key --cert sm2.der --data data --out gm.p7 "${opts[@]}"
    expect "$name: accepted" "$T" verify-data "${sm2[@]}" --in gm.p7 "${data_opt[@]}"
    "${G[@]}" signed --key sm2.key --cert sm2.der --data data --out gm-nocert.p7 --no-certs "${opts[@]}"
    expect "$name, signer certificate given: accepted" "$T" verify-data "${sm2[@]}" --in gm-nocert.p7 \
      "${data_opt[@]}" --cert sm2.der
    "${G[@]}" signed --key sm2.key --cert sm2.der --data data --out bad.p7 --tamper signature "${opts[@]}"
    refuse "$name, a signature byte changed: refused" "$T" verify-data "${sm2[@]}" --in bad.p7 "${data_opt[@]}"
    if [ $form = attached ]; then
      "${G[@]}" signed --key sm2.key --cert sm2.der --data data --out bad.p7 --tamper content "${opts[@]}"
      refuse "$name, a content byte changed: refused" "$T" verify-data "${sm2[@]}" --in bad.p7
    else
      refuse "$name, a data byte changed: refused" "$T" verify-data "${sm2[@]}" --in gm.p7 --data data-changed
    fi
    if [ $attrs = attrs ]; then
      "${G[@]}" signed --key sm2.key --cert sm2.der --data data --out bad.p7 --tamper attribute "${opts[@]}"
      refuse "$name, an attribute byte changed: refused" "$T" verify-data "${sm2[@]}" --in bad.p7 "${data_opt[@]}"
    fi
  done
done
"${G[@]}" signed --key sm2.key --cert sm2.der --data data --out gm.p7 --attrs
openssl dgst -sm3 -binary data >data.sm3
expect "SM2 detached signed data with attributes against the SM3 digest: accepted" \
  "$T" verify-data "${sm2[@]}" --in gm.p7 --data data.sm3 --digest

echo "== SM2 enveloped data made with OpenSSL's SM2 encryption and SM4-CBC"
"${G[@]}" enveloped --cert sm2-cert1.der --data data --out gm-env.p7
expect "SM2 enveloped data: opened" "$T" open-envelope "${sm2[@]}" --in gm-env.p7 --out opened &&
  same "SM2 enveloped data: the plaintext" opened data
"${G[@]}" enveloped --cert sm2-cert1.der --data data --out gm-env-nc.p7 --content-out gm-env-nc.enc
expect "SM2 enveloped data, content apart: opened" "$T" open-envelope "${sm2[@]}" --in gm-env-nc.p7 \
  --content gm-env-nc.enc --out opened && same "SM2 enveloped data, content apart: the plaintext" opened data
"${G[@]}" enveloped --cert sm2-cert1.der --data data --out bad.p7 --tamper key
refuse "SM2 enveloped data, a byte of the wrapped key changed: refused" \
  "$T" open-envelope "${sm2[@]}" --in bad.p7 --out opened
# Enveloped data has no integrity of its own: a changed last byte of the
# encrypted content either breaks the padding or changes the plaintext.
"${G[@]}" enveloped --cert sm2-cert1.der --data data --out bad.p7 --tamper content
if [ $accepted -ne 1 ]; then
  bad "SM2 enveloped data, a content byte changed: not checked, the unchanged message was not opened"
elif "$T" open-envelope "${sm2[@]}" --in bad.p7 --out opened >/dev/null 2>&1 && cmp -s opened data; then
  bad "SM2 enveloped data, a content byte changed: opened to the original plaintext"
else
  ok
fi

echo "== SM2 messages we make, checked by OpenSSL"
for flags in "--attached" "" "--attached --attrs --with-cert" "--attrs --two-certs"; do
  name="our SM2 signed data [${flags:-detached}]"
  # shellcheck disable=SC2086
  expect "$name: signed" "$T" sign-data "${sm2[@]}" --in data --out ours.p7 $flags || continue
  parses "$name" ours.p7
  data_opt=()
  [[ $flags == *--attached* ]] || data_opt=(--data data)
  cert_opt=()
  [[ $flags == *cert* ]] || cert_opt=(--cert sm2-cert2.der)
  expect "$name: verify-data" "$T" verify-data "${sm2[@]}" --in ours.p7 "${data_opt[@]}" "${cert_opt[@]}"
  if "${G[@]}" extract --in ours.p7 --sig ours.sig --tbs ours.tbs --data data 2>/dev/null; then
    expect "$name: OpenSSL verifies the extracted SM2 signature" openssl pkeyutl -verify -pubin -inkey sm2-sign.pub \
      -rawin -digest sm3 -in ours.tbs -sigfile ours.sig -pkeyopt "$ID"
  else
    bad "$name: the signature cannot be extracted"
  fi
done
for nc in "" "--no-content"; do
  name="our SM2 enveloped data [${nc:-content carried}]"
  extra=()
  [ -n "$nc" ] && extra=(--no-content --content-out ours.enc)
  expect "$name, for the token: made" "$T" envelope "${sm2[@]}" --cert sm2-cert1.der --in data --out ours-env.p7 \
    "${extra[@]}" || continue
  parses "$name" ours-env.p7
  back=()
  [ -n "$nc" ] && back=(--content ours.enc)
  expect "$name: opened" "$T" open-envelope "${sm2[@]}" --in ours-env.p7 "${back[@]}" --out opened &&
    same "$name: the plaintext" opened data
done
if ! expect "our SM2 enveloped data for an OpenSSL key: made" "$T" envelope "${sm2[@]}" --cert sm2.der --in data \
  --out ours-env.p7; then
  :
elif "${G[@]}" open --in ours-env.p7 --key sm2.key --out opened 2>/dev/null; then
  same "our SM2 enveloped data: OpenSSL's SM2 decryption and SM4-CBC give the plaintext" opened data
else
  bad "our SM2 enveloped data: OpenSSL cannot open the key or the content"
fi
for flags in "" "--attrs --with-cert"; do
  name="our SM2 signed and enveloped data [${flags:-plain}]"
  # shellcheck disable=SC2086
  expect "$name: made" "$T" envelope "${sm2[@]}" --cert sm2-cert1.der --in data --out ours-se.p7 --sign-alg sm2 $flags \
    || continue
  parses "$name" ours-se.p7
  signer=()
  [[ $flags == *cert* ]] || signer=(--signer-cert sm2-cert2.der)
  expect "$name: opened" "$T" open-envelope "${sm2[@]}" --in ours-se.p7 "${signer[@]}" --out opened &&
    same "$name: the plaintext" opened data
done

echo "== RSA signed data we make, verified by openssl cms"
for flags in "--attached --with-cert" "--with-cert" "--attached --attrs --with-cert" "--attrs --with-cert" \
  "--attached --two-certs" "--attrs --two-certs" "--attached"; do
  name="our RSA signed data [$flags]"
  # shellcheck disable=SC2086
  expect "$name: signed" "$T" sign-data "${rsa[@]}" --in data --out ours.p7 --alg rsa-sha256 $flags || continue
  parses "$name" ours.p7
  v=(openssl cms -verify -inform DER -binary -noverify -in ours.p7 -out verified)
  [[ $flags == *--attached* ]] || v+=(-content data)
  [[ $flags == *cert* ]] || v+=(-certfile rsa-sign.pem)
  expect "$name: openssl cms -verify" "${v[@]}" && same "$name: the content OpenSSL verified" verified data
  data_opt=()
  [[ $flags == *--attached* ]] || data_opt=(--data data)
  cert_opt=()
  [[ $flags == *cert* ]] || cert_opt=(--cert rsa-cert2.der)
  expect "$name: verify-data" "$T" verify-data "${rsa[@]}" --in ours.p7 "${data_opt[@]}" "${cert_opt[@]}"
done
expect "our RSA signed data, SHA-1: signed" "$T" sign-data "${rsa[@]}" --in data --out ours.p7 --alg rsa-sha1 --attrs \
  --with-cert && expect "our RSA signed data, SHA-1: openssl cms -verify" openssl cms -verify -inform DER -binary -noverify -in ours.p7 \
  -content data -out verified

echo "== RSA signed data made by openssl cms -sign"
for md in sha1 sha256; do
  for form in attached detached; do
    name="OpenSSL's RSA signed data, $md, $form"
    o=(openssl cms -sign -binary -nosmimecap -md $md -signer rsa.pem -inkey rsa.key -in data -outform DER)
    [ $form = attached ] && o+=(-nodetach)
    "${o[@]}" -out theirs.p7 || bad "$name: openssl cms -sign"
    data_opt=()
    [ $form = detached ] && data_opt=(--data data)
    expect "$name: accepted" "$T" verify-data "${rsa[@]}" --in theirs.p7 "${data_opt[@]}"
    if [ $form = attached ]; then
      at=$(/usr/bin/python3 -c 'import sys; print(open(sys.argv[1], "rb").read().index(open(sys.argv[2], "rb").read()))' \
        theirs.p7 data)
      cp theirs.p7 bad.p7
      flip bad.p7 $((at + 100))
      refuse "$name, a content byte changed: refused" "$T" verify-data "${rsa[@]}" --in bad.p7
    else
      refuse "$name, a data byte changed: refused" "$T" verify-data "${rsa[@]}" --in theirs.p7 --data data-changed
    fi
  done
done

echo "== RSA enveloped data, triple DES"
if expect "our RSA enveloped data for an OpenSSL key: made" "$T" envelope "${rsa[@]}" --cert rsa.der --in data \
  --out ours-env.p7 --enc-alg 3des; then
  parses "our RSA enveloped data" ours-env.p7
  expect "our RSA enveloped data: openssl cms -decrypt" openssl cms -decrypt -inform DER -binary -in ours-env.p7 \
    -inkey rsa.key -recip rsa.pem -out opened && same "our RSA enveloped data: the plaintext OpenSSL opened" opened data
fi
if expect "our RSA signed and enveloped data: made" "$T" envelope "${rsa[@]}" --cert rsa-cert1.der --in data \
  --out ours-se.p7 --enc-alg 3des --sign-alg rsa-sha1 --with-cert --attrs; then
  parses "our RSA signed and enveloped data" ours-se.p7
  expect "our RSA signed and enveloped data: opened" "$T" open-envelope "${rsa[@]}" --in ours-se.p7 --out opened &&
    same "our RSA signed and enveloped data: the plaintext" opened data
fi
openssl cms -encrypt -des3 -binary -in data -outform DER -out theirs-env.p7 rsa-enc.pem
expect "OpenSSL's cms -encrypt -des3 to the token: opened" "$T" open-envelope "${rsa[@]}" --in theirs-env.p7 \
  --out opened && same "OpenSSL's cms -encrypt -des3: the plaintext" opened data

echo "passed: $passed, failed: ${#failed[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "pkcs7 interop: all checks passed"
