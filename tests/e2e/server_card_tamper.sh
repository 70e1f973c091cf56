# A reply that reaches the initiator through the server: one whose card was
# changed after its owner signed it is refused when the poll brings it (one
# warning line, the contact stays pending); one without a signature, as a
# client that does not sign sends it, completes the contact with a warning.
# The answers come from support/outsider.py, which seals a card it is given
# as any client would.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/outsider.sh"
CARD="/usr/bin/python3 $(dirname "$0")/support/card.py"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
outsider m keygen >/dev/null
# A signed card of Bob's, from a file handshake.
as Alice invitation create Bob s0 >/dev/null
hand Alice Bob Alice-Bob.vkiv
as Bob invitation answer Alice-Bob.vkiv s0 >/dev/null

# answer_with NAME [CARD_COMMAND ARGS...]: Alice invites NAME through the
# server; the outsider answers with Bob's card, its invitation id set to that
# invitation's and then rewritten by card.py CARD_COMMAND; Alice then polls.
answer_with() {
  local name=$1 link code fetched inv
  shift
  link=$(as Alice server-invitation create "$name" "$S_URL" 2>/dev/null | grep '^vesk://')
  code=${link##*\?}
  fetched=$(outsider m fetch "$S_URL" "$code")
  inv=$(field init.uuid "$fetched")
  $CARD set "$(home_of Bob)/Bob-Alice.vkiv" "$E2E_ROOT/card.vkiv" 8 "$inv"
  [ $# -eq 0 ] || $CARD "$1" "$E2E_ROOT/card.vkiv" "$E2E_ROOT/card.vkiv" "${@:2}"
  expect_field "$(outsider m answer-card "$S_URL" "$inv" "$(field init.public_key "$fetched")" "$E2E_ROOT/card.vkiv")" \
    status 200 "the outsider's answer"
  err=$(as Alice 2>&1 >"$E2E_ROOT/stdout")
}

# The invitation id is changed after signing, which any change would do.
answer_with Dave
expect_contains "$err" "invitation not completed: the reply to your invitation for Dave"
expect_contains "$err" "was changed after its owner signed it"
expect_contains "$(as Alice contact list)" "Dave (invitation not finalized)"

answer_with Erin drop 1001
expect_contains "$err" "Erin's reply is not signed"
expect_not_contains "$(as Alice contact list)" "Erin (invitation not finalized)"
expect_contains "$err" "Erin is now a contact"
expect_not_contains "$(cat "$E2E_ROOT/stdout")" "Erin"
echo PASS
