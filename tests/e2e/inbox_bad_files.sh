# Inbox files a run cannot use do not stop the others. A file that does not
# read as an answer is set aside in inbox-failed beside the inbox (a reader of
# the inbox meets answers only) with one error line, the rest is consumed, and
# the run fails; the next run is clean. What an older version set aside inside
# the inbox moves there too. A message
# altered on the way is dropped with one line on standard error that shows
# none of its content, and the conversation goes on.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
inbox="$(identity_dir Bob)/inbox"

run_bob() {  # prints nothing; sets rc, out, err
  set +e
  as Bob >"$E2E_ROOT/out" 2>"$E2E_ROOT/err"
  rc=$?
  set -e
  out=$(cat "$E2E_ROOT/out")
  err=$(grep -v VESK_IDENTITY_PASSWORD "$E2E_ROOT/err" || true)
}

# Files that cannot be read as answers, in front of and behind a good one.
as Alice send Bob "between the bad files" >/dev/null 2>&1 || fail "Alice could not send"
expect_contains "$(as Bob longpoll -e)" "Received 1 message(s)"
printf 'not an answer at all' >"$inbox/1"
head -c 300 /dev/urandom >"$inbox/9999999999999999999"
run_bob
expect_eq "$rc" 1
expect_contains "$out" "Alice > between the bad files"
[ "$(grep -c 'set aside' <<<"$err")" = 2 ] || fail "not one line per bad file: [$err]"
[ "$(wc -l <<<"$err")" = 2 ] || fail "more than one line per bad file: [$err]"
expect_eq "$(inbox_count Bob)" 0
expect_eq "$(find "$inbox-failed" -type f | wc -l)" 2
expect_contains "$err" "set aside as $inbox-failed/1)"
cmp -s "$inbox-failed/1" <(printf 'not an answer at all') || fail "the set-aside file changed"
expect_eq "$(stat -c %a "$inbox-failed")" 700
expect_eq "$(ls -A "$inbox")" ""
run_bob
expect_eq "$rc" 0
expect_eq "$err" ""

# An inbox/failed left by an older version: its files join the others (a
# taken name is not overwritten) and the folder goes.
mkdir "$inbox/failed"
printf 'old one' >"$inbox/failed/1"
printf 'old two' >"$inbox/failed/2"
run_bob
expect_eq "$rc" 0
expect_eq "$err" ""
[ ! -e "$inbox/failed" ] || fail "the old folder stayed"
expect_eq "$(find "$inbox-failed" -type f | wc -l)" 4
cmp -s "$inbox-failed/1" <(printf 'not an answer at all') || fail "a set-aside file was overwritten"
cmp -s "$inbox-failed/2" <(printf 'old two') || fail "an old set-aside file changed"
expect_eq "$(cat "$inbox-failed"/1-*)" "old one"

# A message altered on the way (its ratchet header's number changed).
secret="secret text $RANDOM"
as Alice send Bob "$secret" >/dev/null 2>&1 || fail "Alice could not send"
expect_contains "$(as Bob longpoll -e)" "Received 1 message(s)"
file=$(ls "$inbox")
python3 - "$inbox/$file" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
m = re.search(rb'"n":(\d)', data)
assert m, "no ratchet header"
digit = b"%d" % ((int(m.group(1)) + 1) % 10)
open(sys.argv[1], "wb").write(data[:m.start(1)] + digit + data[m.end(1):])
PY
run_bob
expect_eq "$rc" 0
expect_not_contains "$out" "$secret"
[ "$(wc -l <<<"$err")" = 1 ] || fail "not one line for the altered message: [$err]"
expect_contains "$err" "Alice"
expect_contains "$err" "dropped"
expect_not_contains "$err" "$secret"

as Alice send Bob "after the altered one" >/dev/null 2>&1 || fail "Alice could not send"
expect_contains "$(as Bob)" "Alice > after the altered one"
echo PASS
