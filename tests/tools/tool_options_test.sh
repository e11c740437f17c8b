#!/usr/bin/env bash
# The option rules of every verb of both tools: unknown options, options
# given twice, values missing or taken from the next option are usage
# errors (status 2) naming the option; "--" ends the options; --help works
# for every verb; no option carries a PIN.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
printf 'abc' >"$dir/abc"

# run EXPECTED-STATUS EXPECTED-TEXT-ON-STDERR PROGRAM ARGS...
run() {
  local want=$1 text=$2
  shift 2
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  [ "$got" = "$want" ] || { fail "$* -> status $got, expected $want: $(cat "$dir/err")"; return; }
  [ -z "$text" ] || grep -qF -- "$text" "$dir/err" || fail "$* -> stderr lacks '$text': $(cat "$dir/err")"
}

# Every verb of both tools answers --help and -h and refuses an option it
# does not have.
for tool in "$TESSEL" "$TESSEL_TOKEN"; do
  verbs=$("$tool" --help | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p')
  [ -n "$verbs" ] || fail "$tool --help lists no verbs"
  for verb in $verbs; do
    run 0 "" "$tool" "$verb" --help
    grep -q "^usage: " "$dir/out" || fail "$tool $verb --help shows no usage"
    run 0 "" "$tool" "$verb" -h
    run 2 "unknown option --no-such-option" "$tool" "$verb" --no-such-option
    run 2 "unknown option -Z" "$tool" "$verb" -Z
    # Nothing carries a PIN on the command line.
    if "$tool" "$verb" --help | grep -Eq -- '--(user-|admin-)?pin( |=|$)'; then fail "$tool $verb has a PIN option"; fi
  done
done

# Table: status, text on standard error, then the command.
while IFS='|' read -r want text args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  eval "run $want \"\$text\" $args"
done <<EOT
2|option --alg given twice|"\$TESSEL" digest --alg sha1 --alg md5 "\$dir/abc"
2|option --alg given twice|"\$TESSEL" digest --alg=sha1 --alg md5 "\$dir/abc"
2|option --check given twice|"\$TESSEL" digest -c --check "\$dir/abc"
2|option --alg needs a value|"\$TESSEL" digest --alg
2|option --alg needs a value|"\$TESSEL" digest --alg --check "\$dir/abc"
2|option --check takes no value|"\$TESSEL" digest --check=yes "\$dir/abc"
2|unknown option --algo|"\$TESSEL" digest --algo sha1 "\$dir/abc"
2|option --provider given twice|"\$TESSEL" digest --provider x --provider y "\$dir/abc"
2|--check goes without --provider|"\$TESSEL" digest --provider x -c "\$dir/abc"
2|--container and --pin-file need --provider|"\$TESSEL" digest --pin-file f "\$dir/abc"
2|unknown option --pin-file|"\$TESSEL" verify --provider p --pin-file f --alg sm2 --in a --sig b --key-spec 2
2|option --out needs a value|"\$TESSEL" cert read 2 --provider p --out
2|option --new-pin-file given twice|"\$TESSEL" change-pin --provider p --new-pin-file a --new-pin-file b
2|--in and --out are required|"\$TESSEL" sign --provider p --alg sm2 --in "\$dir/abc"
2|takes no arguments|"\$TESSEL" login --provider p extra
2|option --in given twice|"\$TESSEL" sign-data --provider p --in a --in b --out o
2|option --out needs a value|"\$TESSEL" sign-data --provider p --in "\$dir/abc" --out
2|option --attached takes no value|"\$TESSEL" sign-data --provider p --attached=1 --in a --out o
2|option --header-cmd needs a value|"\$TESSEL" sign-data --provider p --in a --out o --header-cmd
2|unknown option --pin|"\$TESSEL" sign-data --provider p --pin 1234 --in a --out o
2|option --cert given twice|"\$TESSEL" verify-data --provider p --in a --cert c --cert d
2|option --data needs a value|"\$TESSEL" verify-data --provider p --in a --data
2|only one of --in, --data and --cert can be -|"\$TESSEL" verify-data --provider p --in - --data -
2|option --enc-alg needs a value|"\$TESSEL" envelope --provider p --cert c --in a --out o --enc-alg
2|option --no-content given twice|"\$TESSEL" envelope --provider p --cert c --in a --out o --no-content --no-content
2|only one of --cert and --in can be -|"\$TESSEL" envelope --provider p --cert - --in - --out o
2|only one of --out and --content-out can be -|"\$TESSEL" envelope --provider p --cert c --in a --out - --no-content --content-out -
2|option --content given twice|"\$TESSEL" open-envelope --provider p --in a --out o --content x --content y
2|option --signer-cert needs a value|"\$TESSEL" open-envelope --provider p --in a --out o --signer-cert
2|only one of --in, --content and --signer-cert can be -|"\$TESSEL" open-envelope --provider p --in - --signer-cert - --out o
2|unknown option --provider|"\$TESSEL" p7 show --provider p "\$dir/abc"
2|unknown option --out|"\$TESSEL" p7 show --out o "\$dir/abc"
2|expected: show FILE|"\$TESSEL" p7 show
2|cert info takes no --provider|"\$TESSEL" cert info --provider p "\$dir/abc" 2
2|TYPE is a number|"\$TESSEL" cert info "\$dir/abc" serial
2|option --provider needs a value|"\$TESSEL" open --provider
2|option --provider needs a value|"\$TESSEL" open --provider --container C
2|option --pin-file given twice|"\$TESSEL" open --provider p --pin-file a --pin-file b
2|unknown option --pin|"\$TESSEL" open --provider p --pin 1234
2|option --subject needs a value|"\$TESSEL_TOKEN" ca-init --dir "\$dir/ca" --alg sm2 --subject --force
2|option --store given twice|"\$TESSEL_TOKEN" list --lib "\$SOFTSKF_LIB" --store a --store b
2|unknown option --user-pin|"\$TESSEL_TOKEN" enroll --user-pin 1234
2|option --force takes no value|"\$TESSEL_TOKEN" ca-init --force=1 --dir "\$dir/ca" --alg sm2 --subject /CN=x
2|unknown option --nope|"\$TESSEL" version --nope
2|takes no arguments|"\$TESSEL" version extra
0||"\$TESSEL" digest --alg=sha256 "\$dir/abc"
0||"\$TESSEL" err -- -1
0||"\$TESSEL" err -1
EOT

# "--" ends the options: a file named like an option is digested.
printf 'x' >"$dir/--alg"
(cd "$dir" && "$TESSEL" digest --alg sha256 -- --alg >"$dir/out" 2>"$dir/err") || fail "digest -- --alg: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$(cd "$dir" && sha256sum -- --alg)" ] || fail "digest -- --alg: $(cat "$dir/out")"
# A value starting with "--" is given with "=".
"$TESSEL_TOKEN" ca-init --dir "$dir/ca" --alg sm2 --subject=--x >/dev/null 2>"$dir/err"
grep -q "cannot read the subject '--x'" "$dir/err" || fail "--subject=--x: $(cat "$dir/err")"
# A usage error shows the error once and the usage's first line, not the
# whole help.
"$TESSEL" digest --bogus 2>"$dir/err"
[ "$(grep -c 'unknown option --bogus' "$dir/err")" = 1 ] && [ "$(wc -l <"$dir/err")" -le 3 ] ||
  fail "usage error output: $(cat "$dir/err")"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool options: all checks passed"
