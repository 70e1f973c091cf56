# An intruder with an identity of their own on the same server tries to take
# over a server invitation: by fetching the link a second time after the real
# invitee, and by guessing short codes. The link is handed out once, the
# first answer stays, guessing meets the per-address limit, and the real
# invitee completes the handshake.
. "$(dirname "$0")/support/lib.sh"

start_server S --invitation-fetches-per-minute 3
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
user_with_servers Mallory "$S_URL"

link=$(as Alice server-invitation create Bob "$S_URL" | grep '^vesk://')
expect_contains "$(as Bob server-invitation get "$link" -y)" "Invitation accepted"

# A second fetch of the same link gets nothing to answer.
set +e
out=$(as Mallory server-invitation get "$link" -y 2>&1)
rc=$?
set -e
[ "$rc" != 0 ] || fail "a second fetch of the link was served: $out"
expect_not_contains "$out" "Invitation accepted"
expect_not_contains "$(as Mallory contact list)" "Alice"

# The real invitee completes: steps 3 and 4 by polling alone.
as Alice >/dev/null
as Bob >/dev/null
as Alice >/dev/null
[[ "$(as Alice contact list)" =~ 0\)\ Bob\ [A-Za-z0-9+/=]{40,} ]] || fail "Alice's contact is not Bob's"
[[ "$(as Bob contact list)" =~ 0\)\ Alice\ [A-Za-z0-9+/=]{40,} ]] || fail "Bob did not complete"
as Alice send Bob "for Bob only" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > for Bob only"
expect_not_contains "$(as Mallory 2>&1 || true)" "for Bob only"

# Guessing: three fetches a minute from one address, so after three wrong
# codes even the right one is refused (the fourth fetch never reaches the
# invitation, which stays for its invitee). A restart forgets the counts.
restart_server S
link2=$(as Alice server-invitation create Carol "$S_URL" | grep '^vesk://')
code=${link2##*\?}
for guess in 0000 0001 0002; do
  [ "$guess" != "$code" ] || continue
  as Mallory server-invitation get "${link2%\?*}?$guess" -y >/dev/null 2>&1 && fail "guess $guess was served"
done
set +e
out=$(as Mallory server-invitation get "$link2" -y 2>&1)
rc=$?
set -e
[ "$rc" != 0 ] || fail "the fourth fetch within a minute was served: $out"
expect_not_contains "$out" "Invitation from: Alice"
grep -q "too many invitation fetches" "$S_DIR/stderr" || fail "the server did not log the refusal: $(cat "$S_DIR/stderr")"
# The limit is per minute: once a new window starts (here: a restart, which
# forgets the counts) Carol still gets her invitation.
restart_server S
user_with_servers Carol "$S_URL"
expect_contains "$(as Carol server-invitation get "$link2" -y)" "Invitation accepted"
echo PASS
