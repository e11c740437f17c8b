#!/bin/sh
# tessel cert info: the serial, the validity and the subject's common name
# of certificates made by OpenSSL (RSA and SM2) as OpenSSL prints them, in
# the terminal's encoding; the same text from PEM and DER; codes for an
# unknown type and a file that is no certificate.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export LC_ALL=C.UTF-8
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 30 -utf8 \
  -subj "/C=CN/O=Tessel Test/CN=张三" 2>/dev/null
openssl genpkey -algorithm SM2 -out sm2.key 2>/dev/null
openssl req -x509 -new -key sm2.key -sm3 -sigopt distid:1234567812345678 -out sm2.pem -days 30 -utf8 \
  -subj "/C=CN/O=Tessel Test/CN=李四" 2>/dev/null

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then echo "$1: expected '$2', got '$3'"; exit 1; fi
}
for kind in rsa sm2; do
  openssl x509 -in $kind.pem -outform DER -out $kind.der
  serial=$(openssl x509 -in $kind.pem -noout -serial | sed 's/^serial=//')
  start=$(openssl x509 -in $kind.pem -noout -startdate -dateopt iso_8601 | sed 's/^notBefore=//; s/Z$//')
  end=$(openssl x509 -in $kind.pem -noout -enddate -dateopt iso_8601 | sed 's/^notAfter=//; s/Z$//')
  cn=$(openssl x509 -in $kind.pem -noout -subject -nameopt utf8,sep_multiline | sed -n 's/^ *CN=//p')
  check "$kind serial" "$serial" "$("$tool" cert info $kind.pem 2)"
  check "$kind notBefore" "$start" "$("$tool" cert info $kind.pem 5)"
  check "$kind notAfter" "$end" "$("$tool" cert info $kind.der 0x6)"
  check "$kind subject CN" "$cn" "$("$tool" cert info $kind.der 1301)"
  check "$kind issuer CN" "$cn" "$("$tool" cert info $kind.pem 1201)"
  for type in 2 4 12 13 14 26 103; do
    check "$kind type $type, PEM and DER" "$("$tool" cert info $kind.pem $type)" "$("$tool" cert info $kind.der $type)"
  done
done
check "RSA key algorithm" "0x1" "$("$tool" cert info rsa.pem 25)"
check "SM2 key algorithm" "0x10" "$("$tool" cert info sm2.pem 25)"
check "subject" "CN=张三, C=CN, O=Tessel Test" "$("$tool" cert info rsa.pem 13)"

status=0
"$tool" cert info rsa.pem 11 2>err || status=$?
check "unknown type status" 1 "$status"
grep -q '0x3C' err || { echo "unknown type: no code in '$(cat err)'"; exit 1; }
status=0
"$tool" cert info rsa.pem serial 2>/dev/null || status=$?
check "TYPE not a number status" 2 "$status"
printf 'not a certificate' > bad
status=0
"$tool" cert info bad 2 2>/dev/null || status=$?
check "bad file status" 1 "$status"
echo "tool output checked"
