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

start_plain_server Q own --signed-ago 3600
user_with_servers Carol "$Q_URL"
user_with_servers Dave "$Q_URL"
file_handshake Carol Dave "$Q_URL" "$Q_URL"
run Carol send Dave "late"
expect_eq "$rc" 75
expect_contains "$out" "your clock is 1 h ahead of server s0"
expect_contains "$out" "Message queued"
expect_not_contains "$out" "Message received by server"
echo PASS
