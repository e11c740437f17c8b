#!/usr/bin/env bash
# Runs the 32-bit Windows build under Wine, in a fresh Wine prefix:
#   1. every test program of the Windows build (through CTest, with Wine as
#      the emulator), leaving out the cases that tests/win32/not_under_wine.txt
#      lists with their reasons;
#   2. a session of the programs as a user on Windows would have them: the
#      software token registered in Wine's registry with "wine reg add" and
#      opened by provider name, signing, verifying, enveloping, the
#      authentication handshake against the native tessel-authd on loopback,
#      an error text in GBK, and the trace and settings files beside the
#      library.
#
#   scripts/win-test.sh WINBUILD NATIVEBUILD
#
# It prints what is not built or not run under Wine, with the reasons.
source "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || die "usage: $0 WINBUILD NATIVEBUILD"
WIN=$(cd "$1" && pwd)
NATIVE=$(cd "$2" && pwd)
command -v wine >/dev/null || die "wine is not installed"

WORK=$(mktemp -d /tmp/tessel-wine-XXXXXX)
export WINEPREFIX=$WORK/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko download prompts in a fresh prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

step "making a fresh Wine prefix in $WINEPREFIX"
wineboot -i >/dev/null 2>&1 || die "wineboot failed"
wineserver -w
# Drive D: (the failure log of module loading, "d:\QTX_Simple.log").
mkdir -p "$WORK/d"
ln -sfn "$WORK/d" "$WINEPREFIX/dosdevices/d:"

winpath() { winepath -w "$1" 2>/dev/null; }
# wine_run PROGRAM ARGS...: a Windows program, its carriage returns removed.
wine_run() { wine "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# ------------------------------------------------------------ test programs

step "not built or not registered for Windows (tests/not_on_windows.txt of the build)"
sed 's/^/    /' "$WIN/tests/not_on_windows.txt"
# tests/win32/not_under_wine.txt: "program NAME reason" leaves a test
# program out, "case PATTERN reason" the GoogleTest cases that match.
LIST=$TOP/tests/win32/not_under_wine.txt
entries() { awk -v kind="$1" '$1 == kind { print $2 }' "$LIST"; }
step "test programs and cases not run under Wine ($LIST)"
awk '$1 == "program" || $1 == "case"' "$LIST" | sed 's/^/    /'
programs=$(entries program | paste -sd'|' -)
cases=$(entries case | paste -sd: -)

step "running the test programs under Wine"
GTEST_FILTER=${cases:+-$cases} ctest --test-dir "$WIN" --output-on-failure -j "$JOBS" \
  ${programs:+-E "^($programs)\$"} || die "tests failed under Wine"

# ----------------------------------------------------------- a user session

step "a session of the programs under Wine"
APP=$WORK/app
mkdir -p "$APP"
cp "$WIN"/bin/*.dll "$WIN"/bin/*.exe "$APP/"
T="$APP/tessel.exe"
TT="$APP/tessel-token.exe"
# The work folder lies on drive C:, so that "\debugcheck.ini", at the
# root of the current drive, lands in the prefix and not in the build
# machine's root (drive Z:).
data=$WINEPREFIX/drive_c/tessel
mkdir -p "$data"
printf 'demo-admin-pin\n' >"$data/admin.pin"
printf 'demo-user-pin\n' >"$data/user.pin"
printf 'a document signed on Windows\n' >"$data/doc.txt"
lib=$(winpath "$APP/softskf.dll")
passed=0
ok() { passed=$((passed + 1)); echo "    passed: $1"; }
check() {
  local title=$1; shift
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || { printf '%s\n' "$out" | sed 's/^/    | /'; die "failed under Wine: $title"; }
  ok "$title"
}

# The store under %LOCALAPPDATA%\softskf: SOFTSKF_STORE is not set.
unset SOFTSKF_STORE TESSEL_REGISTRY
cd "$data"
check "a device made in the default store" wine_run "$TT" init --device SoftKey --label "Tessel on Windows"
local_app=$(wine_run cmd /c echo %LOCALAPPDATA% | tail -1)
store=$(winepath -u "$local_app\\softskf" 2>/dev/null)
[ -f "$store/SoftKey/token.db" ] || die "the device is not in %LOCALAPPDATA%\\softskf ($store)"
# A second init of the device names the store it found it in.
said=$(wine_run "$TT" init --device SoftKey --label again 2>&1) && die "a second init of SoftKey succeeded"
printf '%s\n' "$said" | grep -qF "already exists in $local_app\\softskf" ||
  die "the store is not named as Windows names it: $said"
ok "the store lies in %LOCALAPPDATA%\\softskf"
check "an application with its PINs" wine_run "$TT" create-app --lib "$lib" --device SoftKey --app DEMO \
  --admin-pin-file admin.pin --user-pin-file user.pin
check "a test CA" wine_run "$TT" ca-init --dir ca --alg sm2 --subject "/CN=Tessel Wine CA/O=Tessel/C=CN"
for c in SM2:sm2 RSA:rsa2048; do
  check "a ${c%%:*} key and certificate enrolled" wine_run "$TT" enroll --lib "$lib" --device SoftKey --app DEMO \
    --container "${c%%:*}" --user-pin-file user.pin --ca-dir ca --alg "${c#*:}" --subject "/CN=Wine ${c%%:*} User/O=Tessel/C=CN"
done

key='HKLM\SOFTWARE\vazad\Provider\SoftToken'
check "the provider registered with wine reg add" wine reg add "$key" /v "Image Path" /t REG_SZ /d "$lib" /f
wine reg add "$key" /v DefaultApplication /t REG_SZ /d DEMO /f >/dev/null 2>&1
wine reg add "$key" /v DefaultContainer /t REG_SZ /d SM2 /f >/dev/null 2>&1

for c in SM2 RSA; do
  opts=(--provider SoftToken --container "$c" --pin-file user.pin)
  check "$c: signed data made through the registered provider" wine_run "$T" sign-data "${opts[@]}" \
    --in doc.txt --out "$c.p7" --attached --with-cert --attrs
  check "$c: and verified" wine_run "$T" verify-data "${opts[@]}" --in "$c.p7"
  check "$c: the encryption certificate read" wine_run "$T" cert read 1 --out "$c-enc.der" --provider SoftToken --container "$c"
  check "$c: enveloped" wine_run "$T" envelope "${opts[@]}" --cert "$c-enc.der" --in doc.txt --out "$c-env.p7"
  check "$c: and opened" wine_run "$T" open-envelope "${opts[@]}" --in "$c-env.p7" --out "$c-env.out"
  cmp -s doc.txt "$c-env.out" || die "$c: the opened envelope differs from the document"
  ok "$c: the opened envelope is the document"
done

# The authentication handshake against the native reference server.
portfile=$WORK/authd.port
"$NATIVE/bin/tessel-authd" --listen 127.0.0.1:0 --ca-dir "$data/ca" --port-file "$portfile" >"$WORK/authd.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.1; done
[ -s "$portfile" ] || { cat "$WORK/authd.log"; die "tessel-authd did not start"; }
port=$(cat "$portfile")
for c in SM2 RSA; do
  out=$(wine_run "$T" auth --provider SoftToken --container "$c" --pin-file user.pin --server "127.0.0.1:$port") \
    || { printf '%s\n' "$out"; die "$c: the handshake failed under Wine"; }
  fp=$(printf '%s\n' "$out" | sed -n 's/^session key fingerprint: \([0-9a-f]*\)$/\1/p')
  [ -n "$fp" ] || { printf '%s\n' "$out"; die "$c: no session key fingerprint"; }
  for _ in $(seq 50); do grep -q "passed, session key fingerprint $fp" "$WORK/authd.log" && break; sleep 0.1; done
  grep -q "passed, session key fingerprint $fp" "$WORK/authd.log" \
    || { cat "$WORK/authd.log"; die "$c: the server did not see the same session key"; }
  ok "$c: authentication handshake with the native tessel-authd, same session key on both sides"
done

# An error text in GBK: under a Chinese locale the console code page is 936,
# so the tool prints the library's text as it is, byte for byte the GBK of
# the native tool's UTF-8 text.
want=$("$NATIVE/bin/tessel" err 8 | iconv -f UTF-8 -t GBK | od -An -tx1 | tr -d ' \n')
got=$(LANG=zh_CN.UTF-8 wine "$T" err 8 | tr -d '\r' | od -An -tx1 | tr -d ' \n')
[ -n "$want" ] && [ "$got" = "$want" ] || die "the error text under Wine ($got) is not the GBK text ($want)"
ok "error text of code 8 in GBK ($got)"

# Settings and trace beside the library (the programs link it, so beside
# the program), the settings dump at the root of the current drive.
printf 'logfile=wine_trace.log\r\nloglevel=-1\r\n' >"$APP/crypt_api.ini"
# The trace is written only into a file that exists.
rm -f "$WINEPREFIX/drive_c/debugcheck.ini"
: >"$data/wine_trace.log"
check "a digest with settings beside the library" wine_run "$T" digest --alg sm3 doc.txt
[ -s "$data/wine_trace.log" ] || die "no trace file wine_trace.log written"
grep -aq "crypt_api start" "$data/wine_trace.log" || die "the trace has no start line"
ok "trace file named by crypt_api.ini beside the program written, with its start line"
grep -aq "logfile=wine_trace.log" "$WINEPREFIX/drive_c/debugcheck.ini" 2>/dev/null \
  || die "C:\\debugcheck.ini does not hold the settings read"
ok "\\debugcheck.ini at the root of the current drive holds the settings read"
rm -f "$APP/crypt_api.ini"

# A provider whose library is missing: error 0x22 and a line in d:\QTX_Simple.log.
wine_run "$T" open --provider 'C:\no\such\skf.dll' --container DEMO >/dev/null 2>&1 || true
grep -aq 'LoadModule(path=C:\\no\\such\\skf.dll)' "$WORK/d/QTX_Simple.log" 2>/dev/null \
  || die "no line in d:\\QTX_Simple.log for a library that does not load"
ok "a library that does not load leaves its line in d:\\QTX_Simple.log"

step "Wine: $passed session steps passed"
