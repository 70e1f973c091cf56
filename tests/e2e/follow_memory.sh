# A following receiver left running holds memory flat in the number of
# messages it has received: after a few hundred more, its resident size is
# within a few MB of what it was after the first hundred (it once kept every
# version of the contact's record, about 100 KB a message).
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/follow.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

alice_and_bob --requests-per-minute 0
send_texts() { VESK_BIN="$VESK_PEERFLAG" as Alice send Bob "$1" "$2" >/dev/null || fail "sending $2 texts failed"; }
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$VESK_PID/status"; }

follow_bob
wait_started
send_texts first 100
wait_lines 100
before=$(rss_kb)
send_texts later 300
wait_lines 400
after=$(rss_kb)
stop_follow TERM
echo "follower resident size: $before kB after 100 messages, $after kB after 400" >&2
(( after - before < 8192 )) || fail "the follower grew by $(( (after - before) / 1024 )) MB over 300 messages"
expect_once "Alice > later 300" "$(cat "$E2E_ROOT/follow.out")"
echo PASS
