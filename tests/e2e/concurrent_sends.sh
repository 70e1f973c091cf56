# Three send loops of one identity at once, as three scripts of one user
# might run them: every message must leave under its own ratchet message key
# (a distinct (dh, n) header, read from the server's store before the contact
# polls), and the contact must print every text exactly once.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"

loop() {
  local i
  for i in 1 2 3 4; do as Alice send Bob "loop $1 text $i" >/dev/null 2>&1 || echo "loop $1 send $i failed" >&2; done
}
loop 1 & p1=$!
loop 2 & p2=$!
loop 3 & p3=$!
wait "$p1" "$p2" "$p3"

# A send whose advanced ratchet cannot be stored (the disk under the
# identity folder is full) posts nothing: its key would be used again.
before=$(sqlite3 "$A_DIR/messages.db" "SELECT count(*) FROM messages")
set +e
out=$(VESK_FAULT_ENOSPC_DIR="$(identity_dir Alice)" as_faulty Alice send Bob "no room" 2>&1)
rc=$?
set -e
expect_eq "$rc" 1
grep -qiE "no space left on device|disk is full" <<<"$out" || fail "no word of the full disk: $out"
expect_eq "$(sqlite3 "$A_DIR/messages.db" "SELECT count(*) FROM messages")" "$before"
as Alice send Bob "after the full disk" >/dev/null 2>&1 || fail "send after the full disk failed"

# The server keeps each posted PackedUserMessage whole; its dr_header is the
# JSON {"dh":..,"n":..,"pn":..}.
headers="$E2E_ROOT/headers"
: >"$headers"
for id in $(sqlite3 "$A_DIR/messages.db" "SELECT id FROM messages"); do
  sqlite3 "$A_DIR/messages.db" "SELECT writefile('$E2E_ROOT/body', body) FROM messages WHERE id = $id" >/dev/null
  protoc --decode=vesklib.PackedUserMessage -I "$VESK_SOURCE_DIR/proto" messages.proto <"$E2E_ROOT/body" |
    sed -n 's/^dr_header: "\(.*\)"$/\1/p' | sed 's/\\"/"/g' | python3 -c 'import json,sys; h=json.loads(sys.stdin.read()); print(h["dh"], h["n"])' >>"$headers"
done
expect_eq "$(wc -l <"$headers")" 13
expect_eq "$(sort -u "$headers" | wc -l)" 13

out=$(as Bob)
for l in 1 2 3; do
  for i in 1 2 3 4; do
    [ "$(grep -cx "Alice > loop $l text $i" <<<"$out")" = 1 ] || fail "Bob did not print [loop $l text $i] once: $out"
  done
done
expect_contains "$out" "Alice > after the full disk"
expect_not_contains "$out" "no room"
echo PASS
