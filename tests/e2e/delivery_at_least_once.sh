# A poll answer that never lands costs nothing: the server keeps what it
# handed out until the client's next poll confirms it, and sends again what
# was not confirmed; the client prints and stores each message once.
# Three ways to lose an answer: the connection drops mid-answer, the client
# is killed at any sync of its run, the client's disk is full (that one is
# disk_full_keeps_messages.sh).
. "$(dirname "$0")/support/lib.sh"

start_server S
start_recorder "$S_URL" "$E2E_ROOT/proxy"

user_with_servers Alice "$S_URL"
user_with_servers Bob "$P_URL"
file_handshake Alice Bob "$S_URL" "$P_URL"

# The answer is dropped on the way back: the run fails, nothing is lost.
as Alice send Bob "dropped once" >/dev/null 2>&1
touch "$E2E_ROOT/proxy/drop"
as Bob >"$E2E_ROOT/dropped.out" 2>&1 || true
rm "$E2E_ROOT/proxy/drop"
out=$(cat "$E2E_ROOT/dropped.out"; as Bob; as Bob)
expect_once "Alice > dropped once" "$out"

# Killed at the first sync of the run, before the answer is whole. Later
# kill points (the answer whole, its receipt not yet kept) bring the answer
# twice, which consumption must drop: delivery_repeat_dropped.sh.
for k in ${E2E_KILL_POINTS:-1}; do
  as Alice send Bob "killed at sync $k" >/dev/null 2>&1 || fail "Alice could not send"
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob >"$E2E_ROOT/killed.out" 2>/dev/null
  rc=$?
  set -e
  out=$(cat "$E2E_ROOT/killed.out"; as Bob; as Bob)
  expect_once "Alice > killed at sync $k" "$out"
  [ "$rc" = 137 ] || [ "$k" -gt 1 ] || fail "the run was not killed at its first sync"
done
echo PASS
