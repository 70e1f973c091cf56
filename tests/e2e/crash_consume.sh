# A receiver killed (SIGKILL) while it consumes an inbox of several files,
# then run again. The fault shim kills at the N-th sync, that is just before
# a commit of SQLite, LMDB or an atomic file write, so N walks the kill
# through the commits of one message's handling, across file boundaries and
# across ratchet steps. For every kill point, from the same starting state:
# the killed run leaves files in the inbox, the rerun empties it, every
# message is printed exactly once over the two runs and stored exactly once,
# and the identity file and configuration are byte for byte unchanged.
# Afterwards the session still works both ways.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

# Inbox files of several messages each. Bob answers between them and Alice
# reads the answer, so each file starts a new ratchet step for Bob.
FILES=3 PER_FILE=2
n=0
for f in $(seq "$FILES"); do
  for _ in $(seq "$PER_FILE"); do
    n=$((n + 1))
    as Alice send Bob "$(printf 'kill-msg-%03d' "$n")" >/dev/null 2>&1 || fail "Alice could not send message $n"
  done
  expect_contains "$(as Bob longpoll -e)" "Received $PER_FILE message(s)"
  as Bob send Alice "reply $f" >/dev/null 2>&1 || fail "Bob could not answer"
  expect_contains "$(as Alice)" "Bob > reply $f"
done
total=$n
expect_eq "$(inbox_count Bob)" "$FILES"

# Bob's own replies are stored rows already; consumption adds one per message.
own_rows=$(stored_row_count Bob)
expect_eq "$own_rows" "$FILES"

bob=$(home_of Bob)
snapshot="$E2E_ROOT/bob-snapshot"
snapshot_home Bob
restore_bob() { restore_home Bob; }

# One clean run counts the syncs of the whole consumption.
clean_syncs Bob
expect_eq "$(grep -c '^Alice > kill-msg-' "$E2E_ROOT/clean.out")" "$total"

# kill_and_rerun K: from the starting state, a run killed at its K-th sync,
# then a clean run; sets LEFT to the inbox files the killed run left.
kill_and_rerun() {
  local k=$1 rc i text times rows printed
  restore_bob
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob >"$E2E_ROOT/killed.out" 2>"$E2E_ROOT/killed.err"
  rc=$?
  set -e
  expect_eq "$rc" 137
  LEFT=$(inbox_count Bob)
  [ "$LEFT" -gt 0 ] || fail "the kill at sync $k came after the consumption"

  set +e
  as Bob >"$E2E_ROOT/rerun.out" 2>"$E2E_ROOT/rerun.err"
  rc=$?
  set -e
  [ "$rc" = 0 ] || fail "the run after a kill at sync $k failed ($rc): $(cat "$E2E_ROOT/rerun.err")"
  expect_eq "$(inbox_count Bob)" 0
  cmp -s "$bob/.vesk/veskid" "$snapshot/.vesk/veskid" || fail "the identity file changed (kill at sync $k)"
  cmp -s "$bob/.vesk/cli-config" "$snapshot/.vesk/cli-config" || fail "cli-config changed (kill at sync $k)"

  # Each run prints a file's lines once the file is consumed, so between the
  # two runs every message is printed exactly once.
  printed=$(cat "$E2E_ROOT/killed.out" "$E2E_ROOT/rerun.out")
  for i in $(seq "$total"); do
    text=$(printf 'kill-msg-%03d' "$i")
    expect_once "Alice > $text" "$printed" "kill at sync $k"
  done
  rows=$(($(stored_row_count Bob) - own_rows))
  [ "$rows" = "$total" ] || fail "$rows rows stored for $total messages (kill at sync $k)"
}

# Every sync from the start, through the first message (which also creates
# the database) and the end of the first file, until six syncs into the
# second file, whose first message turns the ratchet; then the last sync.
k=0 boundary=0
while [ "$boundary" = 0 ] || [ "$k" -lt $((boundary + 5)) ]; do
  k=$((k + 1))
  kill_and_rerun "$k"
  [ "$boundary" != 0 ] || [ "$LEFT" -ge "$FILES" ] || boundary=$k
done
kill_and_rerun "$syncs"
echo "$syncs syncs in a clean consumption; killed at 1..$k and $syncs" >&2

# The stored rows open and hold every message (one row each, counted above).
stored=$(stored_texts Bob 'kill-msg-[0-9]{3}')
for i in $(seq "$total"); do
  grep -qx "$(printf 'kill-msg-%03d' "$i")" <<<"$stored" || fail "message $i is not among the stored rows"
done

# The identity still opens and the session still turns both ways.
expect_contains "$(as Bob contact list 2>&1)" "Alice"
as Alice send Bob "after the crashes" >/dev/null 2>&1 || fail "Alice could not send after the crashes"
expect_contains "$(as Bob)" "Alice > after the crashes"
as Bob send Alice "Bob after the crashes" >/dev/null 2>&1 || fail "Bob could not send after the crashes"
expect_contains "$(as Alice)" "Bob > Bob after the crashes"
echo PASS
