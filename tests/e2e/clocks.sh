# Two machines, two clocks. Within the freshness window (600 s) either way
# everything works; beyond it the user reads one sentence naming the clock and
# the server, the text waits in the queue (status 75), and once the clock is
# right the next plain run posts it: it arrives exactly once.
. "$(dirname "$0")/support/lib.sh"
faketime_lib >/dev/null

start_server S
# Keys, handshake and texts all made on clocks 40 s either side of the server's.
CLOCK_Alice=+40s
CLOCK_Bob=-40s
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
as Alice send Bob "from ahead" >/dev/null 2>&1
expect_once "Alice > from ahead" "$(as Bob)" "40 s behind, receiving from 40 s ahead"
as Bob send Alice "from behind" >/dev/null 2>&1
expect_once "Bob > from behind" "$(as Alice)" "40 s ahead, receiving from 40 s behind"

# who | clock | the other | how the sentence names the difference
cases=(
  "Bob|-3h|Alice|3 h behind server s0 ($S_URL)"
  "Alice|+3h|Bob|3 h ahead of server s0 ($S_URL)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r who off other says <<<"$c"
  CLOCK_Alice="" CLOCK_Bob=""
  printf -v "CLOCK_$who" '%s' "$off"
  set +e; err=$(as "$who" send "$other" "late from $who" 2>&1 >/dev/null); rc=$?; set -e
  expect_eq "$rc" 75
  expect_contains "$err" "your clock is $says: set it right and run vesk again"
  expect_contains "$err" "Message queued"
  # Nothing of the libraries' own reaches the user.
  for raw in "proto:" "validate_sig" "pgp-key" "seconds in future"; do expect_not_contains "$err" "$raw"; done
  expect_contains "$(as "$who" history "$other" -n 1 2>/dev/null)" "queued"
  # A poll on the wrong clock says the same, and fails.
  set +e; err=$(as "$who" 2>&1 >/dev/null); rc=$?; set -e
  expect_eq "$rc" 1
  expect_contains "$err" "your clock is $says"

  printf -v "CLOCK_$who" '%s' ""
  as "$who" >/dev/null 2>&1
  expect_once "$who > late from $who" "$(as "$other")" "after $who's clock was set right"
  expect_contains "$(as "$who" history "$other" -n 1 2>/dev/null)" "server acknowledgement"
  as "$who" >/dev/null 2>&1
  expect_eq "$(as "$other" | grep -c "late from" || true)" 0
done
echo PASS
