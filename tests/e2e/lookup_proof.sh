# Only the owner of a lookup key collects under it. Lookup keys are public
# (the step-3 file carries the initiator's), so an outsider who read one from
# that file and polls for it, sealed with a key of its own, must get nothing:
# `invitation accept` proved the key to the server before the file left its
# owner. The owner then receives every message. A key whose owner never
# signed is served to a client that does not sign, as before; a client that
# signs from the written-down statement alone binds its key too. The binding
# survives a restart.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/outsider.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
for who in thief signer; do outsider "$who" keygen >/dev/null || fail "gpg could not make a key"; done

key=$(field card.lookup_public_key "$(outsider thief card "$(home_of Bob)/Alice-Bob-step3.vkiv")")
[ -n "$key" ] || fail "no lookup key in the step-3 file"

as Bob send Alice "one" >/dev/null 2>&1 || fail "Bob could not send one"
as Bob send Alice "two" >/dev/null 2>&1 || fail "Bob could not send two"

# proof|what: unsigned, or signed by the thief's own key.
for row in "|an unsigned poll" "--sign|a poll signed by another key"; do
  IFS='|' read -r how what <<<"$row"
  # shellcheck disable=SC2086 # $how is one flag or none
  out=$(outsider thief poll "$S_URL" --to "$key" $how)
  expect_field "$out" status 403 "$what of Alice's key"
  expect_field "$out" chat.count "" "$what of Alice's key"
  expect_contains "$(field body "$out")" "bound to its owner"
done
expect_contains "$(cat "$S_DIR/stderr")" "keys left out"

restart_server S
out=$(outsider thief poll "$S_URL" --to "$key")
expect_field "$out" status 403 "an unsigned poll of Alice's key after a restart"

out=$(as Alice)
expect_once "Bob > one" "$out"
expect_once "Bob > two" "$out"

# A client that does not sign is served for a key it never proved.
outsider thief post "$S_URL" --text "for a client that does not sign" >/dev/null
out=$(outsider thief poll "$S_URL")
expect_field "$out" status 200 "an unsigned poll of a never-signed key"
expect_field "$out" chat.0.payload "for a client that does not sign"

# A client that signs from the written-down statement binds its own key.
out=$(outsider signer poll "$S_URL" --sign)
expect_field "$out" status 200 "a first signed poll"
outsider signer post "$S_URL" --text "kept for the signer" >/dev/null
out=$(outsider signer poll "$S_URL")
expect_field "$out" status 403 "an unsigned poll of a key its owner proved"
out=$(outsider signer poll "$S_URL" --sign)
expect_field "$out" status 200 "a signed poll"
expect_field "$out" chat.0.payload "kept for the signer"
echo PASS
