# A run killed while the poll writes the server's answer must not lose it:
# the server forgot the messages when it answered. The answer is written to a
# temporary file beside the inbox, renamed, then moved into the inbox; an
# answer a killed run left complete beside the inbox is moved in by the next.
#
# Checked from the first sync of the run until the answer is in the inbox.
. "$(dirname "$0")/support/lib.sh"

# Known fault: a kill at the first sync, before the answer file is known to
# be complete, loses the message (a run cannot tell a cut answer from a whole
# one, and the server has already forgotten it). That case is an expected
# failure: it fails the scenario once the message survives, so that this mark
# goes. Empty the list when the server keeps what it hands out until the
# client has it safe.
KNOWN_LOST_AT_SYNC=" 1 "

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

k=0
while :; do
  k=$((k + 1))
  text="answer at kill $k"
  as Alice send Bob "$text" >/dev/null 2>&1 || fail "Alice could not send"
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob >/dev/null 2>&1
  rc=$?
  set -e
  expect_eq "$rc" 137
  arrived=$(inbox_count Bob)
  out=$(as Bob 2>&1) || fail "the run after the kill at sync $k failed: $out"
  if [[ "$KNOWN_LOST_AT_SYNC" != *" $k "* ]]; then
    expect_contains "$out" "Alice > $text"
  elif [[ "$out" == *"Alice > $text"* ]]; then
    fail "the kill at sync $k no longer loses the message: take $k out of KNOWN_LOST_AT_SYNC"
  else
    echo "expected failure (known fault): the kill at sync $k lost the message" >&2
  fi
  [ "$arrived" = 0 ] || break
done
echo PASS
