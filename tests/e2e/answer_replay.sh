# An answer counts for a post only when it is that post's answer: one of
# vesk-server's answers played back for a later post names the request it
# answered, so it is refused and the post counts as not sent; a server that
# names no request (support/plainserver.py) is believed while its answer's
# signature is fresh, so one dated an hour back leaves the post queued.
. "$(dirname "$0")/support/lib.sh"

pair_behind_recorder
run Alice send Bob "first"
expect_eq "$rc" 0
(cd "$E2E_ROOT/captured" && ls -- *.ans | tail -n1) >"$E2E_ROOT/captured/replay"
run Alice send Bob "second"
expect_eq "$rc" 1
expect_contains "$out" "the answer is the answer to another request"
expect_eq "$(as Alice history Bob | grep -A1 'me > Bob: second' | tail -n1)" "    not sent: no server took it"
rm "$E2E_ROOT/captured/replay"
out=$(as Bob)
expect_once "Alice > first" "$out"
expect_not_contains "$out" "second"

# Servers that name no request, their answers dated an hour back: one whose
# id is the post's own uuid has tied its answer to the post all the same;
# one with an id of its own may be playing an old answer back, so the post
# stays queued (whose clock is wrong is not known, so none is named).
# late ACK STATUS: Carol's send through such a server ends with STATUS.
late() {
  start_plain_server "Q$1" "$1" --signed-ago 3600
  local url_var="Q$1_URL"
  user_with_servers "Carol_$1" "${!url_var}"
  user_with_servers "Dave_$1" "${!url_var}"
  file_handshake "Carol_$1" "Dave_$1" "${!url_var}" "${!url_var}"
  run "Carol_$1" send "Dave_$1" "late"
  expect_eq "$rc" "$2" "late ($1)"
}
late own 75
expect_contains "$out" "too far apart"
expect_not_contains "$out" "ahead of"
expect_contains "$out" "Message queued"
expect_not_contains "$out" "Message received by server"
late echo 0
expect_contains "$out" "Message received by server : "

# An id with terminal controls reaches the terminal escaped, on one line.
start_plain_server H hostile
user_with_servers Erin "$H_URL"
user_with_servers Finn "$H_URL"
file_handshake Erin Finn "$H_URL" "$H_URL"
run Erin send Finn "controls"
expect_eq "$rc" 0
expect_contains "$out" "Message received by server : plain-"
[[ "$out" != *$'\e'* ]] || fail "the server's id reached the terminal raw: [$out]"
expect_not_contains "$out" $'\nsecond line'
echo PASS
