# An invitation file meant for Bob reaches Carol too, who answers it first.
# Alice is told who answered before Carol's reply becomes her contact "Bob"
# (asked at a terminal, told without one); Bob's own reply is then refused,
# and Bob cannot finalize the confirmation Alice made for Carol's reply: it
# names the reply it answers (one without that name, as other clients write
# it, finalizes as before). A confirmation finalized twice says so.
. "$(dirname "$0")/support/lib.sh"

start_server S
for who in Alice Bob Carol; do user_with_servers "$who" "$S_URL"; done

as Alice invitation create Bob s0 >/dev/null
hand Alice Bob Alice-Bob.vkiv
hand Alice Carol Alice-Bob.vkiv
as Carol invitation answer Alice-Bob.vkiv s0 >/dev/null
as Bob invitation answer Alice-Bob.vkiv s0 >/dev/null
hand Carol Alice Carol-Alice.vkiv
hand Bob Alice Bob-Alice.vkiv
warning='Carol answered your invitation for Bob; compare safety numbers with `vesk contact verify Bob`'

# At a terminal Alice is asked: "no" changes nothing, "y" goes on.
at_tty Alice n invitation accept Carol-Alice.vkiv
[ "$rc" = 1 ] || fail "a declined accept ended with $rc: $out"
expect_contains "$out" "$warning"
expect_contains "$out" "not confirmed, nothing changed"
expect_contains "$(as Alice contact list)" "Bob (invitation not finalized)"
at_tty Alice y invitation accept Carol-Alice.vkiv
[ "$rc" = 0 ] || fail "an accepted answer from Carol ended with $rc: $out"
expect_contains "$out" "$warning"
# Without a terminal it is told, not asked; accepting the same reply again is quiet.
run Alice invitation accept Carol-Alice.vkiv
[ "$rc" = 0 ] || fail "accepting the same reply again ended with $rc: $out"
expect_not_contains "$out" "answered your invitation"

run Alice invitation accept Bob-Alice.vkiv
[ "$rc" = 1 ] || fail "a second reply to the same invitation was accepted: $out"

# The confirmation Alice made reaches Bob: it answers Carol's reply, not his.
hand Alice Bob Alice-Carol-step3.vkiv
run Bob invitation finalize Alice-Carol-step3.vkiv
[ "$rc" = 1 ] || fail "Bob finalized a confirmation made for Carol's reply: $out"
expect_contains "$out" "answers another reply to invitation"
expect_contains "$(as Bob contact list)" "Alice (invitation not finalized)"

# A confirmation without the digest, as other clients write it, finalizes as before.
if command -v protoc >/dev/null && /usr/bin/python3 -c 'import google.protobuf' 2>/dev/null; then
  mkdir -p "$E2E_ROOT/pb"
  protoc -I "$VESK_SOURCE_DIR/proto" --python_out="$E2E_ROOT/pb" "$VESK_SOURCE_DIR/proto/messages.proto"
  PYTHONPATH="$E2E_ROOT/pb" /usr/bin/python3 - "$(home_of Bob)/Alice-Carol-step3.vkiv" "$(home_of Bob)/plain.vkiv" <<'PY'
import gzip, sys, messages_pb2
card = messages_pb2.ContactCard()
card.ParseFromString(gzip.decompress(open(sys.argv[1], "rb").read()))
assert card.reply_digest, "the confirmation carries no digest"
card.ClearField("reply_digest")
# Clients that do not write the digest do not sign their cards either.
card.ClearField("card_signature")
open(sys.argv[2], "wb").write(gzip.compress(card.SerializeToString(), 9))
PY
  run Bob invitation finalize plain.vkiv
  [ "$rc" = 0 ] || fail "a confirmation without the digest was refused: $out"
  expect_contains "$out" "Contact Alice is now fully activated"
fi

hand Alice Carol Alice-Carol-step3.vkiv
run Carol invitation finalize Alice-Carol-step3.vkiv
expect_contains "$out" "Contact Alice is now fully activated"
run Carol invitation finalize Alice-Carol-step3.vkiv
[ "$rc" = 0 ] || fail "a second finalize ended with $rc: $out"
expect_contains "$out" "Contact Alice is already active"
echo PASS
