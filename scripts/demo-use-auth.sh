#!/usr/bin/env bash
# Demo of the authentication handshake on the software token that
# demo-token.sh enrolled, against the reference server tessel-authd, which
# issues its certificates from the CA the token was enrolled under. Each
# container authenticates in both encodings (the DER server hello and the
# binary "AUTHSERVERHELLO2"); client and server print the fingerprint of
# the session key they derived, and the two must match.
#
#   scripts/demo-use-auth.sh WORKDIR BUILDDIR
source "$(dirname "$0")/common.sh"

demo_use_setup "$0" "$@"
log=$work/authd.log
portfile=$work/authd.port
rm -f "$log" "$portfile"

# The server listens on a port of the system's choosing (port 0) and names
# it in the port file; it is stopped when this script ends.
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT
start_server() {
  "$build/bin/tessel-authd" --listen 127.0.0.1:0 --ca-dir "$work/ca" --port-file "$portfile" >"$log" 2>&1 &
  server_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$portfile" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log"; return 1; }
    sleep 0.1
  done
  [ -s "$portfile" ] || return 1
  port=$(cat "$portfile")
  echo "tessel-authd (process $server_pid) listening on 127.0.0.1:$port, CA $work/ca"
}

# One handshake: the client's run, then the server's line of the same
# handshake, and the two fingerprints compared.
handshakes=0
handshake() {
  local c=$1 flags=$2 enc=$3 out fp line i
  local extra=()
  [ "$enc" = binary ] && extra=(--binary)
  out=$("$T" auth --provider SoftToken --container "$c" --pin-file "$pin" --server "127.0.0.1:$port" \
    --flags "$flags" "${extra[@]}" 2>&1) || { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out"
  handshakes=$((handshakes + 1))
  fp=$(printf '%s\n' "$out" | sed -n 's/^session key fingerprint: \([0-9a-f]*\)$/\1/p')
  [ -n "$fp" ] || { echo "no fingerprint from the client"; return 1; }
  # The server writes its line after it sent the verdict.
  for i in $(seq 50); do
    line=$(grep "^handshake $handshakes " "$log" || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  echo "server: $line"
  case $line in
    *"($enc): passed, session key fingerprint $fp") echo "client and server fingerprints match: $fp" ;;
    *) echo "the server's line does not show the client's fingerprint $fp"; return 1 ;;
  esac
  last_fp=$fp
}

# The fingerprint of a session key of 16 zero bytes: what both sides derive
# when the handshake exchanged no key.
zero_fp=$(head -c 16 /dev/zero | openssl dgst -sha256 -r | cut -c1-16)
no_key_exchange() { [ "$last_fp" = "$zero_fp" ]; }
key_exchanged() { [ "$last_fp" != "$zero_fp" ]; }

demo_run "start the reference server tessel-authd on a free loopback port" start_server
for c in SM2 RSA; do
  echo "== authentication with container $c"
  demo_run "DER handshake, flags 3 (client random echoed, session key enveloped to the server)" \
    handshake "$c" 3 DER
  demo_run "the DER handshake agreed a session key (its fingerprint is not that of the zero key $zero_fp)" \
    key_exchanged
  demo_run "binary AUTHSERVERHELLO2 handshake, flags 3" handshake "$c" 3 binary
  demo_run "the binary encoding carries no key exchange: both sides hold the zero key ($zero_fp)" \
    no_key_exchange
done
stop_server
demo_run "the server stopped; its log of the handshakes" cat "$log"
demo_summary
