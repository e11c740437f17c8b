#!/usr/bin/env bash
# File errors of every verb that reads or writes files: a missing file, a
# directory, a path through a file and a failing write each give exactly
# one line "PROGRAM VERB: PATH: reason" with the system's reason and
# status 1, never a signal; memory exhaustion is reported the same way;
# "-" is standard input and standard output.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
printf 'abc' >"$dir/file"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/k.pem" \
  -subj "/CN=Files" -days 1 -out "$dir/c.pem" 2>/dev/null
openssl x509 -in "$dir/c.pem" -outform DER -out "$dir/c.der"

# expect_file_error VERB-PREFIX PATH REASON COMMAND...: status 1 and stderr
# exactly "PREFIX: PATH: REASON".
expect_file_error() {
  local prefix=$1 path=$2 reason=$3
  shift 3
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  [ "$got" = 1 ] || fail "$* -> status $got, expected 1"
  local want="$prefix: $path: $reason"
  # decode-text says which form it read before it writes.
  [ "$(grep -v ': read as ' "$dir/err")" = "$want" ] || fail "$* -> '$(cat "$dir/err")', expected '$want'"
}

missing="$dir/missing"
notdir="$dir/file/x"
while IFS='|' read -r path reason; do
  [ -n "$path" ] || continue
  expect_file_error "tessel digest" "$path" "$reason" "$TESSEL" digest --alg sha1 "$path"
  expect_file_error "tessel cert" "$path" "$reason" "$TESSEL" cert show "$path"
  expect_file_error "tessel asn1" "$path" "$reason" "$TESSEL" asn1 "$path"
  expect_file_error "tessel decode-text" "$path" "$reason" "$TESSEL" decode-text "$path" "$dir/o"
  expect_file_error "tessel digest" "$path" "$reason" "$TESSEL" digest -c "$path"
  expect_file_error "tessel open" "$path" "$reason" "$TESSEL" open --provider p --pin-file "$path"
  # The token verbs read their files and PIN files before they open the token.
  expect_file_error "tessel login" "$path" "$reason" "$TESSEL" login --provider p --pin-file "$path"
  expect_file_error "tessel change-pin" "$path" "$reason" "$TESSEL" change-pin --provider p --new-pin-file "$path"
  expect_file_error "tessel sign" "$path" "$reason" "$TESSEL" sign --provider p --alg sm2 --in "$path" --out "$dir/o"
  expect_file_error "tessel verify" "$path" "$reason" "$TESSEL" verify --provider p --alg sm2 --in "$dir/file" \
    --sig "$path" --key-spec 2
  expect_file_error "tessel verify" "$path" "$reason" "$TESSEL" verify --provider p --alg sm2 --in "$dir/file" \
    --sig "$dir/file" --cert "$path"
  expect_file_error "tessel cert" "$path" "$reason" "$TESSEL" cert info "$path" 2
  expect_file_error "tessel p7" "$path" "$reason" "$TESSEL" p7 show "$path"
  expect_file_error "tessel sign-data" "$path" "$reason" "$TESSEL" sign-data --provider p --in "$path" --out "$dir/o"
  expect_file_error "tessel sign-data" "$path" "$reason" "$TESSEL" sign-data --provider p --in "$dir/file" \
    --out "$dir/o" --pin-file "$path"
  expect_file_error "tessel verify-data" "$path" "$reason" "$TESSEL" verify-data --provider p --in "$path"
  expect_file_error "tessel verify-data" "$path" "$reason" "$TESSEL" verify-data --provider p --in "$dir/file" \
    --data "$path"
  expect_file_error "tessel verify-data" "$path" "$reason" "$TESSEL" verify-data --provider p --in "$dir/file" \
    --data "$dir/file" --cert "$path"
  expect_file_error "tessel envelope" "$path" "$reason" "$TESSEL" envelope --provider p --cert "$path" \
    --in "$dir/file" --out "$dir/o"
  expect_file_error "tessel envelope" "$path" "$reason" "$TESSEL" envelope --provider p --cert "$dir/c.der" \
    --in "$path" --out "$dir/o"
  expect_file_error "tessel envelope" "$path" "$reason" "$TESSEL" envelope --provider p --cert "$dir/c.der" \
    --in "$dir/file" --out "$dir/o" --sign-alg auto --pin-file "$path"
  expect_file_error "tessel open-envelope" "$path" "$reason" "$TESSEL" open-envelope --provider p --in "$path" \
    --out "$dir/o"
  expect_file_error "tessel open-envelope" "$path" "$reason" "$TESSEL" open-envelope --provider p \
    --in "$dir/file" --content "$path" --out "$dir/o"
  expect_file_error "tessel open-envelope" "$path" "$reason" "$TESSEL" open-envelope --provider p \
    --in "$dir/file" --signer-cert "$path" --out "$dir/o"
  expect_file_error "tessel open-envelope" "$path" "$reason" "$TESSEL" open-envelope --provider p \
    --in "$dir/file" --out "$dir/o" --pin-file "$path"
  expect_file_error "tessel-token create-app" "$path" "$reason" "$TESSEL_TOKEN" create-app --lib "$SOFTSKF_LIB" \
    --device d --app a --admin-pin-file "$path" --user-pin-file "$path"
  # register reads a missing registry as empty.
  [ "$path" = "$missing" ] || expect_file_error "tessel-token register" "$path" "$reason" \
    "$TESSEL_TOKEN" register --registry "$path" --provider P --lib /x.so
done <<EOT
$missing|No such file or directory
$dir|Is a directory
$notdir|Not a directory
EOT
"$TESSEL_TOKEN" register --registry "$dir/new.ini" --provider P --lib /x.so >/dev/null ||
  fail "register with a new registry file"

# Writes that fail.
expect_file_error "tessel decode-text" "/dev/full" "No space left on device" "$TESSEL" decode-text "$dir/c.der" /dev/full
expect_file_error "tessel decode-text" "$dir/nodir/o" "No such file or directory" \
  "$TESSEL" decode-text "$dir/c.der" "$dir/nodir/o"
expect_file_error "tessel decode-text" "$dir" "Is a directory" "$TESSEL" decode-text "$dir/c.der" "$dir"
"$TESSEL" digest --alg sha1 "$dir/file" >/dev/full 2>"$dir/err"
[ $? = 1 ] && grep -q "standard output: No space left on device" "$dir/err" || fail "digest to /dev/full: $(cat "$dir/err")"

# "-" is standard input (and standard output for decode-text).
[ "$("$TESSEL" cert show - <"$dir/c.pem")" = "$("$TESSEL" cert show "$dir/c.pem")" ] || fail "cert show -"
[ "$("$TESSEL" asn1 - <"$dir/c.der")" = "$("$TESSEL" asn1 "$dir/c.der")" ] || fail "asn1 -"
[ "$("$TESSEL" cert info - 1301 <"$dir/c.pem")" = "Files" ] || fail "cert info -"
openssl cms -sign -binary -nosmimecap -signer "$dir/c.pem" -inkey "$dir/k.pem" -in "$dir/file" -outform PEM \
  -out "$dir/m.pem"
[ "$("$TESSEL" p7 show - <"$dir/m.pem")" = "$("$TESSEL" p7 show "$dir/m.pem")" ] && "$TESSEL" p7 show - <"$dir/m.pem" |
  grep -q '"SignedData"' || fail "p7 show -"
"$TESSEL" decode-text - - <"$dir/c.pem" 2>/dev/null | cmp - "$dir/c.der" || fail "decode-text - -"

# Memory exhaustion: a verb that holds its input whole, under a limit of
# the address space smaller than the input, reports it and exits 1. The
# sanitizer's shadow memory needs more address space than any such limit.
if [ "$TESSEL_SANITIZE" = 1 ]; then
  echo "note: memory exhaustion is not checked in the sanitizer build"
else
  truncate -s 1G "$dir/huge"
  (ulimit -v 400000; exec "$TESSEL" asn1 "$dir/huge") >/dev/null 2>"$dir/err"
  st=$?
  [ "$st" = 1 ] && [ "$(cat "$dir/err")" = "tessel asn1: $dir/huge: Cannot allocate memory" ] ||
    fail "asn1 under a memory limit: status $st, '$(cat "$dir/err")'"
  (ulimit -v 400000; exec "$TESSEL" cert show - <"$dir/huge") >/dev/null 2>"$dir/err"
  st=$?
  [ "$st" = 1 ] && [ "$(cat "$dir/err")" = "tessel cert: standard input: Cannot allocate memory" ] ||
    fail "cert show - under a memory limit: status $st, '$(cat "$dir/err")'"
fi

# Library errors appear once, the text with the code in one form.
printf '\x30\x82\x01' >"$dir/cut"
"$TESSEL" cert show "$dir/cut" 2>"$dir/err" >/dev/null
[ "$(wc -l <"$dir/err")" = 1 ] && grep -Eq '\(0x[0-9A-F]+\)$' "$dir/err" && ! grep -q '\[code' "$dir/err" ||
  fail "library error form: $(cat "$dir/err")"

# ... in the terminal's encoding, on standard output and standard error.
utf8=$(LC_ALL=C.UTF-8 "$TESSEL" cert show "$dir/cut" 2>&1)
gbk=$(LC_ALL=zh_CN.GBK "$TESSEL" cert show "$dir/cut" 2>&1 | iconv -f GBK -t UTF-8)
[ -n "$utf8" ] && [ "$gbk" = "$utf8" ] && [ "$(LC_ALL=zh_CN.GBK "$TESSEL" cert show "$dir/cut" 2>&1)" != "$utf8" ] ||
  fail "error text in GBK: '$gbk' against '$utf8'"
[ "$(LC_ALL=zh_CN.GBK "$TESSEL" err 0x381063C3 | iconv -f GBK -t UTF-8)" = "$(LC_ALL=C.UTF-8 "$TESSEL" err 0x381063C3)" ] ||
  fail "err in GBK"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool files: all checks passed"
