# Two users, each with a server both of them know, become contacts through
# .vkiv exchange files and then talk both ways through plain runs.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL" "$B_URL"
user_with_servers Bob "$A_URL" "$B_URL"

out=$(as Alice invitation create Bob "$A_URL")
expect_contains "$out" "Vesk invitation Alice-Bob.vkiv created (invitation id: "
expect_contains "$out" "Send this file to Bob and wait for their reply."
hand Alice Bob Alice-Bob.vkiv

out=$(as Bob invitation check Alice-Bob.vkiv)
expect_contains "$out" "Type       : invitation (STEP_1)"
expect_contains "$out" "From       : Alice"
expect_contains "$out" "Message    : I'm your friend !"

out=$(as Bob invitation answer Alice-Bob.vkiv "$B_URL")
expect_contains "$out" "Vesk reply Bob-Alice.vkiv created"
hand Bob Alice Bob-Alice.vkiv

out=$(as Alice invitation check Bob-Alice.vkiv)
expect_contains "$out" "From       : Bob"
expect_contains "$out" "To accept, run: vesk invitation accept Bob-Alice.vkiv"

# An invitation is not a reply: accept refuses it.
if as Alice invitation accept Alice-Bob.vkiv >/dev/null 2>&1; then
  fail "accept took an invitation file"
fi

out=$(as Alice invitation accept Bob-Alice.vkiv)
expect_contains "$out" "Vesk confirmation Alice-Bob-step3.vkiv created (invitation id: "
hand Alice Bob Alice-Bob-step3.vkiv

out=$(as Bob invitation check Alice-Bob-step3.vkiv)
expect_contains "$out" "From       : Alice"
expect_contains "$out" "To finalize, run: vesk invitation finalize Alice-Bob-step3.vkiv"

out=$(as Bob invitation finalize Alice-Bob-step3.vkiv)
expect_contains "$out" "Contact Alice is now fully activated (invitation id: "

# Each side lists the other with a key.
alice_list=$(as Alice contact list)
bob_list=$(as Bob contact list)
[[ "$alice_list" =~ 0\)\ Bob\ [A-Za-z0-9+/=]{40,} ]] || fail "Alice's contact list lacks Bob's key: $alice_list"
[[ "$bob_list" =~ 0\)\ Alice\ [A-Za-z0-9+/=]{40,} ]] || fail "Bob's contact list lacks Alice's key: $bob_list"

out=$(as Alice send Bob hi 2>&1)
expect_contains "$out" "Message received by server : "
out=$(as Bob)
expect_contains "$out" "Alice > hi"
expect_eq "$(inbox_count Bob)" 0

as Bob send Alice "hi Alice, Bob here" >/dev/null
out=$(as Alice)
expect_contains "$out" "Bob > hi Alice, Bob here"
expect_eq "$(inbox_count Alice)" 0

# Nothing is delivered twice.
out=$(as Bob)
expect_not_contains "$out" "Alice > hi"
out=$(as Alice)
expect_not_contains "$out" "Bob >"
echo PASS
