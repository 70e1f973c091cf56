# A server poll that fails is never silent: one line on standard error names
# the server and the cause, what the other servers had is still printed and
# consumed, and the run ends with status 1. `longpoll -e` that got no slot
# says so instead of reporting 0 messages.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL" "$A_URL,$B_URL"
stop_server B
# Long polls that find nothing end after 2 s.
python3 - "$(home_of Bob)/.vesk/cli-config" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["http_long_poll"] = 2; json.dump(c, open(sys.argv[1], "w"))
PY

# fake_b STATUS BODY: a server on B's port that answers every poll so.
FAKE_PID=""
fake_b() {
  [ -z "$FAKE_PID" ] || { kill "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null || true; }
  python3 "$VESK_SOURCE_DIR/tests/e2e/support/fixed_answer.py" "${B_URL##*:}" "$1" "$2" >"$E2E_ROOT/fake.out" &
  FAKE_PID=$!
  E2E_PIDS+=("$FAKE_PID")
  for _ in $(seq 1 100); do [ -s "$E2E_ROOT/fake.out" ] && return 0; sleep 0.05; done
  fail "the fake server did not start"
}
stop_fake() { kill "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null || true; FAKE_PID=""; }

# case: how B fails | what the line must say about it
cases=(
  "down||cannot be reached"
  "500|internal error: store|500: internal error: store"
  "200|not a sealed answer|does not open"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r how body cause <<<"$c"
  n=$((n + 1))
  if [ "$how" = down ]; then [ -z "$FAKE_PID" ] || stop_fake; else fake_b "$how" "$body"; fi
  as Alice send Bob "text $n" >/dev/null 2>&1
  set +e; out=$(as Bob 2>"$E2E_ROOT/err"); rc=$?; set -e
  err=$(cat "$E2E_ROOT/err")
  [ "$rc" = 1 ] || fail "B $how: status $rc, stderr: $err"
  expect_contains "$out" "Alice > text $n"
  expect_eq "$(grep -c "s1" <<<"$err")" 1
  expect_contains "$err" "$B_URL"
  expect_contains "$err" "$cause"
  expect_not_contains "$err" "s0"
  expect_eq "$(inbox_count Bob)" 0
done

# No long-poll slot on B, nothing on A within the poll: no "Received 0".
fake_b 503 "too many long polls"
set +e; out=$(as Bob longpoll -e 2>"$E2E_ROOT/err"); rc=$?; set -e
err=$(cat "$E2E_ROOT/err")
[ "$rc" = 1 ] || fail "longpoll -e without a slot: status $rc, stderr: $err"
expect_not_contains "$out" "Received 0 message(s)"
expect_contains "$err" "s1"
expect_contains "$err" "busy now (too many long polls)"

# Both servers answer again: a clean run.
stop_fake
resume_server B
as Alice send Bob "all well" >/dev/null 2>&1
set +e; out=$(as Bob 2>"$E2E_ROOT/err"); rc=$?; set -e
expect_eq "$rc" 0
expect_contains "$out" "Alice > all well"
expect_eq "$(cat "$E2E_ROOT/err")" ""
echo PASS
