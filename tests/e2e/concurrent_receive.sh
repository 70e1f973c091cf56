# Two plain runs started at once on one inbox (a user who runs the command in
# two terminals, or a timer that fires during a manual run). Between them
# every message is printed exactly once and stored exactly once, both runs
# end well, and the inbox is empty afterwards.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

total=0
for f in 1 2 3; do
  for i in 1 2; do
    total=$((total + 1))
    as Alice send Bob "$(printf 'both-%02d' "$total")" >/dev/null 2>&1 || fail "Alice could not send $total"
  done
  expect_contains "$(as Bob longpoll -e)" "Received 2 message(s)"
done
expect_eq "$(inbox_count Bob)" 3

set +e
as Bob >"$E2E_ROOT/one.out" 2>"$E2E_ROOT/one.err" &
one=$!
as Bob >"$E2E_ROOT/two.out" 2>"$E2E_ROOT/two.err" &
two=$!
wait "$one"; rc1=$?
wait "$two"; rc2=$?
set -e
[ "$rc1" = 0 ] || fail "first run failed ($rc1): $(cat "$E2E_ROOT/one.err")"
[ "$rc2" = 0 ] || fail "second run failed ($rc2): $(cat "$E2E_ROOT/two.err")"
expect_eq "$(inbox_count Bob)" 0

printed=$(cat "$E2E_ROOT/one.out" "$E2E_ROOT/two.out")
for i in $(seq "$total"); do
  text=$(printf 'both-%02d' "$i")
  expect_once "Alice > $text" "$printed"
done
rows=$(stored_row_count Bob)
[ "$rows" = "$total" ] || fail "$rows rows stored for $total messages"

# The session still turns after the two runs.
as Bob send Alice "still here" >/dev/null 2>&1 || fail "Bob could not answer"
expect_contains "$(as Alice)" "Bob > still here"
echo PASS
