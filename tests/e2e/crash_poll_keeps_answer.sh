# A run killed while the poll writes the server's answer must not lose it:
# the server forgot the messages when it answered. The answer is written to a
# temporary file beside the inbox, renamed, then moved into the inbox; an
# answer a killed run left complete beside the inbox is moved in by the next.
#
# Checked from the second sync of the run (the first comes before the answer
# file is known to be complete: a run cannot tell a cut answer from a whole
# one without a form that proves it, such as the sealed answer) until the
# answer is in the inbox.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

k=1
while :; do
  k=$((k + 1))
  as Alice send Bob "answer at kill $k" >/dev/null 2>&1 || fail "Alice could not send"
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob >/dev/null 2>&1
  rc=$?
  set -e
  expect_eq "$rc" 137
  arrived=$(inbox_count Bob)
  expect_contains "$(as Bob)" "Alice > answer at kill $k"
  [ "$arrived" = 0 ] || break
done
echo PASS
