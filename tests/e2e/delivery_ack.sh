# Delivery acknowledgements end to end. Bob's record of Alice asks for them
# (SendDeliveryAck, set by the test tool: no command sets it); his record of
# Carol does not. Alice receives on server A, Bob on server B.
#  - Alice sends "hi" with the test tool, which stores it in her database
#    first as `vesk send` does and prints its uuid.
#  - Bob's plain run prints it and seals an acknowledgement into his outbox
#    and send queue; with A down the post fails and the ack_ file waits.
#  - A message from Carol adds no ack_ file and no queue.
#  - With A back, Bob's next plain run posts the queued acknowledgement.
#  - Alice's plain run consumes it: her stored row of "hi" now has `received`,
#    the very time Bob's row holds, read with the tool and, independently,
#    from the SQLite file with sqlite3, gpg and protoc.
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

# tool NAME ARGS...: the test tool, run as that user like vesk.
tool() { VESK_BIN="$VESK_PEERFLAG" as "$@"; }

start_server A
start_server B
user_with_servers Alice "$A_URL" "$B_URL"
user_with_servers Bob "$A_URL" "$B_URL"
user_with_servers Carol "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL" "$B_URL"
file_handshake Carol Bob "$A_URL" "$B_URL"

bob_dir=$(ls -d "$(home_of Bob)"/.vesk/*/ | head -n1)
alice_dir=$(ls -d "$(home_of Alice)"/.vesk/*/ | head -n1)
acks() { find "${bob_dir}outbox" -maxdepth 1 -name 'ack_*' 2>/dev/null | sort; }
queues() { find "${bob_dir}queues" -maxdepth 1 -type f ! -name '*-journal' 2>/dev/null | sort; }

expect_eq "$(tool Bob set Alice)" "SendDeliveryAck set for Alice"

uuid=$(tool Alice send Bob hi)
[[ "$uuid" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] || fail "no message uuid: [$uuid]"
[[ "$(tool Alice messages Bob)" =~ ^[0-9]+\ out\ $uuid\ sent=[1-9][0-9]*\ received=0\ hi$ ]] ||
  fail "Alice's row before the acknowledgement: $(tool Alice messages Bob)"

# Bob receives while Alice's server is down: the acknowledgement waits.
kill "$A_PID"; wait "$A_PID" 2>/dev/null || true
out=$(as Bob)
expect_contains "$out" "Alice > hi"
expect_eq "$(acks | wc -l)" 1
ack_file=$(acks)
expect_eq "$(stat -c %a "$ack_file")" 600
expect_eq "$(stat -c %a "${bob_dir}outbox")" 700
expect_eq "$(queues | wc -l)" 1
queue=$(queues)
expect_eq "$(sqlite3 "$queue" "SELECT status || ' ' || file FROM queue")" "0 $ack_file"
bob_row=$(tool Bob messages Alice)
[[ "$bob_row" =~ ^[0-9]+\ in\ $uuid\ sent=[1-9][0-9]*\ received=([1-9][0-9]*)\ hi$ ]] || fail "Bob's row: $bob_row"
received=${BASH_REMATCH[1]}

# A contact without the flag: no acknowledgement, no queue.
as Carol send Bob "from Carol" >/dev/null 2>&1 || fail "Carol could not send"
out=$(as Bob)
expect_contains "$out" "Carol > from Carol"
expect_eq "$(acks)" "$ack_file"
expect_eq "$(queues)" "$queue"
expect_eq "$(sqlite3 "$queue" "SELECT count(*) FROM queue")" 1

# Server A back on its port: the queued acknowledgement goes out.
"$VESK_SERVER_BIN" --listen "127.0.0.1:${A_URL##*:}" --data "$A_DIR" >"$A_DIR/stdout" 2>>"$A_DIR/stderr" &
E2E_PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$A_DIR/stdout" ] && break; sleep 0.05; done
[ -s "$A_DIR/stdout" ] || fail "server A did not start again"
out=$(as Bob)
expect_not_contains "$out" " > "
expect_eq "$(acks | wc -l)" 0
expect_eq "$(sqlite3 "$queue" "SELECT status || ' ' || successful_server FROM queue")" "1 0"

# Alice takes the acknowledgement in: nothing printed, her row updated.
out=$(as Alice)
expect_not_contains "$out" " > "
expect_eq "$(inbox_count Alice)" 0
alice_row=$(tool Alice messages Bob)
[[ "$alice_row" =~ ^[0-9]+\ out\ $uuid\ sent=[1-9][0-9]*\ received=$received\ hi$ ]] ||
  fail "Alice's row after the acknowledgement: [$alice_row], Bob received at $received"

# The same row read straight from her message database.
rows="$E2E_ROOT/alice-rows"
mkdir -p "$rows/gnupg" && chmod 700 "$rows/gnupg"
n=0
for db in "$alice_dir"*; do
  [ -f "$db" ] && [ "$(head -c 15 "$db" | tr -d '\0')" = "SQLite format 3" ] || continue
  [ -n "$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE name = 'message'")" ] || continue
  n=$((n + 1))
  sqlite3 "$db" "SELECT writefile('$rows/$n-' || id || '.gpg', m) FROM message" >/dev/null
done
expect_eq "$(ls "$rows"/*.gpg | wc -l)" 1
GNUPGHOME="$rows/gnupg" gpg --batch --quiet --pinentry-mode loopback --passphrase StarterKeyValue \
  --decrypt -o "$rows/row.bin" "$rows"/*.gpg 2>/dev/null || fail "gpg could not open Alice's row"
decoded=$(protoc --decode=vesklib.DbMessage -I "$VESK_SOURCE_DIR/proto" messages.proto <"$rows/row.bin")
expect_contains "$decoded" "outbound: true"
expect_contains "$decoded" "data: \"hi\""
expect_contains "$decoded" "uuid: \"$uuid\""
expect_contains "$decoded" "received: $received"
echo PASS
