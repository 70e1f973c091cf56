# A server invitation link: Bob declines it once, answers it later with -y,
# then plain runs on both sides complete steps 3 and 4 by polling alone.
# --format takes any value and changes nothing.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"

link=$(as Alice server-invitation create Bob "$S_URL" --format x 2>"$E2E_ROOT/create.err" | grep '^vesk://')
[[ "$link" =~ ^vesk://http//127\.0\.0\.1:[0-9]+\?[A-Za-z0-9]{4}$ ]] || fail "bad link [$link]"
# The link alone on standard output; how long it lives and what comes next
# beside it, and no QR code where no one looks at a terminal.
err=$(cat "$E2E_ROOT/create.err")
[[ "$err" =~ The\ link\ works\ once,\ until\ [0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ \(local\ time\) ]] || fail "no expiry: $err"
expect_contains "$err" "  vesk server-invitation get $link"
expect_contains "$err" "Your next vesk run after they answer makes Bob a contact."
expect_not_contains "$err" $'\u2588'
# At a terminal, the QR code of the link, white on black.
at_tty Alice "" server-invitation create Carol "$S_URL"
expect_contains "$out" $'\033[40;97m'
expect_contains "$out" $'\u2588'
# The blocks read back (as a phone would: an image to zbar) give the link printed.
qrlink=$(grep -o 'vesk://[^[:space:]]*' <<<"$out" | head -n1)
printf '%s\n' "$out" >"$E2E_ROOT/qr.txt"
/usr/bin/python3 - "$E2E_ROOT/qr.txt" "$E2E_ROOT/qr.pgm" <<'PY'
import re, sys
rows = []
for line in open(sys.argv[1], encoding='utf-8').read().splitlines():
    m = re.search('\x1b\\[40;97m(.*)\x1b\\[0m', line)
    if not m:
        continue
    top, bottom = [], []
    for ch in m.group(1):
        top.append(255 if ch in '\u2588\u2580' else 0)
        bottom.append(255 if ch in '\u2588\u2584' else 0)
    rows += [top, bottom]
scale = 8
with open(sys.argv[2], 'wb') as f:
    f.write(b'P5 %d %d 255\n' % (len(rows[0]) * scale, len(rows) * scale))
    for r in rows:
        line = bytes(v for v in r for _ in range(scale))
        f.write(line * scale)
PY
expect_eq "$(zbarimg --raw -q "$E2E_ROOT/qr.pgm" 2>/dev/null)" "$qrlink"
as Alice contact delete Carol -y >/dev/null 2>&1
expect_contains "$(as Alice contact list)" "0) Bob (invitation not finalized)"
expect_contains "$(as Alice queue)" "Invitation with Bob not finished"
expect_contains "$(as Alice queue --json 2>/dev/null)" '{"type":"invitation","contact":"Bob","time":null,"text":null,"attempts":null}'

# Declined at the prompt: nothing is posted, and the link can be taken later.
out=$(printf 'n\n\n\n\n' | as Bob server-invitation get "$link")
expect_contains "$out" "Invitation from: Alice"
expect_not_contains "$out" "Invitation accepted"

out=$(as Bob server-invitation get "$link" -y --format "" 2>"$E2E_ROOT/get.err")
expect_contains "$out" "Invitation from: Alice"
expect_contains "$out" "who says: I'm your friend !"
expect_contains "$out" "=> Automatically accepting !"
# The expiry ends the line; the date it means goes to standard error.
[[ "$out" =~ Invitation\ accepted,\ expiry\ for\ Alice\ to\ finalize\ is\ \ [0-9]+$ ]] || fail "no expiry: $out"
[[ "$(cat "$E2E_ROOT/get.err")" =~ Expiry:\ [0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9:]{8}\ local\ time ]] ||
  fail "no expiry date: $(cat "$E2E_ROOT/get.err")"
expect_contains "$(as Bob contact list)" "0) Alice (invitation not finalized)"

# Each side's run that completes the contact says so, once.
out=$(as Alice 2>&1)  # step 3: Alice completes and posts her card
expect_once "Bob is now a contact: send with vesk send Bob <message>" "$out"
out=$(as Alice contact list)
[[ "$out" =~ 0\)\ Bob\ [A-Za-z0-9+/=]{40,} ]] || fail "Alice did not complete step 3: $out"
out=$(as Bob --json)  # step 4: Bob completes and confirms
expect_contains "$out" '{"type":"contact","contact":"Alice","text":null,"files":[]}'
out=$(as Bob contact list)
[[ "$out" =~ 0\)\ Alice\ [A-Za-z0-9+/=]{40,} ]] || fail "Bob did not complete step 4: $out"
out=$(as Alice 2>&1)  # the confirmation
expect_not_contains "$out" "is now a contact"
expect_not_contains "$(as Alice queue)" "Invitation with"
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(inbox_count Bob)" 0

# Answered: the link is used up, and says so in words.
set +e; err=$(as Bob server-invitation get "$link" -y 2>&1 >/dev/null); rc=$?; set -e
expect_eq "$rc" 1
expect_contains "$err" "no invitation under this link"
expect_not_contains "$err" "proto:"

as Alice send Bob "hi by link" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > hi by link"
as Bob send Alice "hi back" >/dev/null 2>&1
expect_contains "$(as Alice)" "Bob > hi back"
echo PASS
