# Whoever carries an exchange file can rewrite it: here the carrier puts a
# server of its own in place of the sender's, keys untouched, so safety
# numbers would still match. A card is signed whole by the key it
# introduces: accept refuses a reply changed so, finalize a confirmation,
# and nothing changes; the file as sent still goes through. A card without
# a signature (as clients that do not sign write it) goes through with a
# warning on standard error.
. "$(dirname "$0")/support/lib.sh"
CARD="/usr/bin/python3 $(dirname "$0")/support/card.py"

start_server S
start_server T  # the carrier's
for who in Alice Bob Carol; do user_with_servers "$who" "$S_URL"; done
changed='was changed after its owner signed it'

as Alice invitation create Bob s0 >/dev/null
hand Alice Bob Alice-Bob.vkiv
as Bob invitation answer Alice-Bob.vkiv s0 >/dev/null
bob=$(home_of Bob) alice=$(home_of Alice)

# The reply, then the confirmation, each with the carrier's server.
$CARD servers "$bob/Bob-Alice.vkiv" "$alice/swapped.vkiv" "$T_URL"
run Alice invitation accept swapped.vkiv
[ "$rc" = 1 ] || fail "accept took a reply whose server was swapped ($rc): $out"
expect_contains "$out" "$changed"
expect_contains "$(as Alice contact list)" "Bob (invitation not finalized)"
[ ! -e "$alice/Alice-Bob-step3.vkiv" ] || fail "a confirmation was written for a swapped reply"

hand Bob Alice Bob-Alice.vkiv
as Alice invitation accept Bob-Alice.vkiv >/dev/null
$CARD servers "$alice/Alice-Bob-step3.vkiv" "$bob/swapped.vkiv" "$T_URL"
run Bob invitation finalize swapped.vkiv
[ "$rc" = 1 ] || fail "finalize took a confirmation whose server was swapped ($rc): $out"
expect_contains "$out" "$changed"
expect_contains "$(as Bob contact list)" "Alice (invitation not finalized)"

hand Alice Bob Alice-Bob-step3.vkiv
expect_contains "$(as Bob invitation finalize Alice-Bob-step3.vkiv)" "Contact Alice is now fully activated"
as Alice send Bob "over S" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > over S"

# Unsigned cards: told on standard error, the exchange goes on.
as Alice invitation create Carol s0 >/dev/null
hand Alice Carol Alice-Carol.vkiv
as Carol invitation answer Alice-Carol.vkiv s0 >/dev/null
carol=$(home_of Carol)
$CARD drop "$carol/Carol-Alice.vkiv" "$alice/Carol-Alice.vkiv" 1001
err=$(as Alice invitation accept Carol-Alice.vkiv 2>&1 >"$alice/stdout")
expect_contains "$err" "Carol's reply is not signed"
expect_not_contains "$(cat "$alice/stdout")" "signed"
$CARD drop "$alice/Alice-Carol-step3.vkiv" "$carol/Alice-Carol-step3.vkiv" 1001
err=$(as Carol invitation finalize Alice-Carol-step3.vkiv 2>&1 >"$carol/stdout")
expect_contains "$err" "Alice's confirmation is not signed"
expect_contains "$(cat "$carol/stdout")" "Contact Alice is now fully activated"
echo PASS
