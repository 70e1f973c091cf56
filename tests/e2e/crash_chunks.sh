# A receiver killed (SIGKILL, at each sync the fault shim counts) while it
# consumes an answer holding every chunk of a file, then run again: over the
# two runs the file is printed once, stored once and its plain copy is whole,
# wherever the kill came (after the chunks were kept, before the commit, too);
# and the folder of sealed chunks stays its stored copy, marked put together:
# neither expiry nor deleting the contact without --purge takes it.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
python3 - "$(home_of Alice)/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["chunksize"] = 1024; json.dump(c, open(p, "w"))
PY
head -c 3000 /dev/urandom >"$(home_of Alice)/f.bin"
as Alice sendFile Bob f.bin >/dev/null 2>&1 || fail "Alice could not send f.bin"
expect_contains "$(as Bob longpoll -e)" "Received 3 message(s)"

transfers() { find "$(identity_dir Bob)/chunks" -mindepth 2 -maxdepth 2 -type d 2>/dev/null; }
rows=$(stored_row_count Bob)
snapshot_home Bob
clean_syncs Bob
expect_once "Alice > file://f.bin" "$(cat "$E2E_ROOT/clean.out")"

for k in $(seq "$syncs"); do
  restore_home Bob
  set +e
  VESK_FAULT_KILL_AT_SYNC=$k as_faulty Bob >"$E2E_ROOT/killed.out" 2>/dev/null
  rc=$?
  set -e
  expect_eq "$rc" 137
  run Bob
  [ "$rc" = 0 ] || fail "the run after a kill at sync $k failed ($rc): $out"
  printed=$(cat "$E2E_ROOT/killed.out"; echo "$out")
  expect_once "Alice > file://f.bin" "$printed" "kill at sync $k"
  expect_eq "$(stored_row_count Bob)" $((rows + 1))
  copy=$(as Bob history Alice 2>/dev/null | sed -n 's/^    file: //p' | grep '_f.bin$')
  [ -n "$copy" ] || fail "no plain copy of f.bin (kill at sync $k)"
  cmp -s "$copy" "$(home_of Alice)/f.bin" || fail "the plain copy differs (kill at sync $k)"
  expect_eq "$(transfers | wc -l)" 1
  [ -e "$(transfers)/done" ] || fail "the stored copy is not marked put together (kill at sync $k)"
done

# Long after its last chunk, with the shortest age there is, and unmarked (as
# when marking failed): what is whole is kept all the same.
find "$(identity_dir Bob)/chunks" -type f -exec touch -d '2 hours ago' {} +
python3 - "$(home_of Bob)/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["incoming_file_max_age"] = 1; json.dump(c, open(p, "w"))
PY
rm "$(transfers)/done"
run Bob
expect_not_contains "$out" "given up"
expect_eq "$(transfers | wc -l)" 1
run Bob contact delete Alice -y
expect_eq "$rc" 0
expect_eq "$(transfers | wc -l)" 1
echo PASS
