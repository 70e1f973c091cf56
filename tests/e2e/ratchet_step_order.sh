# Texts that one read collects from both sides of a ratchet step come out
# in the order they were written. Alice writes on her current sending chain
# while a text of Bob's waits for her; reading it turns her ratchet, and what
# she writes next starts a new chain numbered from 0. Bob's read takes both
# chains in one answer and prints and stores them old chain first, each by
# its numbers, with plain runs only.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"

say() { as Alice send Bob "$1" >/dev/null 2>&1 || fail "Alice could not send $1"; }
printed() { as Bob | sed -n 's/^Alice > //p' | tr '\n' ' '; }
# The last $1 texts of Alice in Bob's history, oldest first.
history_tail() {
  as Bob history Alice | sed -nE 's/^#[0-9]+ .* Alice > me: //p' | tail -n "$1" | tr '\n' ' '
}

say m0
expect_eq "$(printed)" "m0 "

# round TAG OLD NEW: Bob writes; Alice writes OLD texts before reading it and
# NEW after; Bob's one read must give all of them in that order.
round() {
  local tag=$1 old=$2 new=$3 i expected=""
  as Bob send Alice "$tag from Bob" >/dev/null 2>&1 || fail "Bob could not send"
  for ((i = 1; i <= old + new; i++)); do
    ((i != old + 1)) || expect_contains "$(as Alice)" "Bob > $tag from Bob"
    say "$tag$i"
    expected+="$tag$i "
  done
  expect_eq "$(printed)" "$expected"
  expect_eq "$(history_tail $((old + new)))" "$expected"
}

# m1..m3 on the chain of m0, then m4 and m5 numbered 0 and 1 on a new one.
round m 3 2
# A longer burst on each side: old numbers 2..6, new ones 0..4.
round p 5 5
echo PASS
