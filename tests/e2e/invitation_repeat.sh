# Invitation steps run again, as a user does after a crash or by mistake, must
# complete the contact the other side holds: messages then flow both ways.
#  - `invitation answer` run twice on one invitation, the inviter accepting
#    the first reply;
#  - `invitation answer` killed at each of its commits, then run again;
#  - `invitation accept` and `finalize` run twice;
#  - `invitation create` (and `answer`) under the name of a working contact is
#    refused, and `send` to that contact keeps working.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL"
user_with_servers Bob "$B_URL"

# both_ways ALICE_NAME_FOR_BOB BOB_NAME_FOR_ALICE TAG: a text each way, each
# printed exactly once by the other side.
both_ways() {
  local out
  out=$(as Alice send "$1" "to bob $3" 2>&1) || fail "Alice could not send to $1: $out"
  out=$(as Bob send "$2" "to alice $3" 2>&1) || fail "Bob could not send to $2: $out"
  out=$(as Bob)
  [ "$(grep -cx "$2 > to bob $3" <<<"$out")" = 1 ] || fail "Bob did not print [to bob $3] once: $out"
  out=$(as Alice)
  [ "$(grep -cx "$1 > to alice $3" <<<"$out")" = 1 ] || fail "Alice did not print [to alice $3] once: $out"
}

# Answered twice; the inviter took the first reply.
as Alice invitation create Bob1 "$A_URL" >/dev/null
hand Alice Bob Alice-Bob1.vkiv
as Bob invitation answer Alice-Bob1.vkiv "$B_URL" --contact-nickname Alice1 >/dev/null
cp "$(home_of Bob)/Bob-Alice1.vkiv" "$E2E_ROOT/first-reply.vkiv"
as Bob invitation answer Alice-Bob1.vkiv "$B_URL" --contact-nickname Alice1 >/dev/null
cp "$E2E_ROOT/first-reply.vkiv" "$(home_of Alice)/Bob-Alice1.vkiv"
as Alice invitation accept Bob-Alice1.vkiv >/dev/null
hand Alice Bob Alice-Bob-step3.vkiv
expect_contains "$(as Bob invitation finalize Alice-Bob-step3.vkiv)" "Contact Alice is now fully activated"
both_ways Bob1 Alice1 first

# Accept and finalize again: the same confirmation, nothing changes.
cp "$(home_of Alice)/Alice-Bob-step3.vkiv" "$E2E_ROOT/first-confirmation.vkiv"
as Alice invitation accept Bob-Alice1.vkiv >/dev/null || fail "a repeated accept failed"
cmp -s "$(home_of Alice)/Alice-Bob-step3.vkiv" "$E2E_ROOT/first-confirmation.vkiv" ||
  fail "a repeated accept gave another confirmation"
as Bob invitation finalize Alice-Bob-step3.vkiv >/dev/null || fail "a repeated finalize failed"
both_ways Bob1 Alice1 again
expect_eq "$(as Bob contact list | grep -c ') Alice1 ')" 1

# Killed at each commit of `answer`, then answered again.
as Alice invitation create Probe "$A_URL" >/dev/null
hand Alice Bob Alice-Probe.vkiv
VESK_FAULT_SYNC_COUNT="$E2E_ROOT/syncs" as_faulty Bob invitation answer Alice-Probe.vkiv "$B_URL" \
  --contact-nickname Probe >/dev/null
syncs=$(cat "$E2E_ROOT/syncs")
[ "$syncs" -ge 1 ] || fail "answer made no commit"
for k in $(seq 1 "$syncs"); do
  as Alice invitation create "Bob-k$k" "$A_URL" >/dev/null
  hand Alice Bob "Alice-Bob-k$k.vkiv"
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob invitation answer "Alice-Bob-k$k.vkiv" "$B_URL" \
    --contact-nickname "Alice-k$k" >/dev/null 2>&1
  rc=$?
  set -e
  [ "$rc" = 137 ] || fail "answer was not killed at commit $k (status $rc)"
  as Bob invitation answer "Alice-Bob-k$k.vkiv" "$B_URL" --contact-nickname "Alice-k$k" >/dev/null ||
    fail "answer after a kill at commit $k failed"
  hand Bob Alice "Bob-Alice-k$k.vkiv"
  as Alice invitation accept "Bob-Alice-k$k.vkiv" >/dev/null
  hand Alice Bob Alice-Bob-step3.vkiv
  as Bob invitation finalize Alice-Bob-step3.vkiv >/dev/null
  both_ways "Bob-k$k" "Alice-k$k" "after kill $k"
done

# The name of a working contact is not taken by a new invitation.
set +e
out=$(as Alice invitation create Bob1 "$A_URL" 2>&1)
rc=$?
set -e
expect_eq "$rc" 1
expect_contains "$out" "a contact named Bob1 already exists"
as Alice invitation create Carol "$A_URL" >/dev/null
hand Alice Bob Alice-Carol.vkiv
set +e
out=$(as Bob invitation answer Alice-Carol.vkiv "$B_URL" --contact-nickname Alice1 2>&1)
rc=$?
set -e
expect_eq "$rc" 1
expect_contains "$out" "a contact named Alice1 already exists"
both_ways Bob1 Alice1 "after refusals"
echo PASS
