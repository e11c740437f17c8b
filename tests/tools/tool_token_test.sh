#!/usr/bin/env bash
# tessel-token: --store on every verb, PIN files and the terminal prompt,
# all-or-nothing enrolment under injected token faults, concurrent
# enrolment under one CA, the delete verbs, the CA guard, the registry's
# mode, --serial, and list's status and UTF-8 subjects.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
unset SOFTSKF_STORE SOFTSKF_FAULTS
export HOME=$dir/home   # the default store, should a verb miss --store
store=$dir/store
lib=$SOFTSKF_LIB
tok() { "$TESSEL_TOKEN" "$@"; }
umask 077
printf 'admin-pin-1\n' >"$dir/admin.pin"
printf 'user-pin-1\n' >"$dir/user.pin"

# --store on every verb, no environment.
tok init --store "$store" --device D1 --label "Test" >/dev/null || fail "init --store"
tok create-app --store "$store" --lib "$lib" --device D1 --app APP --admin-pin-file "$dir/admin.pin" \
  --user-pin-file "$dir/user.pin" --user-retries 9 >/dev/null || fail "create-app --store"
tok ca-init --store "$store" --dir "$dir/ca" --alg sm2 --subject "/CN=Test CA" >/dev/null || fail "ca-init"
# enr ARGS...: an enrolment on D1/APP; $L and $PINF change the library and
# the PIN file.
enr() {
  tok enroll --store "$store" --lib "${L:-$lib}" --device D1 --app APP --user-pin-file "${PINF:-$dir/user.pin}" \
    --ca-dir "$dir/ca" "$@"
}
enr --alg sm2 --container C1 --subject "/CN=张三/O=Tessel" >/dev/null || fail "enroll --store"
tok list --store "$store" --lib "$lib" >"$dir/list" || fail "list --store"
grep -q "container C1: SM2" "$dir/list" || fail "list --store shows no C1"
# Subjects as UTF-8 text.
grep -q "signing certificate: subject /CN=张三/O=Tessel, serial 1000" "$dir/list" || fail "UTF-8 subject: $(cat "$dir/list")"
[ ! -e "$HOME/.local/share/softskf" ] || fail "a verb used the default store"
# The environment does the same.
SOFTSKF_STORE=$store tok list --lib "$lib" | cmp -s - "$dir/list" || fail "list with SOFTSKF_STORE"

serial() { cat "$dir/ca/serial"; }
has_container() { tok list --store "$store" --lib "$lib" 2>/dev/null | grep -q "container $1:"; }

# Checked before the token is touched: status 2, nothing made, no serial
# used, no PIN try spent.
while IFS='|' read -r message args; do
  [ -n "$message" ] || continue
  before=$(serial)
  eval "enr --container BAD $args" >/dev/null 2>"$dir/err"
  st=$?
  [ "$st" = 2 ] || fail "enroll $args: status $st"
  grep -qF -- "$message" "$dir/err" || fail "enroll $args: $(cat "$dir/err")"
  has_container BAD && fail "enroll $args left a container"
  [ "$(serial)" = "$before" ] || fail "enroll $args used a serial"
done <<'EOT'
cannot read the subject|--alg sm2 --subject "CN"
cannot read the subject|--alg sm2 --subject "/XX=unknown"
--ou-ext is written as an IA5String|--alg sm2 --subject /CN=x --ou-ext "部门"
--upn is UTF-8 text|--alg sm2 --subject /CN=x --upn "$(printf 'a\377b')"
--serial is a hexadecimal number other than zero|--alg sm2 --subject /CN=x --serial 0
--serial is a hexadecimal number other than zero|--alg sm2 --subject /CN=x --serial 000
--serial is a hexadecimal number other than zero|--alg sm2 --subject /CN=x --serial 12G
--subject-uid is hexadecimal|--alg sm2 --subject /CN=x --subject-uid ABC
--alg is sm2, rsa1024 or rsa2048|--subject /CN=x --alg rsa512
EOT
# The CA's files, named with the reason.
tok enroll --store "$store" --lib "$lib" --device D1 --app APP --user-pin-file "$dir/user.pin" --ca-dir "$dir/noca" \
  --alg sm2 --container BAD --subject /CN=x >/dev/null 2>"$dir/err"
[ $? = 1 ] && [ "$(cat "$dir/err")" = "tessel-token enroll: $dir/noca/ca.key: No such file or directory" ] ||
  fail "missing CA: $(cat "$dir/err")"
# --serial takes any number of digits.
enr --alg sm2 --container ODD --subject /CN=Odd --serial ABC >/dev/null || fail "--serial ABC"
tok list --store "$store" --lib "$lib" | grep -q "subject /CN=Odd, serial 0ABC$" || fail "--serial ABC not used"
enr --alg sm2 --container LONG --subject /CN=Long --serial 123456789ABCDEF0123456789 >/dev/null || fail "long --serial"

# All or nothing under token faults: the container is removed again and
# the counter left as it was.
while IFS='|' read -r faults library; do
  [ -n "$faults" ] || continue
  [ "$library" = min ] && l=$SOFTSKF_MIN_LIB || l=$lib
  before=$(serial)
  SOFTSKF_FAULTS=$faults L=$l enr --alg sm2 --container F --subject /CN=Fault >/dev/null 2>"$dir/err"
  st=$?
  [ "$st" = 1 ] || fail "$faults: status $st"
  grep -q "SAR_DEVICE_REMOVED (0x0A000023)" "$dir/err" || fail "$faults: $(cat "$dir/err")"
  [ "$(grep -c 'SAR_DEVICE_REMOVED' "$dir/err")" = 1 ] || fail "$faults: error shown more than once"
  has_container F && fail "$faults: the container stayed"
  [ "$(serial)" = "$before" ] || fail "$faults: serial moved from $before to $(serial)"
done <<'EOT'
SKF_GenECCKeyPair:1:0x0A000023|full
SKF_ExtECCEncrypt:1:0x0A000023|full
SKF_ImportECCKeyPair:1:0x0A000023|full
SKF_ImportCertificate:1:0x0A000023|full
SKF_ImportCertificate:2:0x0A000023|full
SKF_ImportCACertificate:1:0x0A000023|full
SKF_WriteFile:1:0x0A000023|min
EOT
# A container that exists already is not removed by the failed enrolment.
enr --alg sm2 --container C1 --subject /CN=Again >/dev/null 2>"$dir/err" && fail "enroll over C1 succeeded"
has_container C1 || fail "a failed enrolment removed the existing C1"

# Concurrent enrolments under one CA all succeed with distinct serials.
before=$((16#$(serial)))
pids=()
for i in 1 2 3 4 5 6; do
  enr --alg sm2 --container P$i --subject "/CN=Parallel $i" >"$dir/p$i.out" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do wait "${pids[$i]}" || fail "concurrent enrolment $((i + 1)): $(cat "$dir/p$((i + 1)).out")"; done
tok list --store "$store" --lib "$lib" >"$dir/list"
serials=$(grep -o 'subject /CN=Parallel [0-9], serial [0-9A-F]*' "$dir/list" | sed 's/.*serial //' | sort)
[ "$(echo "$serials" | wc -l)" = 12 ] && [ "$(echo "$serials" | uniq | wc -l)" = 12 ] ||
  fail "concurrent serials: $(echo $serials)"
[ $((16#$(serial))) = $((before + 12)) ] || fail "counter after 6 enrolments: $(serial)"

# PIN files: readable by others refused; trailing blanks warned; the
# terminal without echo when no file is given.
cp "$dir/user.pin" "$dir/open.pin"
chmod 644 "$dir/open.pin"
PINF=$dir/open.pin enr --alg sm2 --container X --subject /CN=X >/dev/null 2>"$dir/err"
[ $? = 1 ] && grep -q "$dir/open.pin: the PIN file is readable by others (mode 0644)" "$dir/err" ||
  fail "open PIN file: $(cat "$dir/err")"
printf 'user-pin-1 \t\n' >"$dir/blank.pin"
PINF=$dir/blank.pin enr --alg sm2 --container X --subject /CN=X >/dev/null 2>"$dir/err"
[ $? = 1 ] && [ "$(head -1 "$dir/err")" = \
  "tessel-token enroll: warning: $dir/blank.pin: the PIN ends in spaces or tabs; they are part of it" ] &&
  grep -q "wrong user PIN" "$dir/err" || fail "PIN with blanks: $(cat "$dir/err")"
python3 - "$TESSEL_TOKEN" "$store" "$lib" "$dir/ca" <<'PY' || fail "PIN from the terminal"
import os, pty, sys, select
tool, store, lib, ca = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(tool, [tool, "enroll", "--store", store, "--lib", lib, "--device", "D1", "--app", "APP",
                    "--ca-dir", ca, "--alg", "sm2", "--container", "TTY", "--subject", "/CN=Tty"])
out = b""
def read_until(marker):
    global out
    while marker not in out:
        r, _, _ = select.select([fd], [], [], 30)
        if not r: return False
        try: chunk = os.read(fd, 1024)
        except OSError: return False
        if not chunk: return False
        out += chunk
    return True
if not read_until(b"User PIN: "):
    print("no prompt:", out); sys.exit(1)
os.write(fd, b"user-pin-1\n")
read_until(b"\x00never")
_, status = os.waitpid(pid, 0)
if b"user-pin-1" in out: print("the PIN was echoed:", out); sys.exit(1)
if os.WEXITSTATUS(status) != 0 or b"enrolled D1/APP/TTY" not in out: print(out); sys.exit(1)
PY
setsid "$TESSEL_TOKEN" enroll --store "$store" --lib "$lib" --device D1 --app APP --ca-dir "$dir/ca" --alg sm2 --container NOTTY \
  --subject /CN=x </dev/null >/dev/null 2>"$dir/err"
[ $? = 1 ] && grep -q "no --user-pin-file given and no terminal" "$dir/err" || fail "no terminal: $(cat "$dir/err")"

# Delete verbs.
printf 'wrong-pin-1\n' >"$dir/wrong.pin"
tok delete-container --store "$store" --lib "$lib" --device D1 --app APP --container P1 \
  --user-pin-file "$dir/wrong.pin" >/dev/null 2>&1 && fail "delete-container with a wrong PIN"
has_container P1 || fail "P1 gone after a wrong PIN"
tok delete-container --store "$store" --lib "$lib" --device D1 --app APP --container P1 \
  --user-pin-file "$dir/user.pin" >/dev/null || fail "delete-container"
has_container P1 && fail "P1 still there"
tok create-app --store "$store" --lib "$lib" --device D1 --app APP2 --admin-pin-file "$dir/admin.pin" \
  --user-pin-file "$dir/user.pin" >/dev/null || fail "create-app APP2"
tok delete-app --store "$store" --lib "$lib" --device D1 --app APP2 --admin-pin-file "$dir/wrong.pin" \
  >/dev/null 2>&1 && fail "delete-app with a wrong PIN"
tok delete-app --store "$store" --lib "$lib" --device D1 --app APP2 --admin-pin-file "$dir/admin.pin" >/dev/null ||
  fail "delete-app"
tok list --store "$store" --lib "$lib" | grep -q "application APP2" && fail "APP2 still there"
tok init --store "$store" --device D2 >/dev/null || fail "init D2"
tok delete-device --store "$store" --lib "$lib" --device D2 >/dev/null || fail "delete-device"
[ ! -e "$store/D2" ] || fail "D2 still in the store"
tok list --store "$store" --lib "$lib" | grep -q "device D2" && fail "D2 still listed"

# list: status 1 for a damaged device or a missing store; the rest is
# still listed.
tok init --store "$store" --device D3 >/dev/null
printf 'damaged' >"$store/D3/token.db"
tok list --store "$store" --lib "$lib" >"$dir/list" 2>"$dir/err"
[ $? = 1 ] || fail "list with a damaged device: status 0"
grep -q "device D1" "$dir/list" || fail "list stopped at the damaged device"
grep -q "SKF_ConnectDev(D3): SAR_" "$dir/err" || fail "damaged device: $(cat "$dir/err")"
tok list --store "$dir/no-store" --lib "$lib" >/dev/null 2>"$dir/err"
[ $? = 1 ] && grep -q "$dir/no-store: No such file or directory" "$dir/err" || fail "missing store: $(cat "$dir/err")"

# ca-init: refuses a CA directory unless --force; the key is 0600 whatever
# the umask.
before=$(cat "$dir/ca/ca.pem")
tok ca-init --dir "$dir/ca" --alg sm2 --subject /CN=Other >/dev/null 2>"$dir/err"
[ $? = 1 ] && grep -q "already holds a CA" "$dir/err" || fail "ca-init over a CA: $(cat "$dir/err")"
[ "$(cat "$dir/ca/ca.pem")" = "$before" ] || fail "ca-init changed the CA it refused"
(umask 000; tok ca-init --dir "$dir/ca" --alg sm2 --subject /CN=Other --force >/dev/null) || fail "ca-init --force"
[ "$(cat "$dir/ca/ca.pem")" != "$before" ] || fail "ca-init --force kept the old CA"
[ "$(stat -c %a "$dir/ca/ca.key")" = 600 ] || fail "ca.key mode $(stat -c %a "$dir/ca/ca.key") after --force"
(umask 000; tok ca-init --dir "$dir/ca2" --alg rsa1024 --subject /CN=Two >/dev/null) || fail "ca-init ca2"
[ "$(stat -c %a "$dir/ca2/ca.key")" = 600 ] || fail "ca.key mode $(stat -c %a "$dir/ca2/ca.key")"

# register: a new registry is readable by all; an existing one keeps its mode.
tok register --registry "$dir/reg.ini" --provider P --lib "$lib" >/dev/null || fail "register"
[ "$(stat -c %a "$dir/reg.ini")" = 644 ] || fail "new registry mode $(stat -c %a "$dir/reg.ini")"
chmod 640 "$dir/reg.ini"
tok register --registry "$dir/reg.ini" --provider Q --lib "$lib" >/dev/null || fail "register again"
[ "$(stat -c %a "$dir/reg.ini")" = 640 ] || fail "registry mode $(stat -c %a "$dir/reg.ini") after register"
grep -q 'Provider\\P\]' "$dir/reg.ini" && grep -q 'Provider\\Q\]' "$dir/reg.ini" || fail "registry sections"
ls "$dir" | grep -q 'reg.ini.' && fail "a temporary registry file was left"

[ "$fails" = 0 ] || { echo "$fails failures"; exit 1; }
echo "tool token: all checks passed"
