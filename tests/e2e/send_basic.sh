# send and sendFile between two contacts over two servers: the server choice,
# the key fetch for a server stored without key, the failure lines and exit
# statuses, and the file message texts as the contact receives them.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$A_URL" "$B_URL"
user_with_servers Bob "$A_URL" "$B_URL"
file_handshake Alice Bob "$A_URL,$B_URL" "$A_URL,$B_URL"

# run NAME ARGS...: sets out (both streams) and rc.
run() { set +e; out=$(as "$@" 2>&1); rc=$?; set -e; }

out=$(as Alice send Bob "plain" 2>&1)
expect_contains "$out" "Message received by server : "

# Contact and server problems are fatal log lines.
run Alice send Nobody hi
expect_eq "$rc" 1
[[ "$out" =~ [0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ contact\ not\ found:\ Nobody ]] || fail "no dated line: $out"
as Alice invitation create Carol "$A_URL" >/dev/null
run Alice send Carol hi
expect_eq "$rc" 1
expect_contains "$out" "contact Carol has no pull servers configured"
for letter in c A; do
  run Alice send Bob hi -p "$letter"
  expect_eq "$rc" 1
  expect_contains "$out" "server $letter not available: contact Bob has 2 server(s)"
done

# With A down, "b" reaches B while "a" and a list (first server) cannot be
# posted: the post error and "queued" are shown and the status is 75 (the
# queue itself is covered by send_queued.sh). Each send first posts what
# waits for Bob, over any of his servers: the text queued for "a" goes out
# through B when the list is sent.
kill "$A_PID"; wait "$A_PID" 2>/dev/null || true
: >"$A_DIR/stdout"
out=$(as Alice send Bob "over b" -p b 2>&1) || fail "send -p b failed: $out"
expect_contains "$out" "Message received by server : "
earlier=0
for path in a a,b; do
  run Alice send Bob "queued over $path" -p "$path"
  expect_eq "$rc" 75
  expect_eq "$(grep -c "Message received by server" <<<"$out" || true)" "$earlier"
  expect_contains "$out" "Message queued: the next run of vesk posts it"
  # The OpenPGP library may add its own "[function() file:line]" lines on stderr.
  [ "$(grep -v "user identity loaded" <<<"$out" | grep -vc "^\[")" = $((2 + earlier)) ] ||
    fail "expected the post error and the queued line: $out"
  earlier=1
done
run Alice sendFile Bob /etc/hostname
expect_eq "$rc" 75
# Back on the same port with the same data.
"$VESK_SERVER_BIN" --listen "127.0.0.1:${A_URL##*:}" --data "$A_DIR" >"$A_DIR/stdout" 2>>"$A_DIR/stderr" &
E2E_PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$A_DIR/stdout" ] && break; sleep 0.05; done
[ -s "$A_DIR/stdout" ] || fail "server A did not start again"
# A plain run posts what still waits.
run Alice
expect_eq "$rc" 0
expect_contains "$out" "Message received by server : "

# A server that cannot open the request answers with something we cannot open.
a_key=$(python3 -c 'import json,sys,urllib.request; print(json.load(urllib.request.urlopen(sys.argv[1] + "/id"))["publicKey"])' "$A_URL")
as Alice server add s1 "$B_URL" "$a_key" >/dev/null
run Alice send Bob "sealed for the wrong server" -p b
expect_eq "$rc" 1
expect_not_contains "$out" "Message received by server"

# A server stored without key gets it from /id on first use, and keeps it.
as Alice server add s1 "$B_URL" "" >/dev/null
expect_contains "$(as Alice server list messaging)" "s1 : $B_URL key length: 0"
out=$(as Alice send Bob "after key fetch" -p b 2>&1) || fail "send with key fetch failed: $out"
expect_contains "$out" "Message received by server : "
expect_not_contains "$(as Alice server list messaging)" "s1 : $B_URL key length: 0"
# sendFile fetches it inside the packing and still opens the answer.
as Alice server add s0 "$A_URL" "" >/dev/null

mkdir -p "$(home_of Alice)/pics"
printf 'png bytes' >"$(home_of Alice)/pics/cat.PNG"
printf 'jpeg bytes' >"$(home_of Alice)/pics/cat.jpeg"
for f in pics/cat.PNG ./pics/cat.jpeg; do
  out=$(as Alice sendFile Bob "$f" 2>&1) || fail "sendFile $f failed: $out"
  expect_contains "$out" "Message received by server : "
done
run Alice sendFile Bob pics/none.txt
expect_eq "$rc" 1
expect_contains "$out" "PrepareServerMessage : AddFile"

out=$(as Bob)
for text in "plain" "over b" "after key fetch" "file://cat.PNG" "image://cat.jpeg" "queued over a" "queued over a,b" \
  "file://hostname"; do
  [ "$(grep -cx "Alice > $text" <<<"$out")" = 1 ] || fail "Bob did not get [$text] once: $out"
done
expect_not_contains "$out" "wrong server"
expect_eq "$(inbox_count Bob)" 0
echo PASS
