# A disk that fills while the follower runs: it says so once and waits,
# keeps the answer in the inbox, and goes on by itself once there is room,
# each text printed once and one plain copy per received file. A store that
# fails leaves no plain or sealed copy behind. The plain run on a full disk
# fails with the same advice.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/follow.sh"

alice_and_bob
dir=$(identity_dir Bob)
ctl="$E2E_ROOT/full.ctl"
# The fault shim's control file, read at every write: a path prefix that is full.
fill() { echo "$(realpath "$dir")/$1" >"$ctl"; }
free_space() { : >"$ctl"; }
# Only the journal's temporary file ("." + ".journal-..." + ".tmp-..."): the
# answer is written and opened, the attachments copied and sealed, and then
# the store fails.
fill_journal() { fill "..journal-"; }
copies() { find "$dir/files" "$dir/securefiles" -type f 2>/dev/null | wc -l; }
full_lines() { grep -c "disk full at $dir: free some space; vesk keeps trying" "$E2E_ROOT/follow.err" || true; }
wait_full_lines() {
  # As long as wait_lines waits: a loaded machine takes seconds to poll and consume.
  for _ in $(seq 1 300); do
    [ "$(full_lines)" -ge "$1" ] && return 0
    kill -0 "$VESK_PID" 2>/dev/null || fail "the follower ended: $(cat "$E2E_ROOT/follow.err")"
    sleep 0.1
  done
  fail "no disk-full line $1: $(cat "$E2E_ROOT/follow.err")"
}
printf 'attached\n' >"$(home_of Alice)/note.txt"

# Bob's follower with the fault shim under the control file.
follow_faulty() {
  follow_bob_faulty VESK_FAULT_ENOSPC_CTL="$ctl"
  wait_started
}
follow_faulty

# The store fails: the answer stays and is tried again, told once, with no
# copy of the attachment left from any attempt.
fill_journal
as Alice sendFile Bob note.txt >/dev/null 2>&1
as Alice send Bob "full 1" >/dev/null 2>&1
as Alice send Bob "full 2" >/dev/null 2>&1
wait_full_lines 1
sleep 3.5  # tries again after 1 s and 2 s more
kill -0 "$VESK_PID" 2>/dev/null || fail "the follower ended on a full disk: $(cat "$E2E_ROOT/follow.err")"
expect_eq "$(full_lines)" 1
expect_not_contains "$(cat "$E2E_ROOT/follow.out")" "Alice > full"
[ "$(inbox_count Bob)" -ge 1 ] || fail "the answer left the inbox while the disk was full"
expect_eq "$(copies)" 0
free_space
wait_lines 3  # the file's line and the two texts

# The poll cannot write its answer: a new spell of full disk, told once more.
fill ""
as Alice send Bob "full 3" >/dev/null 2>&1
wait_full_lines 2
free_space
wait_lines 4
stop_follow TERM
for i in 1 2 3; do expect_once "Alice > full $i" "$(cat "$E2E_ROOT/follow.out")"; done
expect_eq "$(full_lines)" 2
expect_once "Alice > file://note.txt" "$(cat "$E2E_ROOT/follow.out")"
expect_eq "$(find "$dir/files" -type f | wc -l)" 1
expect_eq "$(cat "$dir"/files/*_note.txt)" attached
expect_eq "$(inbox_count Bob)" 0

# Stopped while the disk is still full: status 75, the answer kept for a later run.
follow_faulty
fill_journal
as Alice send Bob "kept 1" >/dev/null 2>&1
wait_full_lines 1
kill -TERM "$VESK_PID"
set +e; wait "$VESK_PID"; rc=$?; set -e
[ "$rc" = 75 ] || fail "the follower stopped on a full disk ended with status $rc: $(cat "$E2E_ROOT/follow.err")"
free_space
expect_once "Alice > kept 1" "$(as Bob)"

# The plain run: status 1 and the advice, both when the poll cannot write
# and when the store fails; the failed store leaves no copy.
as Alice send Bob "plain 1" >/dev/null 2>&1
as Alice sendFile Bob note.txt >/dev/null 2>&1
before=$(copies)
for where in poll store; do
  if [ "$where" = poll ]; then fill ""; else free_space; expect_contains "$(as Bob longpoll -e)" "Received"; fill_journal; fi
  set +e
  VESK_FAULT_ENOSPC_CTL="$ctl" as_faulty Bob >"$E2E_ROOT/plain.out" 2>"$E2E_ROOT/plain.err"
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "the plain run on a full disk ($where) ended with status $rc: $(cat "$E2E_ROOT/plain.err")"
  expect_contains "$(cat "$E2E_ROOT/plain.err")" "disk full at $dir: free some space, then run vesk again"
  expect_not_contains "$(cat "$E2E_ROOT/plain.out")" "Alice > plain 1"
  expect_eq "$(copies)" "$before"
done
free_space
expect_once "Alice > plain 1" "$(as Bob)"
expect_eq "$(find "$dir/files" -type f | wc -l)" 2
echo PASS
