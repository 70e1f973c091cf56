# Files larger than one message travel as numbered chunks, each its own
# message: the receiver keeps them sealed as they come, puts the file
# together once all are in and checks it byte for byte; a chunk the server
# refuses waits in the sender's queue and follows; one that never comes is
# reported. Progress bars show at a terminal only; memory stays about a few
# chunks whatever the file's size (FILE_MIB, default 30).
. "$(dirname "$0")/support/lib.sh"

start_server S --quota-bytes 0
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
mib=$((1024 * 1024))
size_mib=${FILE_MIB:-30}

# peak NAME ARGS...: vesk as NAME with no input; sets out (both streams), rc
# and kb, the run's peak resident size.
cat >"$E2E_ROOT/peak" <<'PY'
#!/usr/bin/python3
import os, resource, subprocess, sys
rc = subprocess.call([os.environ["REAL_VESK"]] + sys.argv[1:])
with open(os.environ["PEAK_FILE"], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(rc)
PY
chmod +x "$E2E_ROOT/peak"
peak() {
  set +e
  local real=$VESK_BIN
  out=$(REAL_VESK="$real" VESK_BIN="$E2E_ROOT/peak" PEAK_FILE="$E2E_ROOT/kb" as "$@" 2>&1 </dev/null)
  rc=$?
  set -e
  kb=$(cat "$E2E_ROOT/kb")
}
# received_copy NAME FILE: the plain copy NAME's plain run printed for FILE.
received_copy() { sed -n 's/^    file: //p' <<<"$out" | grep "_$2\$" | tail -n1; }

head -c $((size_mib * mib)) /dev/urandom >"$(home_of Alice)/big.bin"
want=$(sha256sum <"$(home_of Alice)/big.bin")

# Sent whole in a pipe: no bar, one acknowledgement line, status 0.
peak Alice sendFile Bob big.bin
expect_eq "$rc" 0
expect_once "Message received by server : $(sed -n 's/^Message received by server : //p' <<<"$out" | head -n1)" "$out"
expect_not_contains "$out" "sending big.bin"
sent_kb=$kb

peak Bob
expect_eq "$rc" 0
expect_once "Alice > file://big.bin" "$out"
expect_not_contains "$out" "receiving big.bin"
copy=$(received_copy Bob big.bin)
[ -n "$copy" ] || fail "no file line for big.bin: $out"
expect_eq "$(sha256sum <"$copy")" "$want"
recv_kb=$kb
echo "peak resident size for ${size_mib} MiB: sender $((sent_kb / 1024)) MB, receiver $((recv_kb / 1024)) MB" >&2
# Whatever the file's size: sealing one 4 MiB chunk takes about 40 MB above
# a run's 30; the receiver opens the chunks of one answer side by side (an
# 8 MiB answer holds a full chunk and at most a short last one), seen at
# 96 to 110 MB for 30 MiB and 82 MB for 200 MiB.
(( sent_kb < 120 * 1024 )) || fail "the sender held $((sent_kb / 1024)) MB for a ${size_mib} MiB file"
(( recv_kb < 140 * 1024 )) || fail "the receiver held $((recv_kb / 1024)) MB for a ${size_mib} MiB file"

# The sender's history holds the file once; the receiver acknowledged it
# once whole, and Alice's next run reads that.
as Alice >/dev/null 2>&1
out=$(as Alice history Bob 2>&1)
expect_once "$(grep 'me > Bob: file://big.bin' <<<"$out")" "$out"
[ -z "${FILE_MIB:-}" ] || { echo PASS; exit 0; }

# Smaller chunks from here on: 1 MiB.
python3 - "$(home_of Alice)/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["chunksize"] = 1048576; json.dump(c, open(p, "w"))
PY

# At a terminal both sides show a bar; with --json in a pipe, none, and one
# result line.
head -c $((3 * mib)) /dev/urandom >"$(home_of Alice)/tty.bin"
at_tty Alice "" sendFile Bob tty.bin
expect_eq "$rc" 0
expect_contains "$out" "sending tty.bin ["
expect_contains "$out" "3.1 MB / 3.1 MB"
at_tty Bob ""
expect_eq "$rc" 0
expect_contains "$out" "receiving tty.bin from Alice ["
expect_contains "$out" "Alice > file://tty.bin"
head -c $((2 * mib + 5)) /dev/urandom >"$(home_of Alice)/json.bin"
run Alice --json sendFile Bob json.bin
expect_eq "$rc" 0
expect_not_contains "$out" "sending json.bin"
expect_contains "$out" '"status":"sent"'
run Bob --json
expect_contains "$out" '"text":"file://json.bin"'
expect_not_contains "$out" "receiving json.bin"

# The server holds 3.5 MB for Bob: of eight 1 MiB chunks, three are posted
# and five wait in Alice's queue (status 75); Bob has part of a file, which
# his queue lists and, once it has stalled for an hour, his plain run reports.
stop_server S
printf '%s\n' --quota-bytes 3500000 >"$S_DIR/flags"
resume_server S
head -c $((8 * mib)) /dev/urandom >"$(home_of Alice)/mid.bin"
run Alice sendFile Bob mid.bin
expect_eq "$rc" 75
expect_contains "$out" "quota exceeded"
expect_contains "$out" "File queued: 5 of 8 chunks wait; the next run of vesk posts them"
out=$(as Alice queue 2>&1)
expect_contains "$out" "Bob: 5 message(s) waiting"
expect_contains "$out" "file://mid.bin (chunk 8)"
run Bob
expect_eq "$rc" 0
expect_not_contains "$out" "Alice > file://mid.bin"
out=$(as Bob queue 2>&1)
expect_contains "$out" "Incoming file mid.bin from Alice: 3.1 MB of 8.4 MB (3 of 8 chunks), last chunk "
out=$(as Bob --json queue 2>/dev/null)
expect_contains "$out" '"type":"file","contact":"Alice"'
expect_contains "$out" '"text":"mid.bin","attempts":null,"size":8388608,"received":3145728,"chunks":8,"missing":5'
# The clock moves, not the chunks' dates: libfaketime would shift both.
NO_FAKE_STAT=1 CLOCK_Bob=+2h run Bob
expect_contains "$out" "the file mid.bin from Alice is incomplete since "
expect_contains "$out" ": 5 of 8 chunks missing (4, 5, 6, 7, 8); ask Alice to send it again"

# Alice's next run posts three more and keeps two: her copy is not on the
# server yet, whatever the server said of the chunks it took.
run Alice
# mid_entry: mid.bin's entry in Alice's history.
mid_entry() { as Alice history Bob 2>&1 | awk '/file:\/\/mid.bin/ { p = 1; print; next } /^#/ { p = 0 } p'; }
out=$(mid_entry)
expect_contains "$out" "me > Bob: file://mid.bin"
expect_not_contains "$out" "server acknowledgement"
expect_contains "$out" "queued: no server has taken it yet"
# Bob takes those; Alice posts the last two now rather than after the
# back-off, and the file is whole on both sides.
run Bob
expect_not_contains "$out" "Alice > file://mid.bin"
run Alice queue retry Bob
expect_eq "$rc" 0
run Bob
expect_eq "$rc" 0
expect_once "Alice > file://mid.bin" "$out"
expect_eq "$(sha256sum <"$(received_copy Bob mid.bin)")" "$(sha256sum <"$(home_of Alice)/mid.bin")"
expect_contains "$(as Bob queue 2>&1)" "No message waits to be posted."
expect_not_contains "$(as Bob queue 2>&1)" "Incoming file"
expect_contains "$(mid_entry)" "server acknowledgement"

# A file that would take more than 1048576 chunks is refused before anything
# is read (a sparse 1 GiB and a bit, at 1 KiB chunks).
python3 - "$(home_of Alice)/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["chunksize"] = 1024; json.dump(c, open(p, "w"))
PY
truncate -s $((1024 * mib + 1)) "$(home_of Alice)/huge.bin"
run Alice sendFile Bob huge.bin
expect_eq "$rc" 1
expect_contains "$out" "huge.bin would go in 1048577 chunks, and a file may have at most 1048576"
expect_contains "$out" "raise chunksize"
echo PASS
