# A conversation read back with `vesk history` on both sides. Alice and Bob
# exchange texts and files both ways, each asking the other for delivery
# acknowledgements (set by the test tool: no command sets it); then each
# side's history shows every message once, in order, with its direction, the
# files (the received copy where receiving put it), the server's
# acknowledgement of what was sent and the contact's delivery acknowledgement.
# Paging with -n and --before, a text that tries to drive the terminal, and
# bad arguments.
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

tool() { VESK_BIN="$VESK_PEERFLAG" as "$@"; }
run() { set +e; out=$(as "$@" 2>"$E2E_ROOT/err"); rc=$?; err=$(cat "$E2E_ROOT/err"); set -e; }

start_server A
start_server B
user_with_servers Alice "$A_URL"
user_with_servers Bob "$B_URL"
file_handshake Alice Bob "$A_URL" "$B_URL"
expect_eq "$(tool Alice set Bob)" "SendDeliveryAck set for Bob"
expect_eq "$(tool Bob set Alice)" "SendDeliveryAck set for Alice"

# Nothing said yet: an empty history, status 0.
run Alice history Bob
expect_eq "$rc" 0
expect_eq "$(grep -c '^#' <<<"$out" || true)" 0

printf 'picture bytes' >"$(home_of Alice)/cat.png"
printf 'notes of Bob' >"$(home_of Bob)/notes.txt"
as Alice send Bob "hello Bob" >/dev/null 2>&1
as Alice sendFile Bob cat.png >/dev/null 2>&1
as Bob >/dev/null
as Bob send Alice "hello Alice" >/dev/null 2>&1
as Bob sendFile Alice notes.txt >/dev/null 2>&1
as Bob send Alice $'bad\e[2J\rline' >/dev/null 2>&1
as Alice >/dev/null  # takes Bob's messages and the acknowledgements of hers
as Alice send Bob "last word" >/dev/null 2>&1
as Bob >/dev/null    # also takes Alice's acknowledgements
as Alice >/dev/null

time_re='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
uuid_re='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'

# check_history USER CONTACT EXPECTED...: the message lines (#N time
# direction: text) of USER's history of CONTACT, in order, each once, with
# the time cut out; every sent message carries the server's acknowledgement
# and the delivery acknowledgement (all were delivered).
check_history() {
  local user=$1 contact=$2; shift 2
  local out lines expected
  out=$(as "$user" history "$contact")
  lines=$(grep -E '^#' <<<"$out" | sed -E "s|^(#[0-9]+) $time_re |\1 |")
  expected=$(printf '%s\n' "$@")
  [ "$lines" == "$expected" ] || fail "$user's history of $contact:
$out
expected the lines:
$expected"
  # Details follow their message line: each sent one has both acknowledgements.
  local sent acked delivered
  sent=$(grep -cE '^#[0-9]+ [^ ]+ [^ ]+ me > ' <<<"$out")
  acked=$(grep -cE "^    server acknowledgement: $time_re $uuid_re\$" <<<"$out")
  delivered=$(grep -cE "^    delivered: $time_re\$" <<<"$out")
  [ "$acked" = "$sent" ] && [ "$delivered" = "$sent" ] ||
    fail "$user: $sent sent, $acked acknowledged by the server, $delivered delivered:
$out"
  HISTORY=$out
}

check_history Alice Bob \
  "#1 me > Bob: hello Bob" \
  "#2 me > Bob: image://cat.png" \
  "#3 Bob > me: hello Alice" \
  "#4 Bob > me: file://notes.txt" \
  '#5 Bob > me: bad\x1b[2J\x0dline' \
  "#6 me > Bob: last word"
# Bob's file: where receiving put it, with its content.
copy=$(grep -A1 -E '^#4 ' <<<"$HISTORY" | sed -n 's/^    file: //p')
[[ "$copy" == "$(identity_dir Alice)/files/"*_notes.txt ]] || fail "no received copy for #4: $HISTORY"
expect_eq "$(cat "$copy")" "notes of Bob"
# No escape character reached the terminal.
if grep -q $'\e' <<<"$HISTORY"; then fail "an escape sequence reached the terminal"; fi

check_history Bob Alice \
  "#1 Alice > me: hello Bob" \
  "#2 Alice > me: image://cat.png" \
  "#3 me > Alice: hello Alice" \
  "#4 me > Alice: file://notes.txt" \
  '#5 me > Alice: bad\x1b[2J\x0dline' \
  "#6 Alice > me: last word"
copy=$(grep -A1 -E '^#2 ' <<<"$HISTORY" | sed -n 's/^    file: //p')
expect_eq "$(cat "$copy")" "picture bytes"

# Paging: the last two, then the two before them, then what is left.
page() { as Alice history Bob "$@" | { grep -E '^#' || true; } | sed -E 's/^(#[0-9]+) .*/\1/' | tr '\n' ' '; }
expect_eq "$(page -n 2)" "#5 #6 "
expect_eq "$(page -n 2 --before 5)" "#3 #4 "
expect_eq "$(page --before 3)" "#1 #2 "
expect_eq "$(page --before 1)" ""
expect_eq "$(page -n 100 --before 99)" "#1 #2 #3 #4 #5 #6 "

# Bad arguments: a clear error, status 1.
for args in "history" "history Nobody" "history Bob -n 0" "history Bob -n x" "history Bob --before -3"; do
  # shellcheck disable=SC2086
  run Alice $args
  expect_eq "$rc" 1
  [ -n "$err" ] || fail "no error for: $args"
done
run Alice history Nobody
expect_contains "$err" "contact not found: Nobody"
echo PASS
