# A server's refusal of a send, as the sender lives it: one sentence naming
# the server and what to do, the text kept for later (status 75) when a later
# run can mend it, marked "not sent" (status 1) when none can, a kept text
# posted by the next plain run exactly once, and the server's words whenever a
# kept text is refused again.
. "$(dirname "$0")/support/lib.sh"

start_server F --quota-messages 1 --max-body 65536
user_with_servers Alice "$F_URL"
user_with_servers Bob "$F_URL"
file_handshake Alice Bob "$F_URL" "$F_URL"
as Alice send Bob "fills the quota" >/dev/null 2>&1
head -c 100000 /dev/urandom >"$(home_of Alice)/big.bin"

# what | command | status | sentence | history shows
cases=(
  "too large|sendFile Bob|big.bin|1|server s0 ($F_URL) refuses a request this large|not sent"
  "full|send Bob|over the quota|75|server s0 ($F_URL) has no room or is busy now (quota exceeded|queued"
  "behind a kept one|send Bob|behind it|75|Queued message to Bob not posted: server s0 ($F_URL) has no room or is busy now (quota exceeded|queued"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what cmd arg want says shows <<<"$c"
  read -r -a words <<<"$cmd"
  set +e; err=$(as Alice "${words[@]}" "$arg" 2>&1 >/dev/null); rc=$?; set -e
  [ "$rc" = "$want" ] || fail "$what: status $rc, stderr: $err"
  expect_contains "$err" "$says"
  expect_not_contains "$err" "proto:"
  expect_contains "$(as Alice history Bob -n 1)" "$shows"
done

# Room again once Bob's next poll confirms what he took: the kept text goes
# with Alice's next run, once.
expect_once "Alice > fills the quota" "$(as Bob)"
as Bob >/dev/null
err=$(as Alice 2>&1 >/dev/null)
expect_contains "$err" "Queued message to Bob not posted: server s0 ($F_URL) has no room or is busy now (quota exceeded"
expect_once "Alice > over the quota" "$(as Bob)"
as Alice >/dev/null 2>&1
expect_eq "$(as Bob | grep -c 'over the quota' || true)" 0
state=$(as Alice history Bob --json | grep '"over the quota"')
expect_contains "$state" '"state":"acknowledged"'
echo PASS
