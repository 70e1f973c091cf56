# vesk-server as a client that is not vesk sees it: support/outsider.py
# speaks the wire protocol with gpg and protoc-made classes only. It posts and
# polls, repeats requests byte for byte, runs an invitation, talks with keys
# and signatures dated off the server's clock, and meets each refusal kind
# (status, Vesk-Refusal, Retry-After, a text body, a Date header).
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/outsider.sh"

start_server S
# Small budgets: a second invitation fetch a minute and a second message
# waiting for one lookup key are refused, and so is a body over 64 KiB.
start_server L --max-body 65536 --quota-messages 1 --invitation-fetches-per-minute 2

# One key per clock: keys are dated as the client's clock says.
declare -A OFFSET=([now]=+0 [ahead40]=+40 [behind40]=-40 [ahead3h]=+10800 [behind3h]=-10800)
pids=()
for who in "${!OFFSET[@]}"; do
  outsider "$who" --faked-time "${OFFSET[$who]}" keygen >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "gpg could not make a key"; done

# The server's clock, at /id as on every answer.
out=$(outsider now id "$S_URL")
expect_field "$out" status 200
expect_field "$out" date.imf yes "GET /id"
off=$(field date.offset "$out")
[ "${off#-}" -le 5 ] || fail "the Date of /id is $off s off: $out"

# A post is acknowledged and handed to the poll; sent again byte for byte it
# is refused and files nothing.
out=$(outsider now post "$S_URL" --text "first words" --save "$E2E_ROOT/post.bin")
expect_field "$out" status 200 "post"
expect_field "$out" uuid_ack "$(field request.uuid "$out")" "post"
expect_field "$out" date.imf yes "post"
out=$(outsider now raw-repeat "$S_URL" "$E2E_ROOT/post.bin")
expect_field "$out" status 409 "repeated post"
expect_field "$out" vesk-refusal replayed "repeated post"
out=$(outsider now poll "$S_URL" --save "$E2E_ROOT/poll.bin")
expect_field "$out" status 200 "poll"
expect_field "$out" chat.count 1 "poll"
expect_field "$out" chat.0.payload "first words" "poll"
# A poll repeated byte for byte is refused too (it could drain a queue).
outsider now post "$S_URL" --text "for the owner" >/dev/null
out=$(outsider now raw-repeat "$S_URL" "$E2E_ROOT/poll.bin")
expect_field "$out" status 409 "repeated poll"
expect_field "$out" vesk-refusal replayed "repeated poll"
out=$(outsider now poll "$S_URL")
expect_field "$out" chat.count 1 "second poll"
expect_field "$out" chat.0.payload "for the owner" "second poll"

# Invitation: the short code stays fetchable, and fetches and asks repeated
# byte for byte are served as the first time, until and after the answer.
out=$(outsider now invite "$S_URL" --password pw)
expect_field "$out" status 200 "invite"
code=$(field invitation.shortcode "$out")
inv=$(field init.uuid "$out")
[ -n "$code" ] || fail "no short code: $out"
fetch=$(outsider now fetch "$S_URL" "$code" --password pw --save "$E2E_ROOT/fetch.bin")
expect_field "$fetch" invitation.step 2 "fetch"
expect_field "$fetch" init.uuid "$inv" "fetch"
sealed=$(field invitation.payload.sha256 "$fetch")
ask=$(outsider now ask "$S_URL" "$inv" --save "$E2E_ROOT/ask.bin")
expect_field "$ask" status 200 "ask before the answer"
expect_field "$ask" invitation no "ask before the answer"
# who|what|request: a repeat's answer is sealed to the client that made it.
for row in "now|repeated fetch|raw-repeat $S_URL $E2E_ROOT/fetch.bin" \
  "behind40|fetch by another client|fetch $S_URL $code --password pw"; do
  IFS='|' read -r who what req <<<"$row"
  read -ra cmd <<<"$req"
  out=$(outsider "$who" "${cmd[@]}")
  expect_field "$out" status 200 "$what"
  expect_field "$out" invitation.payload.sha256 "$sealed" "$what"
done
expect_field "$(outsider now fetch "$S_URL" "$code" --password wrong)" invitation no "fetch with a wrong password"

out=$(outsider behind40 answer "$S_URL" "$inv" --text "yes please")
expect_field "$out" status 200 "answer"
expect_field "$out" invitation.step 3 "answer"
out=$(outsider now answer "$S_URL" "$inv" --text "another answer")
expect_field "$out" status 409 "second answer"
expect_field "$out" vesk-refusal refused "second answer"
for how in "repeated ask:raw-repeat $S_URL $E2E_ROOT/ask.bin" "repeated ask again:raw-repeat $S_URL $E2E_ROOT/ask.bin" \
  "fresh ask:ask $S_URL $inv"; do
  read -ra cmd <<<"${how#*:}"
  out=$(outsider now "${cmd[@]}")
  expect_field "$out" status 200 "${how%%:*}"
  expect_field "$out" invitation.step 3 "${how%%:*}"
  expect_field "$out" invitation.payload "yes please" "${how%%:*}"
done
# Answered: the code is fetched no more, repeated or not.
for how in "fetch after the answer:fetch $S_URL $code --password pw" \
  "repeated fetch after the answer:raw-repeat $S_URL $E2E_ROOT/fetch.bin"; do
  read -ra cmd <<<"${how#*:}"
  out=$(outsider now "${cmd[@]}")
  expect_field "$out" status 200 "${how%%:*}"
  expect_field "$out" invitation no "${how%%:*}"
done

# Clocks: within the window (600 s) either way a client is served; three
# hours off it is refused for the clock, every kind of request, with the
# difference named and the server's Date to correct by.
for row in "ahead40 served" "behind40 served" "ahead3h ahead" "behind3h behind"; do
  read -r who verdict <<<"$row"
  t=${OFFSET[$who]}
  at() { outsider "$who" --faked-time "$t" "$@"; }
  if [ "$verdict" = served ]; then
    out=$(at post "$S_URL" --text "dated $t")
    expect_field "$out" status 200 "post dated $t"
    expect_field "$out" uuid_ack "$(field request.uuid "$out")" "post dated $t"
    out=$(at poll "$S_URL")
    expect_field "$out" status 200 "poll dated $t"
    expect_field "$out" chat.0.payload "dated $t" "poll dated $t"
    continue
  fi
  for req in "post $S_URL" "poll $S_URL" "ask $S_URL $inv"; do
    read -ra cmd <<<"$req"
    out=$(at "${cmd[@]}")
    what="${cmd[0]} dated $t"
    expect_field "$out" status 403 "$what"
    expect_field "$out" vesk-refusal clock "$what"
    expect_field "$out" date.imf yes "$what"
    off=$(field date.offset "$out")
    [ "${off#-}" -le 5 ] || fail "$what: the Date is $off s off: $out"
    body=$(field body "$out")
    [[ $body =~ ([0-9]+)\ s\ $verdict ]] || fail "$what: the body does not say how far $verdict: $out"
    n=${BASH_REMATCH[1]}
    ((n > 10800 - 60 && n < 10800 + 60)) || fail "$what: the body names $n s: $out"
  done
done

# Refusal kinds, each with its status and header. The budgets of L are used
# up first: one message waits for the lookup key "full", two fetches spent.
out=$(outsider now post "$L_URL" --to full --text "fills the quota" --save "$E2E_ROOT/full.bin")
expect_field "$out" status 200 "post up to the quota"
for i in 1 2; do expect_field "$(outsider now fetch "$L_URL" nosuchcode)" status 200 "fetch $i within the budget"; done
# status-pattern kind retry-after(yes: required) command... The fetch comes
# first: the budget refills one fetch in 30 s.
refusals=(
  "429 rate-limited yes fetch $L_URL nosuchcode"
  "413 too-large - raw $L_URL --body-size 70000"
  "4?? refused - raw $L_URL --body-size 64"
  "507 full - post $L_URL --to full --text over-the-quota"
  "409 replayed - raw-repeat $L_URL $E2E_ROOT/full.bin"
)
for row in "${refusals[@]}"; do
  read -r want kind retry req <<<"$row"
  read -ra cmd <<<"$req"
  out=$(outsider now "${cmd[@]}")
  status=$(field status "$out")
  # shellcheck disable=SC2053 # the status is a pattern
  [[ $status == $want ]] || fail "$kind: expected status $want: $out"
  expect_field "$out" vesk-refusal "$kind" "$kind"
  expect_field "$out" date.imf yes "$kind"
  expect_contains "$(field content-type "$out")" "text/plain"
  [ -n "$(field body "$out")" ] || fail "$kind: the body is empty: $out"
  expect_not_contains "$(field body "$out")" '\n'
  after=$(field retry-after "$out")
  [ "$retry" != yes ] || [ -n "$after" ] || fail "$kind: no Retry-After: $out"
  [[ -z $after || $after =~ ^[0-9]+$ ]] || fail "$kind: Retry-After [$after] is no number of seconds"
done
echo PASS
