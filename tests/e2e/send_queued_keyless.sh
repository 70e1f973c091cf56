# A contact's server that this user never asked for its key (it came with the
# contact's card) and that is down when the user sends: the text and the file
# are kept, sealed, and the send says so with status 75; once the server is
# back, one plain run fetches its key, posts both, and the contact prints
# each once.
. "$(dirname "$0")/support/lib.sh"

start_server A
start_server B
user_with_servers Alice "$B_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$B_URL" "$A_URL"

# run NAME ARGS...: sets out (both streams) and rc.
run() { set +e; out=$(as "$@" 2>&1); rc=$?; set -e; }

stop_server A
printf 'doc' >"$(home_of Alice)/notes.txt"
for cmd in "send Bob while-down" "sendFile Bob notes.txt"; do
  read -r -a words <<<"$cmd"
  run Alice "${words[@]}"
  [ "$rc" = 75 ] || fail "$cmd with the keyless server down: status $rc: $out"
  expect_contains "$out" "Message queued"
done

resume_server A
run Alice
expect_eq "$rc" 0
expect_eq "$(grep -c "Message received by server : " <<<"$out")" 2
out=$(as Bob)
for text in "while-down" "file://notes.txt"; do
  [ "$(grep -cx "Alice > $text" <<<"$out")" = 1 ] || fail "Bob did not print [$text] once: $out"
done
expect_eq "$(as Bob | grep -c "Alice > " || true)" 0
echo PASS
