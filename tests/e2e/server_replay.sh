# Requests captured on the way to the server (a recording proxy) and posted
# again with curl: a replayed poll must not drain the owner's queue, a
# replayed post must not deliver a message twice, before or after the server
# restarts. The owner receives every message once.
. "$(dirname "$0")/support/lib.sh"

pair_behind_recorder

last_capture() { ls "$E2E_ROOT/captured" | tail -n1; }
replay() {  # FILE: posts the captured body straight to the server; prints the HTTP status
  curl -s -o "$E2E_ROOT/replay.body" -w '%{http_code}' --data-binary "@$E2E_ROOT/captured/$1" \
    -H 'Content-Type: application/octet-stream' "$S_URL/msg"
}

as Alice send Bob "first" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > first"
poll=$(last_capture)

# A replayed poll: refused, and what waits for Bob stays for Bob.
as Alice send Bob "second" >/dev/null 2>&1
post=$(last_capture)
status=$(replay "$poll")
[ "$status" = 409 ] || fail "a replayed poll was answered with $status: $(cat "$E2E_ROOT/replay.body")"
expect_contains "$(cat "$E2E_ROOT/replay.body")" "replayed request"

# A replayed post: refused, so the message is filed once.
status=$(replay "$post")
[ "$status" = 409 ] || fail "a replayed post was answered with $status: $(cat "$E2E_ROOT/replay.body")"
out=$(as Bob)
[ "$(grep -cx "Alice > second" <<<"$out")" = 1 ] || fail "the second message did not arrive once: [$out]"
expect_not_contains "$(as Bob)" "Alice > second"

# A restart forgets none of it.
as Alice send Bob "third" >/dev/null 2>&1
restart_server S
for f in "$poll" "$post"; do
  status=$(replay "$f")
  [ "$status" = 409 ] || fail "after a restart, a replayed request was answered with $status: $(cat "$E2E_ROOT/replay.body")"
done
out=$(as Bob)
expect_once "Alice > third" "$out"
expect_not_contains "$out" "Alice > second"
echo PASS
