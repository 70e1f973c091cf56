# The following receiver (longpoll --follow) prints each message once as it
# arrives, goes on after its server was away, and ends on SIGINT or SIGTERM
# with status 0 and nothing left unconsumed.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/follow.sh"

alice_and_bob

follow_bob
for i in $(seq 1 10); do as Alice send Bob "message $i" >/dev/null 2>&1; done
wait_lines 10
# The server goes away and comes back: the follower polls again by itself.
restart_server S
for i in $(seq 11 20); do as Alice send Bob "message $i" >/dev/null 2>&1; done
wait_lines 20
stop_follow INT
for i in $(seq 1 20); do
  expect_once "Alice > message $i" "$(cat "$E2E_ROOT/follow.out")"
done
expect_eq "$(grep -c '^Alice > ' "$E2E_ROOT/follow.out")" 20
expect_eq "$(inbox_count Bob)" 0
expect_not_contains "$(as Bob)" "Alice > "

# SIGTERM while a message is on its way: it is printed by the follower or
# waits on the server for the next run, never both, never lost.
follow_bob
wait_started
as Alice send Bob "last one" >/dev/null 2>&1
stop_follow TERM
after=$(as Bob)
expect_eq "$(cat "$E2E_ROOT/follow.out" <(echo "$after") | grep -cx 'Alice > last one')" 1
expect_eq "$(inbox_count Bob)" 0

# A stop the moment it is set up, while it still opens the identity and
# starts its polls: no thread may take the signal and end the process.
for sig in INT TERM INT TERM; do
  follow_bob
  wait_started
  stop_follow "$sig"
done

# Followers stopped while their polls are held: the server hands nothing to a
# poll whose client hung up, so the next follower prints each text at once,
# not minutes later when a dead poll's hold runs out.
for _ in 1 2 3; do
  follow_bob
  wait_started
  sleep 1  # its poll reaches the server and is held
  stop_follow TERM
done
follow_bob
wait_started
sleep 1
for i in 1 2 3; do as Alice send Bob "after restart $i" >/dev/null 2>&1; done
wait_lines 3
stop_follow TERM
echo PASS
