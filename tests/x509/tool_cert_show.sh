#!/bin/sh
# tessel cert show: the same certificate as DER, PEM, Base64 and
# hexadecimal text gives the same, valid JSON; every certificate of the CA
# bundle gives valid JSON.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pem=/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt
openssl x509 -in "$pem" -outform DER -out "$dir/c.der"
base64 "$dir/c.der" > "$dir/c.b64"
od -An -tx1 -v "$dir/c.der" > "$dir/c.hex"
"$tool" cert show "$pem" > "$dir/pem.json"
python3 -m json.tool "$dir/pem.json" > /dev/null
grep -q '"CN": "ISRG Root X1"' "$dir/pem.json"
for f in der b64 hex; do
  "$tool" cert show "$dir/c.$f" > "$dir/$f.json"
  cmp "$dir/pem.json" "$dir/$f.json"
done
mkdir "$dir/bundle"
n=0
for f in /usr/share/ca-certificates/mozilla/*.crt; do
  n=$((n + 1))
  "$tool" cert show "$f" > "$dir/bundle/$n.json"
done
python3 -c 'import json, sys
for p in sys.argv[1:]:
    with open(p, encoding="utf-8") as f:
        json.load(f)' "$dir"/bundle/*.json
if "$tool" cert show "$dir/missing" 2>/dev/null; then echo "a missing file succeeded"; exit 1; fi
printf 'not a certificate' > "$dir/bad"
if "$tool" cert show "$dir/bad" >/dev/null 2>&1; then echo "a bad file succeeded"; exit 1; fi
echo "tool output checked"
