# Files in chunks from contacts whose client lies in its file fields (the
# peerflag tool seals chunks with the fields it is given). What can never be
# put together is called damaged once, at once; a file is put together once
# whatever repeats; one contact's file never replaces another's; what stalls
# costs what was kept, is reported once, expires and goes with its contact.
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
user_with_servers Carol "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
file_handshake Carol Bob "$S_URL" "$S_URL"

# forge NAME CONTACT CHUNK...: chunks TRANSFER/NAME/SIZE/COUNT/INDEX/LENGTH[/FILL]
# sealed by NAME for CONTACT, posted in one request.
forge() { local who=$1; shift; VESK_BIN="$VESK_PEERFLAG" as "$who" chunks "$@" >/dev/null || fail "forging chunks failed"; }
uuid() { cat /proc/sys/kernel/random/uuid; }
later() { NO_FAKE_STAT=1 CLOCK_Bob=$1 run Bob "${@:2}"; }  # the clock moves, not the chunks' dates
once_in() { expect_eq "$(grep -cF -- "$1" <<<"$2" || true)" 1; }  # NEEDLE HAYSTACK: one line holds it
# server_clock OFFSET: S again, on the clock Bob's later runs keep ("" for the
# true one), so that their polls go through.
server_clock() {
  stop_server S
  if [ -z "$1" ]; then resume_server S; return; fi
  LD_PRELOAD="$(faketime_lib)" FAKETIME="$1" FAKETIME_DONT_FAKE_MONOTONIC=1 resume_server S
}
chunk_dirs() { find "$(identity_dir Bob)/chunks" -mindepth 2 -maxdepth 2 -type d 2>/dev/null | wc -l; }

# --- Fields that can never make a file: damaged at once, said once. ---
# case: name|its chunks (transfer T)
cases=(
  "size-over.bin|T/size-over.bin/5000/2/0/1000 T/size-over.bin/5000/2/1/1000"
  "size-under.bin|T/size-under.bin/1500/2/0/1000 T/size-under.bin/1500/2/1/1000"
  "two-lengths.bin|T/two-lengths.bin/2000/2/0/1000 T/two-lengths.bin/2000/2/0/500 T/two-lengths.bin/2000/2/1/1000"
  "two-counts.bin|T/two-counts.bin/3000/3/0/1000 T/two-counts.bin/3000/2/1/1000"
  "short-middle.bin|T/short-middle.bin/2500/3/0/1000 T/short-middle.bin/2500/3/1/500"
)
forged=()
for c in "${cases[@]}"; do
  t=$(uuid)
  for s in ${c#*|}; do forged+=("$t${s#T}"); done
done
forge Alice Bob "${forged[@]}"
run Bob
expect_eq "$rc" 0
for c in "${cases[@]}"; do
  once_in "the file ${c%%|*} from Alice arrived damaged and was not kept" "$out"
done
later +2h
for c in "${cases[@]}"; do
  expect_not_contains "$out" "${c%%|*}"
done
expect_not_contains "$(as Bob queue 2>&1)" "Incoming file"

# --- One answer with a chunk twice: one file, one row, no damage. ---
# case: name|fill of the repeated last chunk (its first came with "b")
cases=("same.bin|b" "other-octets.bin|c")
forged=()
for c in "${cases[@]}"; do
  t=$(uuid)
  forged+=("$t/${c%%|*}/3000/2/0/2000/a" "$t/${c%%|*}/3000/2/1/1000/b" "$t/${c%%|*}/3000/2/1/1000/${c#*|}")
done
rows=$(stored_row_count Bob)
forge Alice Bob "${forged[@]}"
run Bob
expect_eq "$rc" 0
for c in "${cases[@]}"; do
  expect_once "Alice > file://${c%%|*}" "$out"
  expect_not_contains "$out" "${c%%|*} from Alice arrived damaged"
done
expect_eq "$(stored_row_count Bob)" $((rows + ${#cases[@]}))
copy=$(sed -n 's/^    file: //p' <<<"$out" | grep '_same.bin$')
expect_eq "$(cat "$copy")" "$(head -c 2000 /dev/zero | tr '\0' a)$(head -c 1000 /dev/zero | tr '\0' b)"

# A chunk of a file put together by an earlier run, delivered again later,
# makes nothing.
forge Alice Bob "${forged[1]}" "${forged[0]}"
run Bob
expect_eq "$rc" 0
expect_not_contains "$out" "same.bin"
expect_eq "$(stored_row_count Bob)" $((rows + ${#cases[@]}))

# --- Two contacts, one transfer uuid and name: two files. ---
t=$(uuid)
forge Alice Bob "$t/f.bin/3000/2/0/2000/a" "$t/f.bin/3000/2/1/1000/b"
run Bob
expect_once "Alice > file://f.bin" "$out"
forge Carol Bob "$t/f.bin/3000/2/0/2000/x" "$t/f.bin/3000/2/1/1000/y"
run Bob
expect_once "Carol > file://f.bin" "$out"
from_alice=$(as Bob history Alice 2>/dev/null | sed -n 's/^    file: //p' | grep '_f.bin$')
from_carol=$(as Bob history Carol 2>/dev/null | sed -n 's/^    file: //p' | grep '_f.bin$')
[ -n "$from_alice" ] && [ -n "$from_carol" ] || fail "history lost a file: [$from_alice] [$from_carol]"
expect_eq "$(head -c 1 "$from_alice")$(tail -c 1 "$from_alice")" "ab"
expect_eq "$(head -c 1 "$from_carol")$(tail -c 1 "$from_carol")" "xy"

# --- A name that would drive the terminal: escaped on the receiving bar. ---
forge Alice Bob "$(uuid)/evil"$'\x1b'"[31m.bin/3000/2/0/2000"
at_tty Bob ""
expect_eq "$rc" 0
expect_contains "$out" 'receiving evil\x1b[31m.bin from Alice'
expect_not_contains "$out" $'evil\x1b'

# --- Files that stall: the count of missing chunks costs what is kept. ---
# Each claims a million chunks and sends one.
forged=()
for _ in $(seq 20); do forged+=("$(uuid)/stalled.bin/1048576/1048576/0/1"); done
forge Alice Bob "${forged[@]}"
run Bob
expect_eq "$rc" 0
# walked: the chunk numbers looked at to list what is missing, over the run.
walked() { sed -n 's/.*msg=IncompleteFiles.* walked=\([0-9]*\).*/\1/p' <<<"$1" | awk '{ s += $1 } END { print s + 0 }'; }
out=$(VESK_LOG=debug NO_FAKE_STAT=1 CLOCK_Bob=+2h as Bob 2>&1) || true  # the server finds the clock ahead
expect_contains "$out" ": 1048575 of 1048576 chunks missing (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, ...)"
expect_contains "$out" "18 more files from Alice are incomplete"  # with the escaped one
grep -q "msg=IncompleteFiles" <<<"$out" || fail "no count of the chunk numbers walked: $out"
(( $(walked "$out") <= 21 * 11 )) || fail "the stalled report walked $(walked "$out") chunk numbers for 21 kept chunks"
out=$(VESK_LOG=debug as Bob queue 2>&1)
expect_eq "$(grep -c '^Incoming file .* from Alice' <<<"$out")" 10  # naming one opens a chunk
expect_contains "$out" "11 more incoming files from Alice are not all in yet"
(( $(walked "$out") <= 21 * 11 )) || fail "vesk queue walked $(walked "$out") chunk numbers for 21 kept chunks"
# Reported once, not at every run.
later +3h
expect_not_contains "$out" "incomplete"
# Kept until the setting's age (7 days by default), then gone.
server_clock +6d
later +6d
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 30  # 20 stalled, the escaped one, five damaged, four put together
server_clock +8d
later +8d
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 4
server_clock ""
expect_not_contains "$(as Bob queue 2>&1)" "Incoming file"
python3 - "$(home_of Bob)/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["incoming_file_max_age"] = 3600; json.dump(c, open(p, "w"))
PY
t=$(uuid)
forge Alice Bob "$t/soon.bin/3000/2/0/2000"
run Bob
# A run that could not ask its server gives nothing up: the rest may wait there.
stop_server S
later +2h
expect_eq "$rc" 1
expect_eq "$(chunk_dirs)" 5
resume_server S
server_clock +2h
# Nor one whose contact another run holds (the follower, say): that run may be
# keeping chunks of it; the lock file's name is the contact's folder's name.
alice=$(basename "$(dirname "$(find "$(identity_dir Bob)/chunks" -mindepth 2 -maxdepth 2 -name "$t")")")
exec 9>"$(identity_dir Bob)/locks/$alice"
flock 9
later +2h
exec 9>&-
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 5
later +2h
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 4
server_clock ""

# --- A deleted contact's incomplete files go with it. ---
forge Alice Bob "$(uuid)/left.bin/3000/2/0/2000"
run Bob
expect_eq "$(chunk_dirs)" 5
run Bob contact delete Alice -y
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 4  # Alice's files put together stay with her history
run Bob contact delete Carol -y --purge
expect_eq "$rc" 0
expect_eq "$(chunk_dirs)" 3
echo PASS
