# Words beyond what a command takes are refused, not dropped: an unquoted
# message ("vesk send Bob hello there") must not go out as "hello".
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
echo data >"$(home_of Alice)/my file.txt"

# command | text the hint must show (the call with its last argument quoted)
while IFS='|' read -r typed hint; do
  read -ra words <<<"$typed"
  set +e
  out=$(as Alice "${words[@]}" 2>&1)
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "vesk $typed: status $rc: $out"
  expect_contains "$out" "too many arguments"
  expect_contains "$out" "$hint"
done <<'EOF'
send Bob hello there|vesk send Bob "hello there"
send -p a Bob see you at noon|vesk send Bob "see you at noon"
sendFile Bob my file.txt|vesk sendFile Bob "my file.txt"
contact show Bob Smith|vesk contact show "Bob Smith"
contact delete Bob Smith -y|vesk contact delete "Bob Smith"
server remove s0 now|vesk server remove "s0 now"
history Bob again|vesk history "Bob again"
queue drop Bob please|vesk queue drop "Bob please"
identity create Alice Smith|vesk identity create "Alice Smith"
invitation check a.vkiv b.vkiv|vesk invitation check "a.vkiv b.vkiv"
wipe everything|it takes none
longpoll now|it takes none
EOF

# Nothing was sent, removed or deleted by the refused runs.
out=$(as Bob)
expect_not_contains "$out" "hello"
expect_not_contains "$out" "noon"
expect_not_contains "$out" "file.txt"
expect_contains "$(as Alice contact list)" "Bob"
expect_contains "$(as Alice server list owned)" "s0 : $S_URL"

# Quoted, the same words are one argument and go out whole; so do words after "--".
as Alice send Bob "hello there" >/dev/null 2>&1
as Alice send Bob -- "-- dashes are text" >/dev/null 2>&1
out=$(as Bob)
expect_contains "$out" "hello there"
expect_contains "$out" "-- dashes are text"
