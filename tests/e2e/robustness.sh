# Messages survive a server restart; an inbox file that cannot be decoded
# stops the plain run and stays for the next one.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

as Alice send Bob "before restart" >/dev/null 2>&1
restart_server S
as Alice send Bob "after restart" >/dev/null 2>&1
out=$(as Bob)
expect_contains "$out" "Alice > before restart"
expect_contains "$out" "Alice > after restart"

# A damaged file first in name order does not block the good one behind it:
# it is set aside (kept, not removed) and the run says so and fails.
as Alice send Bob "behind the damaged file" >/dev/null 2>&1
inbox=$(ls -d "$(home_of Bob)"/.vesk/*/inbox)
printf 'not a server answer' >"$inbox/0000000000000000001"
set +e; out=$(as Bob 2>&1); rc=$?; set -e
expect_eq "$rc" 1
expect_contains "$out" "Alice > behind the damaged file"
[ -f "$inbox-failed/0000000000000000001" ] || fail "the damaged inbox file was not kept aside"
expect_eq "$(inbox_count Bob)" 0
out=$(as Bob 2>&1) || fail "the run after the damaged file failed: $out"
expect_not_contains "$out" "Alice > behind the damaged file"

# A send of the same identity while its long poll is held by the server: the
# send starts once the poll's connection is up and ends before anything for
# Alice exists, so the poll is still waiting when it ends.
{ as Alice longpoll -e >"$E2E_ROOT/longpoll.out" 2>&1 || exit $?; } &
lp=$!
held=""
for _ in $(seq 1 200); do
  held=$(ss -tnpH state established "( dport = :${S_URL##*:} )" | grep '"vesk"' || true)
  [ -n "$held" ] && break
  kill -0 "$lp" 2>/dev/null || fail "longpoll ended before it reached the server: $(cat "$E2E_ROOT/longpoll.out")"
  sleep 0.05
done
[ -n "$held" ] || fail "longpoll never connected to the server"
as Alice send Bob "while polling" >/dev/null 2>&1 || fail "send failed beside a long poll"
kill -0 "$lp" 2>/dev/null || fail "longpoll ended with nothing for it: $(cat "$E2E_ROOT/longpoll.out")"
as Bob send Alice "to the long poll" >/dev/null 2>&1
wait "$lp" || fail "longpoll failed: $(cat "$E2E_ROOT/longpoll.out")"
expect_contains "$(cat "$E2E_ROOT/longpoll.out")" "Received 1 message(s)"
expect_contains "$(as Alice)" "Bob > to the long poll"
expect_contains "$(as Bob)" "Alice > while polling"
echo PASS
