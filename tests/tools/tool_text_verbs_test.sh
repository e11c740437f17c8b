#!/usr/bin/env bash
# decode-text, cert show and asn1: the forms they read (DER, PEM, Base64,
# hexadecimal), what decode-text refuses rather than truncating, the
# fields of cert show, and the nesting limit of asn1.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

cat >"$dir/req.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
string_mask = utf8only
utf8 = yes
x509_extensions = ext
[dn]
C = CN
O = Tessel
0.OU = 研发部
1.OU = Second Unit
CN = 测试证书
[ext]
basicConstraints = critical,CA:TRUE,pathlen:1
keyUsage = critical,digitalSignature,keyCertSign
extendedKeyUsage = clientAuth,emailProtection
CNF
openssl req -x509 -config "$dir/req.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$dir/k.pem" -days 30 -out "$dir/c.pem" 2>/dev/null || { echo "cannot make the certificate"; exit 1; }
openssl x509 -in "$dir/c.pem" -outform DER -out "$dir/c.der"
base64 "$dir/c.der" >"$dir/c.b64"
od -An -tx1 -v "$dir/c.der" >"$dir/c.hex"
hexdigits=$(od -An -tx1 -v "$dir/c.der" | tr -d ' \n')

# decode-text: each form, what it says it read, and the bytes.
while IFS='|' read -r file form; do
  [ -n "$file" ] || continue
  "$TESSEL" decode-text "$dir/$file" "$dir/out" 2>"$dir/err" || fail "decode-text $file: $(cat "$dir/err")"
  cmp -s "$dir/out" "$dir/c.der" || fail "decode-text $file: wrong bytes"
  grep -q "^tessel decode-text: $dir/$file: read as $form" "$dir/err" || fail "decode-text $file: $(cat "$dir/err")"
done <<EOT
c.der|DER (binary, copied unchanged)
c.pem|PEM text
c.b64|Base64 text
c.hex|hexadecimal text
EOT
: >"$dir/empty"
printf 'x' >"$dir/out"
"$TESSEL" decode-text "$dir/empty" "$dir/out" 2>/dev/null && [ ! -s "$dir/out" ] || fail "decode-text of an empty file"
for verb in "cert show" asn1; do
  $TESSEL $verb "$dir/empty" >/dev/null 2>"$dir/err"
  [ $? = 1 ] && [ "$(cat "$dir/err")" = "tessel ${verb% *}: $dir/empty: empty" ] || fail "$verb of an empty file: $(cat "$dir/err")"
done
# Refused: the library would read these as another form or drop a digit.
while IFS='|' read -r text message; do
  [ -n "$text" ] || continue
  printf '%s' "$text" >"$dir/in"
  "$TESSEL" decode-text "$dir/in" "$dir/out" 2>"$dir/err" && fail "decode-text accepted '$text'"
  grep -qF "$message" "$dir/err" || fail "decode-text '$text': $(cat "$dir/err")"
done <<EOT
${hexdigits}0|an odd number of hexadecimal digits ($(( ${#hexdigits} + 1 )))
308|an odd number of hexadecimal digits (3)
0x$hexdigits|the text starts with "0x"
  0X30 82|the text starts with "0x"
EOT

# cert show: the same JSON from every form and from standard input.
"$TESSEL" cert show "$dir/c.pem" >"$dir/pem.json" || fail "cert show pem"
for f in c.der c.b64 c.hex; do
  "$TESSEL" cert show "$dir/$f" | cmp -s - "$dir/pem.json" || fail "cert show $f differs"
done
"$TESSEL" cert show - <"$dir/c.der" | cmp -s - "$dir/pem.json" || fail "cert show - differs"
fingerprint() { openssl x509 -in "$dir/c.pem" -noout -fingerprint "-$1" | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f'; }
python3 - "$dir/pem.json" "$(fingerprint sha1)" "$(fingerprint sha256)" \
  "$(openssl dgst -sm3 -r "$dir/c.der" | cut -d' ' -f1)" \
  "$(openssl x509 -in "$dir/c.pem" -noout -startdate -dateopt iso_8601 | sed 's/notBefore=//')" <<'PY' || fail "cert show fields"
import json, sys
path, sha1, sha256, sm3, start = sys.argv[1:]
j = json.load(open(path, encoding="utf-8"))
def check(what, got, want):
    if got != want:
        print("FAIL: %s: %r, expected %r" % (what, got, want)); sys.exit(1)
check("version", j["version"], 3)
check("stored version", j["versionValue"], 2)
# "2025-01-01 10:00:00Z" from OpenSSL
check("notBefore", j["validity"]["notBefore"], start.replace(" ", "T"))
check("notAfter form", j["validity"]["notAfter"][-1], "Z")
check("subject attributes", [(a["type"], a["value"]) for a in j["subjectAttributes"]],
      [("C", "CN"), ("O", "Tessel"), ("OU", "研发部"), ("OU", "Second Unit"), ("CN", "测试证书")])
check("issuer attributes", j["issuerAttributes"], j["subjectAttributes"])
check("library view CN", j["subject"]["CN"], "测试证书")
check("absent attributes", sorted(k for k in j["subject"] if k in ("SN", "G", "ST", "L", "Email", "DC")), [])
check("keyUsage", j["keyUsage"], ["digitalSignature", "keyCertSign"])
check("extendedKeyUsage", j["extendedKeyUsage"], ["clientAuth", "emailProtection"])
check("basicConstraints", j["basicConstraints"], {"ca": True, "pathLength": 1})
check("fingerprints", j["fingerprints"], {"sha1": sha1, "sha256": sha256, "sm3": sm3})
check("no subject unique id", "subjectUniqueId" in j, False)
check("no CRL", "crlDistributionPoint" in j, False)
PY

# asn1: the same tree from every form.
"$TESSEL" asn1 "$dir/c.der" >"$dir/der.tree" || fail "asn1 der"
for f in c.pem c.b64 c.hex; do
  "$TESSEL" asn1 "$dir/$f" | cmp -s - "$dir/der.tree" || fail "asn1 $f differs"
done
# The nesting limit: 64 levels below the top are shown, deeper ones are
# not, and the tool says so.
nest() { python3 -c 'import sys
d = b"\x05\x00"
for _ in range(int(sys.argv[1])): d = b"\x30" + bytes([len(d)]) + d if len(d) < 128 else b"\x30\x81" + bytes([len(d)]) + d
sys.stdout.buffer.write(d)' "$1" >"$2"; }
nest 64 "$dir/deep_ok"   # the NULL 64 levels below the top
"$TESSEL" asn1 "$dir/deep_ok" >"$dir/out" 2>"$dir/err" || fail "64 levels: $(cat "$dir/err")"
grep -q "05 NULL" "$dir/out" || fail "64 levels: the innermost element is not shown"
nest 65 "$dir/deep"
"$TESSEL" asn1 "$dir/deep" >"$dir/out" 2>"$dir/err"
[ $? = 1 ] || fail "65 levels: status 0"
grep -q "nested more than 64 levels below the top are not shown" "$dir/err" || fail "65 levels: $(cat "$dir/err")"
[ "$(grep -c SEQUENCE "$dir/out")" = 65 ] || fail "65 levels: $(grep -c SEQUENCE "$dir/out") lines shown"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool text verbs: all checks passed"
