#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool through what the
# library can do.
source "$(dirname "$0")/scripts/common.sh"
install_packages
build build
cd "$TOP"
T=build/bin/tessel

step "tessel version"
$T version
step "error texts (the library's own code page is GBK; shown in the terminal's encoding)"
for code in 0 0x23 0x381063C3 0x38106983 10060 0x12345; do
  printf '  %-11s ' "$code"; $T err "$code"
done

step "opening a token whose provider is not registered reports the library code"
if $T open --provider nosuch --container c; then die "open of an unknown provider succeeded"; fi

step "digests of the three bytes 'abc' (SM3 is the published test vector)"
mkdir -p build/demo-files
printf 'abc' > build/demo-files/abc.txt
for alg in sm3 sha256 md5sha1; do printf '  %-8s ' "$alg"; $T digest --alg "$alg" build/demo-files/abc.txt; done

certs=(/usr/share/ca-certificates/mozilla/*.crt)
cert=${certs[0]}
step "a certificate of the system's CA bundle, decoded: $cert"
$T cert show "$cert"
step "the same certificate as a DER element tree (first lines)"
$T asn1 "$cert" > build/demo-files/asn1.txt
head -n 25 build/demo-files/asn1.txt

# Further demonstrations of the components, in name order.
shopt -s nullglob
for part in scripts/demo-*.sh; do
  step "running $part"
  bash "$part" "$TOP/build/demo" "$TOP/build" || die "$part failed"
done
step "demo finished"
