# A server invitation link: Bob declines it once, answers it later with -y,
# then plain runs on both sides complete steps 3 and 4 by polling alone.
# --format takes any value and changes nothing.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"

link=$(as Alice server-invitation create Bob "$S_URL" --format x | grep '^vesk://')
[[ "$link" =~ ^vesk://http//127\.0\.0\.1:[0-9]+\?[A-Za-z0-9]{4}$ ]] || fail "bad link [$link]"
expect_contains "$(as Alice contact list)" "0) Bob (invitation not finalized)"

# Declined at the prompt: nothing is posted, and the link can be taken later.
out=$(printf 'n\n\n\n\n' | as Bob server-invitation get "$link")
expect_contains "$out" "Invitation from: Alice"
expect_not_contains "$out" "Invitation accepted"

out=$(as Bob server-invitation get "$link" -y --format "")
expect_contains "$out" "Invitation from: Alice"
expect_contains "$out" "who says: I'm your friend !"
expect_contains "$out" "=> Automatically accepting !"
expect_contains "$out" "Invitation accepted, expiry for Alice to finalize is  "
expect_contains "$(as Bob contact list)" "0) Alice (invitation not finalized)"

# Each side's run that completes the contact says so, once.
out=$(as Alice)       # step 3: Alice completes and posts her card
expect_once "Bob is now a contact: send with vesk send Bob <message>" "$out"
out=$(as Alice contact list)
[[ "$out" =~ 0\)\ Bob\ [A-Za-z0-9+/=]{40,} ]] || fail "Alice did not complete step 3: $out"
out=$(as Bob --json)  # step 4: Bob completes and confirms
expect_contains "$out" '{"type":"contact","contact":"Alice","text":null,"files":[]}'
out=$(as Bob contact list)
[[ "$out" =~ 0\)\ Alice\ [A-Za-z0-9+/=]{40,} ]] || fail "Bob did not complete step 4: $out"
out=$(as Alice)       # the confirmation
expect_not_contains "$out" "is now a contact"
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(inbox_count Bob)" 0

# Answered: the link is used up, and says so in words.
set +e; err=$(as Bob server-invitation get "$link" -y 2>&1 >/dev/null); rc=$?; set -e
expect_eq "$rc" 1
expect_contains "$err" "no invitation under this link"
expect_not_contains "$err" "proto:"

as Alice send Bob "hi by link" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > hi by link"
as Bob send Alice "hi back" >/dev/null 2>&1
expect_contains "$(as Alice)" "Bob > hi back"
echo PASS
