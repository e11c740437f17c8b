#!/usr/bin/env bash
# The PKCS#7 verbs of tessel.
#   tool_p7_test.sh BUILDDIR SOURCEDIR show   usage errors of every verb, and
#                                             p7 show on OpenSSL's messages
#   tool_p7_test.sh BUILDDIR SOURCEDIR token  the main paths on the software
#                                             token
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
mode=$3
T=$build/bin/tessel
PY=/usr/bin/python3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() { echo "FAIL: $*"; exit 1; }
# status N COMMAND...: the command exits with N.
status() {
  local want=$1; shift
  set +e
  "$@" >out.log 2>&1
  local rc=$?
  set -e
  [ $rc -eq "$want" ] || fail "$* exited $rc, not $want: $(cat out.log)"
}
# json FILE EXPR: a Python expression over the document j holds.
json() { $PY -c "import json,sys; j=json.load(open(sys.argv[1])); sys.exit(0 if ($2) else 1)" "$1" || fail "$1: $2"; }

head -c 3000 /dev/urandom >data

if [ "$mode" = show ]; then
  tok=(--provider SoftToken --pin-file /nonexistent)
  # Usage errors come before any token is opened: status 2.
  status 2 "$T" sign-data "${tok[@]}" --out x
  status 2 "$T" sign-data "${tok[@]}" --in data
  status 2 "$T" sign-data "${tok[@]}" --in data --out x --alg no-such-alg
  status 2 "$T" sign-data "${tok[@]}" --in data --out x --header-cmd 0x7f
  status 2 "$T" sign-data "${tok[@]}" --in data --out x --header-cmd 0x100
  status 2 "$T" sign-data "${tok[@]}" --in data --out x --header-cmd 0x80 --attached
  status 2 "$T" sign-data --in data --out x
  status 2 "$T" verify-data "${tok[@]}" --data data
  status 2 "$T" envelope "${tok[@]}" --in data --out x
  status 2 "$T" envelope "${tok[@]}" --cert c --in data
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --enc-alg no-such-alg
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --sign-alg no-such-alg
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --with-cert
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --attrs
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --no-content
  status 2 "$T" envelope "${tok[@]}" --cert c --in data --out x --content-out y
  status 2 "$T" open-envelope "${tok[@]}" --in x
  status 2 "$T" open-envelope "${tok[@]}" --out x
  status 2 "$T" p7
  status 2 "$T" p7 list x
  status 2 "$T" p7 show
  status 2 "$T" sign-data "${tok[@]}" --in data --out
  # Unreadable inputs: status 1.
  status 1 "$T" sign-data "${tok[@]}" --in missing --out x
  status 1 "$T" verify-data "${tok[@]}" --in missing
  status 1 "$T" envelope "${tok[@]}" --cert missing --in data --out x
  status 1 "$T" open-envelope "${tok[@]}" --in missing --out x
  status 1 "$T" p7 show missing
  for verb in sign-data verify-data envelope open-envelope p7; do
    "$T" $verb --help >help.txt || fail "$verb --help"
    grep -q "^usage: tessel $verb " help.txt || fail "$verb --help: $(cat help.txt)"
    if grep -qi -- '--pin ' help.txt; then fail "$verb takes a PIN on the command line"; fi
  done

  # p7 show on OpenSSL's messages, without a token.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj "/CN=Show Signer/O=Tessel/C=CN" \
    -set_serial 0x1234ABCD -days 2 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout k2.pem -out c2.pem -subj "/CN=Second/C=CN" -days 2 2>/dev/null
  openssl cms -sign -binary -nosmimecap -md sha256 -signer c.pem -inkey k.pem -in data -outform DER -out det.p7
  openssl cms -sign -binary -nosmimecap -noattr -md sha1 -nodetach -signer c.pem -inkey k.pem -certfile c2.pem \
    -in data -outform DER -out att.p7
  printf 'short' >short
  openssl cms -sign -binary -nosmimecap -nodetach -signer c.pem -inkey k.pem -in short -outform DER -out short.p7
  openssl cms -encrypt -des3 -binary -in data -outform DER -out env.p7 c.pem
  "$T" p7 show det.p7 >det.json || fail "p7 show det.p7"
  json det.json 'j["type"]["name"] == "SignedData" and j["type"]["oid"] == "1.2.840.113549.1.7.2"'
  json det.json 'j["content"]["attached"] is False and j["recipients"] == []'
  json det.json 'len(j["signers"]) == 1 and j["signers"][0]["serial"] == "1234abcd"'
  json det.json 'j["signers"][0]["issuer"]["CN"] == "Show Signer" and j["signers"][0]["issuer"]["O"] == "Tessel"'
  json det.json 'j["signers"][0]["digestAlgorithm"]["name"] == "SHA256"'
  json det.json 'j["signers"][0]["signatureAlgorithm"]["oid"] == "1.2.840.113549.1.1.1"'
  json det.json '[a["name"] for a in j["signers"][0]["authenticatedAttributes"] if "name" in a] == ["contentType", "signingTime", "messageDigest"]'
  want=$(openssl dgst -sha256 -r data | cut -c1-64)
  json det.json "j['signers'][0]['messageDigest'] == '$want'"
  json det.json 'j["signers"][0]["authenticatedAttributes"][0]["values"] == ["1.2.840.113549.1.7.1"]'
  json det.json 'len(j["certificates"]) == 1 and j["certificates"][0]["subject"]["CN"] == "Show Signer"'
  "$T" p7 show att.p7 >att.json || fail "p7 show att.p7"
  json att.json 'j["content"]["attached"] is True and j["content"]["length"] == 3000'
  json att.json 'j["signers"][0]["digestAlgorithm"]["name"] == "SHA1" and "authenticatedAttributes" not in j["signers"][0]'
  json att.json 'sorted(c["subject"]["CN"] for c in j["certificates"]) == ["Second", "Show Signer"]'
  "$T" p7 show short.p7 >short.json || fail "p7 show short.p7"
  json short.json 'j["content"]["data"] == "73686f7274"'
  "$T" p7 show env.p7 >env.json || fail "p7 show env.p7"
  json env.json 'j["type"]["name"] == "EnvelopData" and j["signers"] == [] and len(j["recipients"]) == 1'
  json env.json 'j["recipients"][0]["issuer"]["CN"] == "Show Signer" and j["recipients"][0]["serial"] == "1234abcd"'
  json env.json 'j["recipients"][0]["keyEncryptionAlgorithm"]["name"] == "RSA"'
  json env.json 'len(bytes.fromhex(j["recipients"][0]["encryptedKey"])) == 256'
  json env.json 'j["encryptedContent"]["algorithm"]["name"] == "DES3_CBC" and j["encryptedContent"]["encryptedContentLength"] == 3008'
  # PEM armour and Base64 work as for cert show; other input is refused.
  openssl cms -cmsout -in det.p7 -inform DER -outform PEM -out det.pem
  "$T" p7 show det.pem | cmp - det.json || fail "p7 show of PEM differs"
  status 1 "$T" p7 show c.pem
  head -c 100 det.p7 >cut.p7
  status 1 "$T" p7 show cut.p7
  echo "tool p7 verbs: usage and show checks passed"
  exit 0
fi

[ "$mode" = token ] || fail "mode is show or token"
"$src/scripts/demo-token.sh" "$dir/token" "$build" >/dev/null
export SOFTSKF_STORE=$dir/token/store TESSEL_REGISTRY=$dir/token/registry.ini
pin=$dir/token/user.pin
for c in SM2 RSA; do
  opts=(--provider SoftToken --container "$c" --pin-file "$pin")
  "$T" cert read 1 --out enc-$c.der "${opts[@]}" || fail "cert read $c"
  # sign-data and verify-data, both forms.
  "$T" sign-data "${opts[@]}" --in data --out att.p7 --attached --with-cert || fail "sign-data attached $c"
  "$T" sign-data "${opts[@]}" --in data --out det.p7 --attrs --with-cert || fail "sign-data detached $c"
  "$T" p7 show att.p7 >att.json && json att.json 'j["content"]["attached"] is True and len(j["signers"]) == 1'
  "$T" p7 show det.p7 >det.json && json det.json 'j["content"]["attached"] is False and "messageDigest" in j["signers"][0]'
  "$T" verify-data "${opts[@]}" --in att.p7 >/dev/null || fail "verify-data attached $c"
  "$T" verify-data "${opts[@]}" --in det.p7 --data data >/dev/null || fail "verify-data detached $c"
  status 2 "$T" verify-data "${opts[@]}" --in det.p7
  cp data other
  $PY -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[10] ^= 1; open(sys.argv[1], "wb").write(b)' other
  status 1 "$T" verify-data "${opts[@]}" --in det.p7 --data other
  status 1 "$T" verify-data "${opts[@]}" --in att.p7 --data other
  # envelope and open-envelope, content carried and apart.
  "$T" envelope "${opts[@]}" --cert enc-$c.der --in data --out env.p7 || fail "envelope $c"
  "$T" open-envelope "${opts[@]}" --in env.p7 --out opened >/dev/null || fail "open-envelope $c"
  cmp -s opened data || fail "open-envelope $c: plaintext"
  "$T" envelope "${opts[@]}" --cert enc-$c.der --in data --out env-nc.p7 --no-content --content-out env-nc.enc \
    || fail "envelope --no-content $c"
  "$T" p7 show env-nc.p7 >env.json && json env.json 'j["encryptedContent"]["encryptedContentLength"] is None'
  "$T" open-envelope "${opts[@]}" --in env-nc.p7 --content env-nc.enc --out opened >/dev/null \
    || fail "open-envelope --content $c"
  cmp -s opened data || fail "open-envelope --content $c: plaintext"
  status 1 "$T" open-envelope "${opts[@]}" --in env.p7 --content env-nc.enc --out opened
  status 1 "$T" open-envelope "${opts[@]}" --in env-nc.p7 --out opened
  # The signed form.
  "$T" envelope "${opts[@]}" --cert enc-$c.der --in data --out se.p7 --sign-alg auto --with-cert --attrs \
    || fail "envelope --sign-alg $c"
  "$T" open-envelope "${opts[@]}" --in se.p7 --out opened >/dev/null || fail "open-envelope signed $c"
  cmp -s opened data || fail "open-envelope signed $c: plaintext"
  # "-" is standard input and output: the message alone on standard output.
  "$T" sign-data "${opts[@]}" --in - --out - --attached <data >pipe.p7 || fail "sign-data - - $c"
  "$T" verify-data "${opts[@]}" --in - <pipe.p7 >/dev/null || fail "verify-data - $c"
  "$T" verify-data "${opts[@]}" --in det.p7 --data - <data >/dev/null || fail "verify-data --data - $c"
  "$T" envelope "${opts[@]}" --cert - --in data --out - <enc-$c.der >pipe-env.p7 || fail "envelope --cert - $c"
  "$T" open-envelope "${opts[@]}" --in - --out - <pipe-env.p7 >opened || fail "open-envelope - - $c"
  cmp -s opened data || fail "open-envelope - - $c: plaintext"
  # The recipient certificate in PEM.
  openssl x509 -inform DER -in enc-$c.der -out enc-$c.pem
  "$T" envelope "${opts[@]}" --cert enc-$c.pem --in data --out env-pem.p7 >/dev/null || fail "envelope PEM cert $c"
  # Writes that fail: "tessel VERB: PATH: reason", status 1.
  for verb in sign-data envelope open-envelope; do
    case $verb in
      sign-data) args=(--in data) ;;
      envelope) args=(--cert enc-$c.der --in data) ;;
      open-envelope) args=(--in env.p7) ;;
    esac
    status 1 "$T" $verb "${opts[@]}" "${args[@]}" --out /dev/full
    [ "$(cat out.log)" = "tessel $verb: /dev/full: No space left on device" ] || fail "$verb to /dev/full: $(cat out.log)"
    status 1 "$T" $verb "${opts[@]}" "${args[@]}" --out nodir/o
    [ "$(cat out.log)" = "tessel $verb: nodir/o: No such file or directory" ] || fail "$verb to nodir/o: $(cat out.log)"
  done
  status 1 "$T" envelope "${opts[@]}" --cert enc-$c.der --in data --out x.p7 --no-content --content-out /dev/full
  [ "$(cat out.log)" = "tessel envelope: /dev/full: No space left on device" ] || fail "--content-out: $(cat out.log)"
done
# A wrong PIN: the library's text with its code, once.
printf 'not-the-pin\n' >wrong.pin
chmod 600 wrong.pin
status 1 "$T" sign-data --provider SoftToken --container SM2 --pin-file wrong.pin --in data --out x.p7
[ "$(wc -l <out.log)" = 1 ] && grep -Eq '\(0x[0-9A-F]+\)$' out.log && ! grep -q '\[code' out.log ||
  fail "wrong PIN message: $(cat out.log)"
# A PIN file others may read is refused before the token is opened.
chmod 644 wrong.pin
status 1 "$T" sign-data --provider SoftToken --container SM2 --pin-file wrong.pin --in data --out x.p7
grep -q "readable by others" out.log || fail "PIN file readable by others: $(cat out.log)"
echo "tool p7 verbs: token checks passed"
