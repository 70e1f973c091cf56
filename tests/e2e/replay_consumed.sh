# A message this identity has consumed once is neither printed nor stored
# again, however it comes back: a captured POST /msg replayed with curl once
# the server no longer remembers it, or an inbox file copied aside and put
# back. Each case runs in fresh processes, so what is remembered survives
# restarts.
. "$(dirname "$0")/support/lib.sh"

# The server remembers the digests of accepted posts across restarts; wiping
# that record while it is stopped makes it forget them, as a server without
# replay checks would.
start_server S
forgetful_restart() {
  stop_server S
  sqlite3 "$S_DIR/messages.db" "DELETE FROM seen_requests" || fail "could not wipe the server's record of requests"
  resume_server S
}
start_recorder "$S_URL" "$E2E_ROOT/captured"

user_with_servers Alice "$S_URL"
user_with_servers Bob "$P_URL"
file_handshake Alice Bob "$S_URL" "$P_URL"

stored_once() {  # TEXT
  expect_once "$1" "$(stored_texts Bob "$1")" "stored rows"
}

# A replayed post, first alone in an answer, then beside a new message.
as Alice send Bob "replayed post" >/dev/null 2>&1 || fail "Alice could not send"
post=$(ls "$E2E_ROOT/captured" | tail -n1)
expect_once "Alice > replayed post" "$(as Bob)"
forgetful_restart
for round in 1 2; do
  status=$(curl -s -o /dev/null -w '%{http_code}' --data-binary "@$E2E_ROOT/captured/$post" \
    -H 'Content-Type: application/octet-stream' "$S_URL/msg")
  [ "$status" = 200 ] || fail "the server refused the replay ($status): the case shows nothing"
  [ "$round" = 1 ] || as Alice send Bob "after the replay" >/dev/null 2>&1 || fail "Alice could not send"
  out=$(as Bob 2>&1) || fail "the run after replay $round failed: $out"
  expect_not_contains "$out" "replayed post"
  [ "$round" = 2 ] || forgetful_restart
done
expect_once "Alice > after the replay" "$out"
stored_once "replayed post"
stored_once "after the replay"

# The same inbox file twice: copied aside before it is consumed, put back after.
as Alice send Bob "inbox twice" >/dev/null 2>&1 || fail "Alice could not send"
expect_contains "$(as Bob longpoll -e)" "Received 1 message(s)"
inbox="$(identity_dir Bob)/inbox"
file=$(ls "$inbox")
cp "$inbox/$file" "$E2E_ROOT/inbox.copy"
expect_once "Alice > inbox twice" "$(as Bob)"
cp "$E2E_ROOT/inbox.copy" "$inbox/$file"
out=$(as Bob 2>&1) || fail "the run on the copied file failed: $out"
expect_not_contains "$out" "inbox twice"
expect_eq "$(inbox_count Bob)" 0
stored_once "inbox twice"

# The conversation goes on both ways.
as Bob send Alice "still talking" >/dev/null 2>&1 || fail "Bob could not answer"
expect_contains "$(as Alice)" "Bob > still talking"
as Alice send Bob "and again" >/dev/null 2>&1 || fail "Alice could not send"
expect_once "Alice > and again" "$(as Bob)"
echo PASS
