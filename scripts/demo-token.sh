#!/usr/bin/env bash
# Demo of the software token: a device with an SM2 container and an RSA
# container enrolled under a test CA, registered as a provider and listed.
#
#   scripts/demo-token.sh WORKDIR BUILDDIR
#
# WORKDIR is wiped and rebuilt on every run: it receives the store, the CA,
# the PIN files and registry.ini. Use the token afterwards with
#   SOFTSKF_STORE=WORKDIR/store TESSEL_REGISTRY=WORKDIR/registry.ini
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 WORKDIR BUILDDIR" >&2; exit 2; }
work=$1
build=$(cd "$2" && pwd)
tool=$build/bin/tessel-token
lib=$build/lib/libsoftskf.so
[ -x "$tool" ] && [ -f "$lib" ] || { echo "error: build tessel-token and libsoftskf.so first" >&2; exit 1; }

# Wipe only a directory this script made (it leaves a marker) or an empty one.
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -f "$work/.demo-token" ]; then
  echo "error: $work is not empty and was not made by $0; not wiping it" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
touch "$work/.demo-token"
work=$(cd "$work" && pwd)
export SOFTSKF_STORE=$work/store
umask 077
printf 'demo-admin-pin\n' >"$work/admin.pin"
printf 'demo-user-pin\n' >"$work/user.pin"

"$tool" init --store "$SOFTSKF_STORE" --device SoftKey --label "Tessel demo token"
"$tool" create-app --lib "$lib" --device SoftKey --app DEMO \
  --admin-pin-file "$work/admin.pin" --user-pin-file "$work/user.pin"
"$tool" ca-init --dir "$work/ca" --alg sm2 --subject "/CN=Tessel Demo CA/O=Tessel/C=CN"
"$tool" enroll --lib "$lib" --device SoftKey --app DEMO --container SM2 --user-pin-file "$work/user.pin" \
  --ca-dir "$work/ca" --alg sm2 --subject "/CN=Demo SM2 User/O=Tessel/C=CN" \
  --crl-url http://ca.example/demo.crl --ocsp-url http://ca.example/ocsp --upn demo@tessel.example
"$tool" enroll --lib "$lib" --device SoftKey --app DEMO --container RSA --user-pin-file "$work/user.pin" \
  --ca-dir "$work/ca" --alg rsa2048 --subject "/CN=Demo RSA User/O=Tessel/C=CN"
"$tool" register --registry "$work/registry.ini" --provider SoftToken --lib "$lib" --app DEMO --container SM2
"$tool" list --lib "$lib"
echo "registry: $work/registry.ini"
cat "$work/registry.ini"
