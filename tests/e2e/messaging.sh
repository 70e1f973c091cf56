# Messages through the ratchet over many direction changes, out-of-order
# delivery over two servers, files at the size limit, longpoll, wipe and a
# wrong identity password.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL" "$B_URL"
user_with_servers Bob "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL,$B_URL" "$A_URL,$B_URL"

send() { as "$1" send "$2" "$3" "${@:4}" >/dev/null 2>&1 || fail "$1 could not send [$3]"; }

# receive_all NAME FROM FIRST LAST: one plain run must print FROM's messages
# number FIRST..LAST, each once.
receive_all() {
  local out i
  out=$(as "$1")
  for i in $(seq "$3" "$4"); do
    [ "$(grep -cx "$2 > m$i" <<<"$out")" = 1 ] || fail "$1 did not get $2's m$i once: $out"
  done
}

# Rounds of growing length: several sends before each receive, and the
# direction changes after each round (31 messages each way).
a=0; b=0
for k in ${E2E_ROUNDS:-1 2 3 4 5 7 9}; do
  for _ in $(seq "$k"); do a=$((a + 1)); send Alice Bob "m$a"; done
  receive_all Bob Alice $((a - k + 1)) "$a"
  for _ in $(seq "$k"); do b=$((b + 1)); send Bob Alice "m$b"; done
  receive_all Alice Bob $((b - k + 1)) "$b"
done
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(inbox_count Bob)" 0

# Out of order: the later message waits on the server polled first, so the
# earlier one arrives in a later inbox file and is opened second.
poll_order Alice Bob
send Alice Bob "first" -p "$SECOND"
send Alice Bob "second" -p "$FIRST"
out=$(as Bob)
expect_eq "$(grep '^Alice > ' <<<"$out")" "Alice > second"$'\n'"Alice > first"
expect_eq "$(inbox_count Bob)" 0

# Attachments: exactly the configured limit goes whole, as one message; one
# byte more goes as two chunks and arrives whole all the same.
cfg="$(home_of Alice)/.vesk/cli-config"
python3 - "$cfg" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["chunksize"] = 4096; json.dump(c, open(p, "w"))
PY
head -c 4096 /dev/urandom >"$(home_of Alice)/limit.bin"
head -c 4097 /dev/urandom >"$(home_of Alice)/over.bin"
as Alice sendFile Bob limit.bin >/dev/null 2>&1 || fail "a file at the limit was refused"
expect_contains "$(as Bob longpoll -e 2>&1)" "Received 1 message(s)"
out=$(as Alice sendFile Bob over.bin 2>&1) || fail "a file over the limit was not sent: $out"
out=$(as Bob)
expect_contains "$out" "Alice > file://limit.bin"
over=$(find "$(home_of Bob)/.vesk" -path '*/files/*_over.bin' | head -n1)
[ -n "$over" ] || fail "the file sent in chunks was not put together: $out"
cmp -s "$over" "$(home_of Alice)/over.bin" || fail "the file sent in chunks differs"
expect_eq "$(grep -A1 -x "Alice > file://over.bin" <<<"$out" | tail -n1)" "    file: $over"
got=$(find "$(home_of Bob)/.vesk" -path '*/files/*_limit.bin' | head -n1)
[ -n "$got" ] || fail "the received file was not written"
# The line after says where the file went.
expect_eq "$(grep -A1 -x "Alice > file://limit.bin" <<<"$out" | tail -n1)" "    file: $got"
cmp -s "$got" "$(home_of Alice)/limit.bin" || fail "the received file differs"
expect_eq "$(stat -c %a "$got")" 600

# longpoll -e reports the waiting message; the next plain run prints it.
send Alice Bob "by long poll"
out=$(as Bob longpoll -e)
expect_contains "$out" "Received 1 message(s)"
expect_eq "$(inbox_count Bob)" 1
expect_contains "$(as Bob)" "Alice > by long poll"

# A wrong password opens no identity.
set +e
out=$(VESK_IDENTITY_PASSWORD=not-the-password as Alice contact list 2>&1)
rc=$?
set -e
expect_eq "$rc" 1
expect_contains "$out" "wrong password"

# wipe removes the identity's stores but keeps the identity itself.
as Bob wipe >/dev/null
[ -z "$(ls -d "$(home_of Bob)"/.vesk/*/ 2>/dev/null)" ] || fail "wipe left the identity folder"
expect_contains "$(as Bob identity 2>&1; as Bob contact list 2>&1 || true)" "Bob user identity loaded"
echo PASS
