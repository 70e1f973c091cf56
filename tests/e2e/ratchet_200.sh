# 200 messages through the ratchet, 100 each way, in bursts of growing
# length, so the ratchet turns at every change of direction. In some rounds
# both sides send before either reads; in others pairs travel out of order
# over two servers (the later message on the server polled first); and one
# message each way waits on a stopped server across two turns of the ratchet.
# Every message is printed exactly once, at the read it is due.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL" "$B_URL"
user_with_servers Bob "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL,$B_URL" "$A_URL,$B_URL"

declare -A count=([Alice]=0 [Bob]=0)
other() { [ "$1" = Alice ] && echo Bob || echo Alice; }

# send_via FROM SERVER: the next message of FROM over server a or b; its text
# is left in TEXT.
send_via() {
  count[$1]=$((count[$1] + 1))
  TEXT=$(printf '%s-%03d' "$1" "${count[$1]}")
  as "$1" send "$(other "$1")" "$TEXT" -p "$2" >/dev/null 2>&1 || fail "$1 could not send $TEXT over $2"
}

poll_order Alice Bob

# Per reader, the messages due at its next read, and the pairs (later one
# first) whose order must come out reversed.
declare -A due=([Alice]="" [Bob]="") swapped=([Alice]="" [Bob]="") late=()
reversed=0

# burst FROM SIZE PATTERN: plain (server a, up all along), swap (pairs sent
# over the server polled second, then the first) or mixed (servers alternate).
burst() {
  local from=$1 size=$2 pattern=$3 i to prev
  to=$(other "$from")
  for ((i = 0; i < size; i++)); do
    case $pattern in
      plain) send_via "$from" a ;;
      mixed) send_via "$from" "$([ $((i % 2)) = 0 ] && echo a || echo b)" ;;
      swap)
        if [ $((i % 2)) = 0 ] && [ $((i + 1)) -lt "$size" ]; then
          send_via "$from" "$SECOND"
          prev=$TEXT
        else
          send_via "$from" "$FIRST"
          [ $((i % 2)) = 0 ] || swapped[$to]+="$TEXT>$prev "
        fi
        ;;
    esac
    due[$to]+="$TEXT "
  done
}

# read_all NAME: one plain run prints exactly the messages due, each once,
# the swapped pairs later one first. While B is down the run says so and
# ends with status 1, after printing what A had.
B_DOWN=0
read_all() {
  local name=$1 from out text pair rc
  from=$(other "$name")
  set +e; out=$(as "$name" 2>"$E2E_ROOT/read.err"); rc=$?; set -e
  if [ "$B_DOWN" = 1 ]; then
    [ "$rc" = 1 ] || fail "$name's read with B down ended with status $rc"
    expect_contains "$(cat "$E2E_ROOT/read.err")" "$B_URL"
  else
    [ "$rc" = 0 ] || fail "$name's read failed: $(cat "$E2E_ROOT/read.err")"
  fi
  out=$(grep "^$from > " <<<"$out" || true)
  for text in ${due[$name]}; do
    [ "$(grep -cx "$from > $text" <<<"$out")" = 1 ] || fail "$name did not print $text once: $out"
  done
  expect_eq "$(grep -c . <<<"$out" || true)" "$(wc -w <<<"${due[$name]}")"
  for pair in ${swapped[$name]}; do
    [ "$(grep -nx "$from > ${pair%>*}" <<<"$out" | cut -d: -f1)" -lt \
      "$(grep -nx "$from > ${pair#*>}" <<<"$out" | cut -d: -f1)" ] || fail "$pair did not arrive out of order: $out"
    reversed=$((reversed + 1))
  done
  due[$name]="" swapped[$name]=""
}

# Rounds: Alice sends, Bob reads, Bob sends, Alice reads; in a crossing round
# both send first. Sizes 1..13 and 8, each way, plus the late message: 100.
sizes=(1 2 3 4 5 6 7 8 9 10 11 12 13 8)
patterns=(plain swap cross swap plain cross plain plain swap cross swap plain cross swap)
for r in "${!sizes[@]}"; do
  size=${sizes[$r]} pattern=${patterns[$r]}
  if [ "$r" = 6 ]; then
    # One message each way waits on B while it is down for two rounds.
    send_via Alice b
    late[Bob]=$TEXT
    send_via Bob b
    late[Alice]=$TEXT
    stop_server B
    B_DOWN=1
  fi
  if [ "$r" = 8 ]; then
    resume_server B
    B_DOWN=0
    due[Bob]+="${late[Bob]} " due[Alice]+="${late[Alice]} "
  fi
  if [ "$pattern" = cross ]; then
    burst Alice "$size" mixed
    burst Bob "$size" mixed
    read_all Bob
    read_all Alice
  else
    burst Alice "$size" "$pattern"
    read_all Bob
    burst Bob "$size" "$pattern"
    read_all Alice
  fi
done
expect_eq "${count[Alice]}" 100
expect_eq "${count[Bob]}" 100
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(inbox_count Bob)" 0
echo "server $FIRST polled first; $reversed pairs opened later one first" >&2
[ "$reversed" -ge 20 ] || fail "only $reversed pairs came out of order"
echo PASS
