# What applying delivery acknowledgements costs, counted in key derivations
# (an iterated S2K of at least 1 MiB, under gdb), never in time. Bob's record
# of Alice asks for acknowledgements (set by the test tool).
#  - Rounds of 10, 20 and 40 texts from Alice: Bob's plain run acknowledges
#    them, and Alice's plain run that applies them is counted. The count
#    grows in proportion to the acknowledgements: the step from 20 to 40 costs
#    at most twice the step from 10 to 20 (looking each message up by opening
#    the rows from the newest down made it about four times).
#  - The conversation then grows to over 1,000 messages (filled by the tool),
#    and Alice applies one acknowledgement of her newest message and one of a
#    uuid no row carries: the unknown one costs no more than the known one
#    (and more than a run with nothing to take in, so it did arrive).
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"
[ -x /usr/bin/gdb ] || skip "gdb is needed to count derivations"

# counted NAME: a plain run of vesk as NAME under gdb; prints how many
# derivations it made.
gdb_script="$E2E_ROOT/count.gdb"
cat >"$gdb_script" <<'EOF'
set pagination off
set confirm off
set print thread-events off
break vesk::pgp::DeriveKey if s2k.type == 3 && s2k.coded >= 192
commands
silent
continue
end
run
info breakpoints
EOF
counted() {
  local out
  out=$(VESK_BIN=/usr/bin/gdb as "$1" -nx -batch -x "$gdb_script" --args "$VESK_BIN" 2>&1 </dev/null) ||
    fail "vesk under gdb failed: $out"
  expect_contains "$out" "exited normally"
  [[ "$out" =~ breakpoint\ already\ hit\ ([0-9]+)\ time ]] || { echo 0; return; }
  echo "${BASH_REMATCH[1]}"
}

acking_pair

declare -A cost
for n in 10 20 40; do
  tool Alice send Bob "round $n" "$n" >/dev/null
  expect_eq "$(as Bob | grep -c "^Alice > round $n ")" "$n"
  expect_eq "$(unacked)" "$n"
  cost[$n]=$(counted Alice)
  expect_eq "$(unacked)" 0
done
echo "derivations applying 10, 20, 40 acknowledgements: ${cost[10]} ${cost[20]} ${cost[40]}" >&2
step1=$((cost[20] - cost[10]))
step2=$((cost[40] - cost[20]))
[ "$step1" -gt 0 ] || fail "20 acknowledgements cost no more than 10: ${cost[10]} ${cost[20]}"
[ "$step2" -le $((2 * step1)) ] ||
  fail "acknowledgements cost more than linearly: 10, 20, 40 cost ${cost[10]}, ${cost[20]}, ${cost[40]}"

# A conversation of over 1,000 messages.
tool Alice fill Bob 1000 >/dev/null
expect_eq "$(stored_row_count Alice)" 1070
newest=$(tool Alice send Bob newest)
expect_contains "$(as Bob)" "Alice > newest"
expect_eq "$(tool Alice received Bob "$newest")" 0
known=$(counted Alice)
[ "$(tool Alice received Bob "$newest")" -gt 0 ] || fail "the acknowledgement of the newest message was not applied"
tool Bob ack Alice "$(cat /proc/sys/kernel/random/uuid)"
as Bob >/dev/null
unknown=$(counted Alice)
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(stored_row_count Alice)" 1071
# A run with nothing to take in: the unknown acknowledgement was opened.
idle=$(counted Alice)
echo "derivations applying one acknowledgement in 1,071 messages: known $known, unknown $unknown, none $idle" >&2
[ "$unknown" -gt "$idle" ] || fail "the acknowledgement of an unknown uuid did not arrive: $unknown derivations, $idle with none"
[ "$unknown" -le "$known" ] || fail "an unknown uuid cost $unknown derivations, a known one $known"
echo PASS
