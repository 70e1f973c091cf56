# `contact delete`: refused without a confirmation when no terminal can give
# one; with -y the record and pending invitations of that name go, the
# message history stays unless --purge; the name can then be used again.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"
as Alice send Bob "kept in history" >/dev/null 2>&1
printf 'x' >"$(home_of Alice)/note.txt"
as Alice sendFile Bob note.txt >/dev/null 2>&1  # sendFile keeps the sender's copy
[ "$(stored_row_count Alice)" -ge 1 ] || fail "Alice stored nothing"
expect_contains "$(as Bob)" "Alice > kept in history"
rows=$(stored_row_count Bob)
[ "$rows" -ge 1 ] || fail "Bob stored nothing"

run Bob contact delete Alice
expect_eq "$rc" 1
expect_contains "$out" "confirm with -y"
expect_contains "$(as Bob contact list)" ") Alice "

# A pending invitation under the same name goes with the contact.
as Bob invitation create Alice "$A_URL" >/dev/null 2>&1 && fail "Bob could invite a second Alice"
as Bob invitation create Carol "$A_URL" >/dev/null
run Bob contact delete Alice -y
expect_eq "$rc" 0
expect_contains "$out" "Contact Alice deleted"
list=$(as Bob contact list)
expect_not_contains "$list" "Alice"
expect_contains "$list" "Carol"
expect_eq "$(stored_row_count Bob)" "$rows"
run Bob send Alice "to nobody"
expect_eq "$rc" 1
expect_contains "$out" "contact not found: Alice"

cases=(
  # name   flags         rows left
  "Carol   -y            $rows"
  "Nobody  -y            -"
)
for c in "${cases[@]}"; do
  read -r name flags left <<<"$c"
  run Bob contact delete "$name" $flags
  if [ "$left" = - ]; then
    expect_eq "$rc" 1
    expect_contains "$out" "no contact named $name"
  else
    expect_eq "$rc" 0
    expect_eq "$(stored_row_count Bob)" "$left"
  fi
done
expect_eq "$(as Bob contact list | grep -c ') ' || true)" 0

# The name is free again: a new invitation with Alice works both ways.
as Alice contact delete Bob -y --purge >/dev/null
expect_eq "$(stored_row_count Alice)" 0
file_handshake Alice Bob "$A_URL" "$A_URL"
as Alice send Bob "second life" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > second life"
as Bob send Alice "hello again" >/dev/null 2>&1
expect_contains "$(as Alice)" "Bob > hello again"
echo PASS
