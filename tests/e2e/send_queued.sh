# Sending while the contact's server is down keeps the message: `send` and
# `sendFile` say it is queued and exit 75; runs while the server is still
# down try again with a back-off; once it is back, one plain run posts it,
# printing the server's acknowledgement, and the contact prints it once.
# A message left waiting longer than the configured age is reported on every
# run until the user drops it.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$B_URL" "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$B_URL" "$A_URL"

# run NAME ARGS...: sets out (both streams) and rc.
run() { set +e; out=$(as "$@" 2>&1); rc=$?; set -e; }
queue_db() { find "$(identity_dir Alice)/queues" -maxdepth 1 -type f ! -name '*-journal' | head -n1; }

out=$(as Alice send Bob "before" 2>&1) || fail "send failed: $out"

stop_server A
run Alice send Bob "while down"
expect_eq "$rc" 75
expect_contains "$out" "Message queued"
expect_not_contains "$out" "Message received by server"
printf 'doc' >"$(home_of Alice)/notes.txt"
run Alice sendFile Bob notes.txt
expect_eq "$rc" 75
expect_contains "$out" "Message queued"
expect_eq "$(sqlite3 "$(queue_db)" "SELECT status || ' ' || retries FROM queue ORDER BY id" | tr '\n' ' ')" "0 [0] 0 [0] "

# Still down: a run tries once (the file waits behind the text it follows),
# the next one within the back-off does not.
run Alice
expect_eq "$rc" 0
expect_eq "$(sqlite3 "$(queue_db)" "SELECT retries FROM queue ORDER BY id" | tr '\n' ' ')" "[1] [0] "
run Alice
expect_eq "$(sqlite3 "$(queue_db)" "SELECT retries FROM queue ORDER BY id" | tr '\n' ' ')" "[1] [0] "

# `vesk queue` lists what waits: per contact, when written, first words, attempts.
dated='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}'
run Alice queue
expect_contains "$out" "Bob: 2 message(s) waiting"
grep -Eq "^  $dated  while down  \(1 attempt\(s\)\)$" <<<"$out" || fail "queue: $out"
grep -Eq "^  $dated  file://notes.txt  \(0 attempt\(s\)\)$" <<<"$out" || fail "queue: $out"
out=$(as Alice queue --json 2>/dev/null)
expect_contains "$out" '"type":"message","contact":"Bob"'
expect_contains "$out" '"text":"while down","attempts":1}'

# Back up; the back-off is over once the job is old enough (moved back in time here).
resume_server A
sqlite3 "$(queue_db)" "UPDATE queue SET inserted_at = inserted_at - 60"
run Alice
expect_eq "$rc" 0
expect_eq "$(grep -c "Message received by server : " <<<"$out")" 2
expect_eq "$(sqlite3 "$(queue_db)" "SELECT status FROM queue ORDER BY id" | tr '\n' ' ')" "1 1 "
expect_eq "$(find "$(identity_dir Alice)/outbox" -name 'msg_*' | wc -l)" 0
run Alice
expect_not_contains "$out" "Message received by server"
run Alice queue
expect_contains "$out" "No message waits to be posted."

out=$(as Bob)
for text in "before" "while down" "file://notes.txt"; do
  [ "$(grep -cx "Alice > $text" <<<"$out")" = 1 ] || fail "Bob did not print [$text] once: $out"
done
expect_eq "$(as Bob | grep -c "Alice > " || true)" 0

# Old and still waiting: reported on every run until dropped.
stop_server A
run Alice send Bob "stuck"
expect_eq "$rc" 75
cfg="$(home_of Alice)/.vesk/cli-config"
python3 - "$cfg" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["queued_message_max_age"] = 60; json.dump(c, open(sys.argv[1], "w"))
PY
sqlite3 "$(queue_db)" "UPDATE queue SET inserted_at = inserted_at - 120 WHERE status = 0"
for _ in 1 2; do
  run Alice
  expect_contains "$out" "Message to Bob queued since"
done
run Alice queue drop Bob
expect_eq "$rc" 0
expect_contains "$out" "Dropped 1 queued message(s) to Bob"
run Alice
expect_not_contains "$out" "queued since"
expect_eq "$(find "$(identity_dir Alice)/outbox" -name 'msg_*' | wc -l)" 0
resume_server A
expect_not_contains "$(as Bob)" "stuck"
echo PASS
