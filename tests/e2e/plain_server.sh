# vesk against a message server written from the protocol alone
# (support/plainserver.py), which answers a post with an empty id or with an
# id of its own instead of the request's uuid: a text and a file in chunks
# are taken (status 0, history says so, the contact gets each once, every
# chunk goes), a server invitation completes through it, and standard output
# carries exactly the lines the commands fix (what vesk adds goes to
# standard error).
. "$(dirname "$0")/support/lib.sh"

# split NAME ARGS...: vesk as NAME with no input; sets so (standard output
# after its first line, the identity line, checked), se (standard error) and
# rc.
split() {
  set +e
  so=$(as "$@" 2>"$E2E_ROOT/stderr" </dev/null)
  rc=$?
  set -e
  se=$(cat "$E2E_ROOT/stderr")
  [ "${so%%$'\n'*}" = "$1 user identity loaded" ] || fail "no identity line first: [$so] [$se]"
  case $so in *$'\n'*) so=${so#*$'\n'} ;; *) so="" ;; esac
}
stored() { grep -c '^stored ' "$P_LOG" || true; }
# taken TEXT N: the send just run ended with status 0 and nothing on standard
# output, the server took N messages from it (since $before), its id is shown
# only when there is one, and $a's history shows TEXT as taken.
taken() {
  expect_eq "$rc" 0
  expect_eq "$so" ""
  expect_not_contains "$se" "does not open"
  if [ "$ack" = own ]; then
    expect_once "Message received by server : $(grep -o 'plain-[0-9a-f-]*' <<<"$se" | tail -n1)" "$se"
  else
    expect_not_contains "$se" "Message received by server"
  fi
  expect_eq "$(stored)" $((before + $2))
  out=$(as "$a" history "$b")
  expect_contains "$out" "me > $b: $1"
  local state
  state=$(grep -A1 -F "me > $b: $1" <<<"$out" | tail -n1)
  if [ "$ack" = own ]; then
    [[ "$state" == "    server acknowledgement: "*" plain-"* ]] || fail "$1 not acknowledged: [$out]"
  else
    [[ "$state" == "    taken by the server: "* ]] || fail "$1 not taken: [$out]"
  fi
}

for ack in empty own; do
  start_plain_server P "$ack"
  a="Alice_$ack" b="Bob_$ack"
  user_with_servers "$a" "$P_URL"
  user_with_servers "$b" "$P_URL"

  # The invitation through it: the link alone, then get's four lines, the
  # last ending with the expiry in decimal.
  split "$a" server-invitation create "$b" "$P_URL"
  expect_eq "$rc" 0
  link=$so
  [[ "$link" =~ ^vesk://http//127\.0\.0\.1:[0-9]+\?[A-Za-z0-9]{4}$ ]] || fail "bad link [$link] ($ack)"
  split "$b" server-invitation get "$link" -y
  expect_eq "$rc" 0
  expiry=${so##* }
  [[ "$expiry" =~ ^[0-9]+$ ]] || fail "get's last field is no number: [$so] ($ack)"
  expect_eq "$so" "Invitation from: $a
who says: I'm your friend !
=> Automatically accepting !
Invitation accepted, expiry for $a to finalize is  $expiry"
  # The runs that complete the contact print no message, so nothing on
  # standard output; the news goes to standard error.
  split "$a"
  expect_eq "$rc" 0
  expect_eq "$so" ""
  expect_once "$b is now a contact: send with vesk send $b <message>" "$se" "$ack"
  split "$b"
  expect_eq "$rc" 0
  expect_eq "$so" ""
  expect_once "$a is now a contact: send with vesk send $a <message>" "$se" "$ack"
  split "$a"
  expect_eq "$so" ""
  expect_not_contains "$(as "$a" contact list)" "not finalized"
  expect_not_contains "$(as "$b" contact list)" "not finalized"

  # A text: taken once, the server's id shown only when there is one.
  before=$(stored)
  split "$a" send "$b" "hello over a plain server"
  taken "hello over a plain server" 1
  split "$b"
  expect_eq "$so" "$a > hello over a plain server"
  split "$b"
  expect_eq "$so" ""

  # A file in four chunks: every one goes, and the contact puts it together.
  python3 - "$(home_of "$a")/.vesk/cli-config" <<'PY'
import json, sys
p = sys.argv[1]; c = json.load(open(p)); c["chunksize"] = 65536; json.dump(c, open(p, "w"))
PY
  head -c 200000 /dev/urandom >"$(home_of "$a")/blob.bin"
  before=$(stored)
  split "$a" sendFile "$b" blob.bin
  taken "file://blob.bin" 4
  split "$b"
  expect_eq "$(head -n1 <<<"$so")" "$a > file://blob.bin"
  copy=$(sed -n 's/^    file: //p' <<<"$so")
  [ -n "$copy" ] || fail "no file line: [$so] ($ack)"
  expect_eq "$(wc -l <<<"$so")" 2
  expect_eq "$(sha256sum <"$copy")" "$(sha256sum <"$(home_of "$a")/blob.bin")"
  kill "${E2E_PIDS[-1]}"
done
echo PASS
