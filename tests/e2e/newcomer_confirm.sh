# Commands that change or destroy state: at a terminal, wipe and the removal
# of a server that contacts use ask first (-y skips the question; without a
# terminal, as from a script, nobody is asked); each says in one line what
# it did or why it did nothing.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

# One line for what server add and identity create did, or did not do.
run Alice server add s0 "$S_URL"
expect_contains "$out" "Server s0 already registered, unchanged: $S_URL"
run Alice server add spare "$S_URL/"
expect_contains "$out" "Server spare updated: $S_URL"
as Alice server add s0 "$S_URL" >/dev/null
run Alice identity create Other
[ "$rc" = 0 ] || fail "identity create over an identity: $rc"
expect_contains "$out" "Identity Alice already exists"
expect_contains "$out" "nothing changed"

# server remove of a server in use: a "no" at the terminal keeps it, and so
# does end of input; "y" or -y removes it.
for answer in n ""; do
  at_tty Alice "$answer" server remove s0
  [ "$rc" = 1 ] || fail "server remove answered [$answer]: status $rc: $out"
  expect_contains "$out" "is used by contact(s) Bob"
  expect_contains "$out" "[y/N]"
  expect_contains "$out" "Server s0 kept: not confirmed"
done
expect_contains "$(as Alice server list owned)" "s0 : $S_URL"
as Alice send Bob "still through s0" >/dev/null 2>&1
at_tty Alice y server remove s0
[ "$rc" = 0 ] || fail "server remove confirmed: status $rc: $out"
expect_contains "$out" "Server s0 removed"

# Without a terminal nobody is asked: removal as before.
run Bob server remove s0
[ "$rc" = 0 ] || fail "server remove from a script: status $rc: $out"
expect_contains "$out" "Server s0 removed"
expect_not_contains "$out" "[y/N]"
# A server nobody uses goes without a question, even at a terminal.
as Bob server add unused http://127.0.0.1:1 bm90LWEta2V5 >/dev/null
at_tty Bob "" server remove unused
[ "$rc" = 0 ] || fail "removing an unused server: $rc: $out"
expect_not_contains "$out" "[y/N]"

# wipe: asked at a terminal, not without; says what it did.
at_tty Bob n wipe
[ "$rc" = 1 ] || fail "wipe answered no: status $rc: $out"
expect_contains "$out" "not confirmed, nothing deleted"
expect_contains "$(as Bob contact list)" "Alice"
at_tty Bob "" wipe -y
[ "$rc" = 0 ] || fail "wipe -y: status $rc: $out"
expect_not_contains "$out" "[y/N]"
expect_contains "$out" "Wiped identity Bob"
expect_not_contains "$(as Bob contact list)" "Alice"
run Alice wipe
[ "$rc" = 0 ] || fail "wipe from a script: $rc: $out"
expect_contains "$out" "Wiped identity Alice"
