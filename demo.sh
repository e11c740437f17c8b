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

# Further demonstrations of the components, in name order.
shopt -s nullglob
for part in scripts/demo-*.sh; do
  step "running $part"
  bash "$part" "$TOP/build/demo" "$TOP/build" || die "$part failed"
done
step "demo finished"
