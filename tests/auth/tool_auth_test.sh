#!/usr/bin/env bash
# tessel auth against tessel-authd over loopback: every hello flag value in
# both encodings, both containers; both sides print the same session-key
# fingerprint, and a server that does not sign makes flag 1 fail.
#   tool_auth_test.sh BUILDDIR SOURCEDIR
set -euo pipefail
build=$1
src=$2
tool=$build/bin/tessel
authd=$build/bin/tessel-authd
dir=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$src/scripts/demo-token.sh" "$dir/token" "$build" >/dev/null
export SOFTSKF_STORE=$dir/token/store TESSEL_REGISTRY=$dir/token/registry.ini
pin=$dir/token/user.pin

# Only loopback addresses are served.
for bad in 0.0.0.0:0 192.168.1.1:5000 localhost:5000 127.0.0.1; do
  if "$authd" --listen "$bad" --ca-dir "$dir/token/ca" --count 1 >/dev/null 2>&1; then fail "listened on $bad"; fi
done

# start_server ARGS...: tessel-authd on a free port, its port in $port.
start_server() {
  rm -f "$dir/port"
  "$authd" --listen 127.0.0.1:0 --ca-dir "$dir/token/ca" --port-file "$dir/port" "$@" >"$dir/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  [ -s "$dir/port" ] || fail "tessel-authd did not start: $(cat "$dir/server.log")"
  port=$(cat "$dir/port")
}

start_server
n=0
for c in SM2 RSA; do
  for enc in "" --binary; do
    for flags in 0 1 2 3 6 7; do
      n=$((n + 1))
      out=$("$tool" auth --provider SoftToken --container "$c" --pin-file "$pin" --server "127.0.0.1:$port" \
        --flags "$flags" $enc) || fail "auth $c flags $flags $enc: $out"
      fp=$(sed -n 's/^session key fingerprint: //p' <<<"$out")
      [ -n "$fp" ] || fail "no fingerprint: $out"
      grep -q "^authentication passed$" <<<"$out" || fail "not passed: $out"
      # The server printed the same fingerprint for this handshake.
      for _ in $(seq 50); do grep -q "^handshake $n " "$dir/server.log" && break; sleep 0.1; done
      grep -q "^handshake $n (.*): passed, session key fingerprint $fp$" "$dir/server.log" \
        || fail "server line of handshake $n: $(grep "^handshake $n " "$dir/server.log")"
    done
  done
done
kill "$server"
wait "$server" 2>/dev/null || true
server=""

# A server that does not sign: flag 1 needs its signature.
start_server --unsigned
if out=$("$tool" auth --provider SoftToken --container SM2 --pin-file "$pin" --server "127.0.0.1:$port" \
  --flags 1 2>&1); then fail "flag 1 passed against an unsigned server hello: $out"; fi
grep -q "(0x51)" <<<"$out" || fail "expected code 0x51 (81): $out"
"$tool" auth --provider SoftToken --container SM2 --pin-file "$pin" --server "127.0.0.1:$port" --flags 0 >/dev/null \
  || fail "flag 0 against an unsigned server hello"
echo "tool auth: $n handshakes and the unsigned server passed"
