#!/usr/bin/env bash
# Installs what is missing, builds, and walks through what the library does:
# the tool's basics, then the demo token provisioned afresh and used for
# opening and the PIN, certificates, raw signatures, PKCS#7 signed and
# enveloped data, the signature with header and the authentication
# handshake. Every step says what it does and shows its result; the run ends
# with the number of steps passed, or stops at the first that fails.
source "$(dirname "$0")/scripts/common.sh"
install_packages
build build
cd "$TOP"
T=build/bin/tessel
files=$TOP/build/demo-files
mkdir -p "$files"
export DEMO_PASSED=$files/passed.txt
: >"$DEMO_PASSED"

error_texts() {
  local code text
  for code in 0 0x23 0x381063C3 0x38106983 10060 0x12345; do
    text=$("$T" err "$code") || return 1
    printf '%-11s %s\n' "$code" "$text"
  done
}

# SM3 of "abc": the published test vector.
sm3_abc=66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0
digests() {
  local alg out
  for alg in sm3 sha256 md5sha1; do
    out=$("$T" digest --alg "$alg" "$files/abc.txt") || return 1
    printf '%-8s %s\n' "$alg" "$out"
  done
  out=$("$T" digest --alg sm3 "$files/abc.txt") || return 1
  [ "${out%% *}" = "$sm3_abc" ] || { echo "SM3 of 'abc' is not the test vector $sm3_abc"; return 1; }
  echo "SM3 matches the published test vector"
}

asn1_head() {
  "$T" asn1 "$1" >"$files/asn1.txt" || return 1
  head -n 25 "$files/asn1.txt"
}

# Information types through the certificate-information component:
# version, serial, validity, issuer, subject and the signature algorithm.
cert_info() {
  local type text
  for type in 1 2 5 6 12 13 103; do
    text=$("$T" cert info "$1" "$type") || return 1
    printf '%-4s %s\n' "$type" "$text"
  done
}

step "the tool and the library"
demo_run "tessel version" "$T" version
demo_run "error texts (the library's code page is GBK; shown in the terminal's encoding)" error_texts
demo_expect_code 0x22 "opening a token whose provider is not registered reports the library code" \
  "$T" open --provider nosuch --container c
printf 'abc' >"$files/abc.txt"
demo_run "digests of the three bytes 'abc'" digests
certs=(/usr/share/ca-certificates/mozilla/*.crt)
cert=${certs[0]}
demo_run "a certificate of the system's CA bundle, decoded" "$T" cert show "$cert"
demo_run "the same certificate as a DER element tree (first lines)" asn1_head "$cert"
demo_run "the same certificate through the certificate-information component (GetCertInfo)" cert_info "$cert"

# The token: provisioned afresh, then used. Each script also runs on its own
# as scripts/demo-X.sh WORKDIR BUILDDIR once demo-token.sh has run.
parts=(scripts/demo-token.sh scripts/demo-use-token.sh scripts/demo-use-pkcs7.sh scripts/demo-use-header.sh
       scripts/demo-use-auth.sh)
shopt -s nullglob
for extra in scripts/demo-*.sh; do
  case " ${parts[*]} " in *" $extra "*) ;; *) parts+=("$extra") ;; esac
done
for part in "${parts[@]}"; do
  step "running $part"
  if [ "$part" = scripts/demo-token.sh ]; then
    demo_run "provision the demo token: a software token with an SM2 and an RSA container enrolled under a test CA" \
      bash "$part" "$TOP/build/demo" "$TOP/build"
  else
    bash "$part" "$TOP/build/demo" "$TOP/build" || die "$part failed"
  fi
done
step "demo finished"
echo "$(wc -l <"$DEMO_PASSED") steps passed"
