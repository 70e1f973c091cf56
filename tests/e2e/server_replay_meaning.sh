# The server knows a request by what it means once opened, not by how its
# OpenPGP packets happen to be framed:
#  - a poll captured on the way (vesk's, and one of a client that sends no
#    delivery receipts) and posted again from other addresses with its
#    packet headers re-encoded (new-format lengths, old-format lengths, a
#    marker packet in front) is refused as a replay, and the owner then
#    collects what came meanwhile; so is a post whose sender's key text is
#    re-framed, and its message is filed once;
#  - an invitee's answer posted again as it was (byte for byte, or sealed
#    anew) gets the first answer again, same expiry; a different answer for
#    the same invitation is still refused.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/outsider.sh"

REFRAME="$(dirname "$0")/support/reframe.py"
pair_behind_recorder
for who in owner inviter invitee; do outsider "$who" keygen >/dev/null || fail "gpg could not make a key"; done

as Alice send Bob "first" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > first"
cp "$E2E_ROOT/captured/$(ls "$E2E_ROOT/captured" | tail -n1)" "$E2E_ROOT/vesk-poll.bin"
outsider owner post "$S_URL" --text "before" >/dev/null
expect_field "$(outsider owner poll "$S_URL" --save "$E2E_ROOT/outsider-poll.bin")" chat.0.payload "before"

as Alice send Bob "second" >/dev/null 2>&1
outsider owner post "$S_URL" --text "meanwhile" >/dev/null
n=2
for poll in vesk-poll outsider-poll; do
  for style in new old marker; do
    python3 "$REFRAME" envelope "$style" "$E2E_ROOT/$poll.bin" "$E2E_ROOT/$poll.$style" ||
      fail "the $poll could not be framed $style"
    cmp -s "$E2E_ROOT/$poll.bin" "$E2E_ROOT/$poll.$style" && fail "framing $style left the $poll as it was"
    status=$(curl -s -o "$E2E_ROOT/replay.body" -w '%{http_code}' --interface "127.0.0.$n" \
      --data-binary "@$E2E_ROOT/$poll.$style" -H 'Content-Type: application/octet-stream' "$S_URL/msg")
    [ "$status" = 409 ] ||
      fail "the $poll framed $style, from 127.0.0.$n, was answered $status: $(head -c 200 "$E2E_ROOT/replay.body" | tr -cd "[:print:]")"
    expect_contains "$(cat "$E2E_ROOT/replay.body")" "replayed request"
    n=$((n + 1))
  done
done
expect_once "Alice > second" "$(as Bob)"
out=$(outsider owner poll "$S_URL")
expect_field "$out" chat.count 1 "the owner's poll after the replays"
expect_field "$out" chat.0.payload "meanwhile" "the owner's poll after the replays"

# A captured post whose sender's key text is re-framed is the post it was:
# the message is filed once.
outsider owner post "$S_URL" --text "once" --save "$E2E_ROOT/post.bin" >/dev/null
for style in new old; do
  python3 "$REFRAME" sender "$style" "$E2E_ROOT/post.bin" "$E2E_ROOT/post.$style" ||
    fail "the post's sender could not be framed $style"
  status=$(curl -s -o "$E2E_ROOT/replay.body" -w '%{http_code}' --interface "127.0.0.$n" \
    --data-binary "@$E2E_ROOT/post.$style" -H 'Content-Type: application/octet-stream' "$S_URL/msg")
  [ "$status" = 409 ] ||
    fail "the post with its sender framed $style was answered $status: $(head -c 200 "$E2E_ROOT/replay.body" | tr -cd "[:print:]")"
  n=$((n + 1))
done
out=$(outsider owner poll "$S_URL")
expect_field "$out" chat.count 1 "the owner's poll after the re-framed posts"
expect_field "$out" chat.0.payload "once" "the owner's poll after the re-framed posts"

# The invitee's answer, repeated: the first answer each time.
inv=$(field init.uuid "$(outsider inviter invite "$S_URL")")
[ -n "$inv" ] || fail "no invitation posted"
out=$(outsider invitee answer "$S_URL" "$inv" --text "yes please" --save "$E2E_ROOT/answer.bin")
expect_field "$out" status 200 "the answer"
expiry=$(field invitation.expiry "$out")
[ -n "$expiry" ] || fail "the answer names no expiry: $out"
sleep 1.1  # the server's clock moves on: a repeat must not make a new expiry
repeated() {  # WHAT OUTSIDER-ARGS...: the repeat is answered as the first answer was
  local what="the answer repeated $1" out
  shift
  out=$(outsider invitee "$@")
  expect_field "$out" status 200 "$what"
  expect_field "$out" invitation.step 3 "$what"
  expect_field "$out" invitation.uuid "$inv" "$what"
  expect_field "$out" invitation.expiry "$expiry" "$what"
}
repeated "byte for byte" raw-repeat "$S_URL" "$E2E_ROOT/answer.bin"
repeated "sealed anew" answer "$S_URL" "$inv" --text "yes please"
out=$(outsider invitee answer "$S_URL" "$inv" --text "no thanks")
expect_field "$out" status 409 "a different answer"
expect_contains "$(field body "$out")" "already answered"
echo PASS
