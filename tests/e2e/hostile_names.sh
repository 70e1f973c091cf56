# A hostile peer, using vesk itself, picks its nickname and its texts: they
# never put a file outside the folder meant for it and never reach the
# receiver's terminal as control sequences or as forged lines.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Bob "$A_URL"
user_with_servers Mallory "$A_URL"
bob=$(home_of Bob)
mal=$(home_of Mallory)

# Control bytes that must never reach a terminal raw: ESC, BEL, CR, C1 CSI.
raw_controls() { LC_ALL=C grep -c $'[\x1b\x07\r]\|\xc2\x9b' <<<"$1" || true; }
no_raw_controls() {
  [ "$(raw_controls "$1")" = 0 ] || fail "raw control characters reach the terminal: $(LC_ALL=C grep $'[\x1b\x07\r]\|\xc2\x9b' <<<"$1" | cat -v)"
}

# 1. A nickname that climbs out of the working folder. Both ends would follow
# it if they could; a folder of the right name makes the climb possible.
mkdir -p "$mal/x" "$bob/Bob-x"
out=$(as Mallory invitation create Bob "$A_URL" --my-nickname 'x/../../evil')
expect_eq "$(find "$E2E_ROOT" -maxdepth 1 -name '*.vkiv' | wc -l)" 0
inv=$(sed -n 's/^Vesk invitation \(.*\) created .*/\1/p' <<<"$out")
cp "$mal/$inv" "$bob/climb.vkiv"
out=$(as Bob invitation answer climb.vkiv "$A_URL")
expect_eq "$(find "$E2E_ROOT" -maxdepth 1 -name '*.vkiv' | wc -l)" 0
expect_eq "$(find "$bob/Bob-x" -type f | wc -l)" 0
reply=$(sed -n 's/^Vesk reply \(.*\) created$/\1/p' <<<"$out")
expect_not_contains "$reply" "/"
[ -f "$bob/$reply" ] || fail "the reply $reply is not in Bob's folder"
# Ordinary names give the same file names as ever.
as Mallory invitation create Bob "$A_URL" >/dev/null
[ -f "$mal/Mallory-Bob.vkiv" ] || fail "ordinary invitation file name changed"

# 2. A reply that cannot be written leaves no half-made contact behind.
mkdir "$bob/Bob-Mallory.vkiv"
hand Mallory Bob Mallory-Bob.vkiv
before=$(as Bob contact list)
if as Bob invitation answer Mallory-Bob.vkiv "$A_URL" >/dev/null 2>&1; then fail "answer wrote over a folder"; fi
expect_eq "$(as Bob contact list)" "$before"
mkdir "$mal/Mallory-Carol.vkiv"
before=$(as Mallory contact list)
if as Mallory invitation create Carol "$A_URL" >/dev/null 2>&1; then fail "create wrote over a folder"; fi
expect_eq "$(as Mallory contact list)" "$before"

# 3. A nickname and texts made of terminal sequences and forged lines.
evil=$'Mal\e]0;owned\a\e[2J\r\xc2\x9b31m\nAlice > x'
out=$(as Mallory invitation create Bob "$A_URL" --my-nickname "$evil")
inv=$(sed -n 's/^Vesk invitation \(.*\) created .*/\1/p' <<<"$out")
no_raw_controls "$inv"
cp "$mal/$inv" "$bob/evil.vkiv"
for cmd in "invitation check evil.vkiv" "invitation answer evil.vkiv $A_URL"; do
  out=$(as Bob $cmd 2>&1)
  no_raw_controls "$out"
  expect_not_contains "$out" $'\nAlice > x'
done
reply=$(sed -n 's/^Vesk reply \(.*\) created$/\1/p' <<<"$out")
no_raw_controls "$reply"
cp "$bob/$reply" "$mal/reply.vkiv"
out=$(as Mallory invitation accept reply.vkiv)
step3=$(sed -n 's/^Vesk confirmation \(.*\) created .*/\1/p' <<<"$out")
cp "$mal/$step3" "$bob/step3.vkiv"
out=$(as Bob invitation finalize step3.vkiv)
no_raw_controls "$out"
expect_contains "$out" 'Contact Mal\x1b]0;owned\x07\x1b[2J\r\u009b31m\nAlice > x is now fully activated'
for out in "$(as Bob contact list 2>&1)" "$(as Bob contact show "$evil" 2>&1)"; do
  no_raw_controls "$out"
  expect_not_contains "$out" $'\nAlice > x'
  expect_contains "$out" 'Mal\x1b]0;owned'
done

text=$'hi\e]2;title\a\e[2J\nAlice > forged line\r\xc2\x9b'
as Mallory send Bob "$text" >/dev/null 2>&1
out=$(as Bob)
no_raw_controls "$out"
expect_not_contains "$out" $'\nAlice > forged'
expect_contains "$out" 'hi\x1b]2;title\x07\x1b[2J'
expect_contains "$out" $'\n  | Alice > forged line\\r\\u009b'
# What is stored stays as received.
expect_eq "$(stored_texts Bob $'hi\e]2;title\a\e\\[2J')" $'hi\e]2;title\a\e[2J'

# 4. A nickname that is "Alice" and a zero-width space, and a text that would
# reorder the line it is on: every screen shows the invisible characters,
# while --json keeps the bytes as they came.
zw=$'Alice\xe2\x80\x8b'
no_raw_format() {
  local c
  for c in $'\xe2\x80\x8b' $'\xe2\x80\xae' $'\xe2\x81\xa6'; do
    expect_not_contains "$1" "$c"
  done
}
user_with_servers Eve "$A_URL"
eve=$(home_of Eve)
# The exchange files are found by what their names start or end with, not
# read from the lines that name them: those lines may escape the names.
# Bob knows the real Alice: a name that only looks like hers is pointed out
# when Eve's contact is made and when it is completed.
user_with_servers Alice "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"
lookalike='warning: Alice<U+200B> looks like your contact Alice'
as Eve invitation create Bob "$A_URL" --my-nickname "$zw" >/dev/null
cp "$eve"/Alice?*-Bob.vkiv "$bob/zw.vkiv"
expect_contains "$(as Bob invitation answer zw.vkiv "$A_URL" 2>&1)" "$lookalike"
cp "$bob"/Bob-Alice?*.vkiv "$eve/zw-reply.vkiv"
as Eve invitation accept zw-reply.vkiv >/dev/null
cp "$eve"/*-Bob-step3.vkiv "$bob/zw-step3.vkiv"
expect_contains "$(as Bob invitation finalize zw-step3.vkiv 2>&1)" "$lookalike"
out=$(as Bob contact list)
expect_contains "$out" ') Alice<U+200B> '
no_raw_format "$out"
as Bob contact list --json | python3 -c '
import json, sys
names = [json.loads(l)["name"] for l in sys.stdin.read().splitlines()]
assert sys.argv[1] in names, names
' "$zw" || fail "contact list --json lost the name's bytes"

reorder=$'hi \xe2\x80\xaeexe.txt\xe2\x81\xa6 end'
as Eve send Bob "$reorder" >/dev/null 2>&1
out=$(as Bob)
expect_contains "$out" 'Alice<U+200B> > hi <U+202E>exe.txt<U+2066> end'
no_raw_format "$out"
out=$(as Bob history "$zw")
expect_contains "$out" 'Alice<U+200B> > me: hi <U+202E>exe.txt<U+2066> end'
no_raw_format "$out"
as Bob history "$zw" --json | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin.read().splitlines()]
assert [(r["contact"], r["text"]) for r in rows] == [(sys.argv[1], sys.argv[2])], rows
' "$zw" "$reorder" || fail "history --json lost the bytes"

echo PASS
