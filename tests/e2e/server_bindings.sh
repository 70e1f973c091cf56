# What a poll's lookup proofs cost the server stays bounded:
#  - a key is bound by what it is, once: many framings of one key's packets,
#    each proven, bind one key;
#  - a poll names each key once (however framed) and a bounded number of
#    keys (400 beyond);
#  - a poll that is refused binds nothing (no long-poll slot, a short disk),
#    and a short disk refuses a binding as it refuses a post (507), while
#    polls of what is bound still drain;
#  - bindings are bounded per client address (429) and in all (507).
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/outsider.sh"

REFRAME="$(dirname "$0")/support/reframe.py"
# expect_bound DIR N WHAT: the server in DIR holds N bound lookup keys.
expect_bound() {
  local n
  n=$(sqlite3 "$1/messages.db" "SELECT count(*) FROM bound_keys")
  [ "$n" = "$2" ] || fail "$3: $n bound lookup keys, expected $2"
}

start_server S
for who in a b c d; do outsider "$who" keygen >/dev/null || fail "gpg could not make a key"; done
key=$(field key "$(outsider a key)")
python3 "$REFRAME" keys 1100 "$key" >"$E2E_ROOT/framings" || fail "the key could not be framed"

# Framings of a's key, each proven in a poll of its own: one binding.
for i in 1 2 3 4; do
  out=$(outsider a poll "$S_URL" --sign --to "$(sed -n "${i}p" "$E2E_ROOT/framings")")
  expect_field "$out" status 200 "a poll of framing $i of one key"
done
expect_bound "$S_DIR" 1 "bindings after four framings of one key"

# what|client|keys file|proof|body: refused whole, with a clear text, binding nothing.
printf '%s\n%s\n' "$(field key "$(outsider b key)")" "$(field key "$(outsider b key)")" >"$E2E_ROOT/twice"
sed -n 5,12p "$E2E_ROOT/framings" >"$E2E_ROOT/framed"
head -n1025 "$E2E_ROOT/framings" >"$E2E_ROOT/many"
for row in "one key named twice|b|twice|--sign|names a lookup key twice" \
  "eight framings of one key|a|framed|--sign|names a lookup key twice" \
  "1025 keys|a|many||at most 1024 lookup keys"; do
  IFS='|' read -r what who file proof text <<<"$row"
  # shellcheck disable=SC2086 # $proof is one flag or none
  out=$(outsider "$who" poll "$S_URL" $proof --keys-file "$E2E_ROOT/$file")
  expect_field "$out" status 400 "a poll of $what"
  expect_contains "$(field body "$out")" "$text"
done
expect_bound "$S_DIR" 1 "bindings after refused polls"

# A refused long poll and a short disk bind nothing; the key stays
# collectable by a poll that does not prove it, as it was. On the short disk
# a key bound before still drains for its owner.
start_server NOSLOT --max-long-polls 0
start_server SHORT
expect_field "$(outsider a poll "$SHORT_URL" --sign)" status 200 "a binding while the disk has room"
stop_server SHORT
echo "--min-free-disk=18446744073709551615" >"$SHORT_DIR/flags"
resume_server SHORT
ckey=$(field key "$(outsider c key)")
for row in "NOSLOT|--hold 5|503|full" "SHORT||507|full"; do
  IFS='|' read -r name how status kind <<<"$row"
  url_var="${name}_URL" dir_var="${name}_DIR"
  # shellcheck disable=SC2086 # $how is one option or none
  out=$(outsider c poll "${!url_var}" --sign $how)
  expect_field "$out" status "$status" "a proven poll on $name"
  expect_field "$out" vesk-refusal "$kind" "a proven poll on $name"
  [ "$name" = SHORT ] && expect_contains "$(field body "$out")" "disk is full"
  expect_bound "${!dir_var}" "$([ "$name" = SHORT ] && echo 1 || echo 0)" "bindings after a refused poll on $name"
  expect_field "$(outsider d poll "${!url_var}" --to "$ckey")" status 200 "an unproven poll on $name of a key never bound"
done
expect_field "$(outsider a poll "$SHORT_URL" --sign)" status 200 "a proven poll of a bound key on a short disk"

# Per address and in all: two keys from 127.0.0.1, three in all.
start_server CAP --bindings-per-address 2 --max-bindings 3
for row in "a|127.0.0.1|200" "b|127.0.0.1|200" "c|127.0.0.1|429|from this address" "a|127.0.0.1|200" \
  "c|127.0.0.2|200" "d|127.0.0.3|507|bound lookup keys as it may"; do
  IFS='|' read -r who from status text <<<"$row"
  out=$(outsider "$who" --source "$from" poll "$CAP_URL" --sign)
  expect_field "$out" status "$status" "$who proving its key from $from"
  [ -z "${text:-}" ] || expect_contains "$(field body "$out")" "$text"
  text=
done
expect_bound "$CAP_DIR" 3 "bindings in all"
echo PASS
