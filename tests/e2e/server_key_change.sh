# A server whose key changed (new install, or someone in its place): every
# command that talks to it says which server and what to do, and the user
# takes the new key only after seeing it.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"
as Alice send Bob before >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > before"

stop_server A
rm "$A_DIR/server_key.json"
resume_server A
newkey=$(curl -fsS "$A_URL/id" | sed -n 's/.*"publicKey" *: *"\([^"]*\)".*/\1/p')
[ -n "$newkey" ] || fail "no key from $A_URL/id"

# Each way of talking to it fails, naming the server.
check_mismatch() {  # what rc err
  expect_eq "$2" 1
  expect_contains "$3" "s0"
  expect_contains "$3" "$A_URL"
  expect_contains "$3" "key"
  expect_contains "$3" "vesk server add s0 $A_URL"
  expect_not_contains "$3" "cannot parse"
}
set +e
err=$(as Alice send Bob after 2>&1 >/dev/null); check_mismatch send $? "$err"
err=$(as Bob 2>&1 >/dev/null); check_mismatch receive $? "$err"
as Bob longpoll >/dev/null 2>"$E2E_ROOT/longpoll.err" &
lp=$!
for _ in $(seq 1 200); do kill -0 "$lp" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$lp" 2>/dev/null; then
  pkill -P "$lp"
  fail "longpoll goes on against a server whose key changed"
fi
wait "$lp"; check_mismatch longpoll $? "$(cat "$E2E_ROOT/longpoll.err")"

# server add shows the new key and changes nothing until it is given back.
err=$(as Bob server add s0 "$A_URL" 2>&1 >/dev/null); rc=$?
set -e
expect_eq "$rc" 1
expect_contains "$err" "vesk server add s0 $A_URL $newkey"
if as Bob >/dev/null 2>&1; then fail "server add took the new key unasked"; fi
as Bob server add s0 "$A_URL" "$newkey"
as Alice server add s0 "$A_URL" "$newkey"
as Alice send Bob after >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > after"
echo PASS
