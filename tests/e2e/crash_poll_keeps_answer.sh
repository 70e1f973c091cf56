# A run killed while the poll writes the server's answer must not lose it.
# The answer is written to a temporary file beside the inbox, renamed, then
# moved into the inbox; an answer a killed run left complete beside the inbox
# is moved in by the next. A kill before the answer is known to be whole
# costs nothing either: the server keeps what it answered until a later poll
# confirms it, and hands it out again.
#
# Checked from the first sync of the run until the answer is in the inbox.
. "$(dirname "$0")/support/lib.sh"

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
  expect_contains "$out" "Alice > $text"
  [ "$(grep -c "^Alice > " <<<"$out")" = 1 ] || fail "after the kill at sync $k, not one message once: $out"
  [ "$arrived" = 0 ] || break
done
echo PASS
