# The follower's poll threads and its own reading of the inbox meet at the
# moment a poll moves its answer in: one server's answer is written and
# about to be moved in (the fault shim holds it there) while the other
# server's answer makes the follower list the inbox. Neither side takes the
# other's work for a failure: no poll is reported failed, and every text is
# printed once.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/follow.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL" "$A_URL,$B_URL"
pause="$E2E_ROOT/pause"
mkdir -p "$pause"

follow_bob_faulty VESK_FAULT_PAUSE_INBOX="$pause"
wait_started

say() { as Alice send Bob "$1" -p "$2" >/dev/null 2>&1 || fail "Alice could not send $1"; }
# printed TEXT: until the follower has printed TEXT.
printed() {
  for _ in $(seq 1 300); do
    [ "$(grep -cx "Alice > $1" "$E2E_ROOT/follow.out" || true)" -ge 1 ] && return 0
    kill -0 "$VESK_PID" 2>/dev/null || fail "the follower ended: $(cat "$E2E_ROOT/follow.err")"
    sleep 0.1
  done
  fail "the follower did not print $1: $(cat "$E2E_ROOT/follow.out" "$E2E_ROOT/follow.err")"
}

# Server a's answer is written and waits to be moved in.
say one a
for _ in $(seq 1 300); do [ -e "$pause/paused" ] && break; sleep 0.1; done
[ -e "$pause/paused" ] || fail "the poll of server a never moved an answer in: $(cat "$E2E_ROOT/follow.err")"
# Server b's answer lands meanwhile, and the follower reads the inbox.
say two b
printed two
touch "$pause/go"
# The poll of server a goes on, and polls again for the next.
say three a
printed one
printed three

stop_follow TERM
out=$(cat "$E2E_ROOT/follow.out")
err=$(cat "$E2E_ROOT/follow.err")
for text in one two three; do expect_once "Alice > $text" "$out" "$err"; done
expect_not_contains "$err" "failed"
expect_not_contains "$err" "answers again"
echo PASS
