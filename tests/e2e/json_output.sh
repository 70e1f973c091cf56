# --json: every line a command prints on standard output is one JSON object
# carrying the documented keys, for each command that offers it; a hostile
# text stays inside its string.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

# json_lines MIN KEYS...: stdin holds at least MIN lines, each an object with every key.
json_lines() {
  python3 -c '
import json, sys
least, keys = int(sys.argv[1]), sys.argv[2:]
lines = sys.stdin.read().splitlines()
if len(lines) < least:
    sys.exit("expected at least %d lines, got %d: %r" % (least, len(lines), lines))
for line in lines:
    o = json.loads(line)
    if not isinstance(o, dict):
        sys.exit("not an object: " + line)
    missing = [k for k in keys if k not in o]
    if missing:
        sys.exit("missing %s in %s" % (missing, line))
' "$@"
}

printf 'doc' >"$(home_of Alice)/notes.txt"
hostile=$'evil\x1b[2J\n{"type":"fake"} \xff'
# command | at least N lines | keys
cases=(
  "Alice send Bob hello|1|contact status server_ack"
  "Alice sendFile Bob notes.txt|1|contact status server_ack"
  "Alice send Bob HOSTILE|1|contact status server_ack"
  "Bob|3|type contact text files"
  "Alice contact list|1|index name pending public_key"
  "Alice contact show Bob|1|name pending my_servers contact_servers"
  "Alice server list|1|name url uid public_key"
  "Alice server list messaging|1|name url uid public_key"
  "Alice server list owned|1|name url uid public_key"
  "Alice history Bob|3|id contact direction time text files server_ack server_ack_time delivered state"
  "Bob history Alice|3|id contact direction time text files server_ack server_ack_time delivered state"
)
for c in "${cases[@]}"; do
  IFS='|' read -r cmd least keys <<<"$c"
  read -r -a words <<<"$cmd"
  for i in "${!words[@]}"; do [ "${words[i]}" != HOSTILE ] || words[i]=$hostile; done
  out=$(as "${words[@]}" --json 2>/dev/null) || fail "$cmd --json failed"
  json_lines "$least" $keys <<<"$out" || fail "$cmd --json: $out"
done

# What Bob received, read back as data: the hostile text whole, in one line.
out=$(as Bob history Alice --json)
python3 -c '
import json, sys
texts = [json.loads(l)["text"] for l in sys.stdin.read().splitlines()]
want = sys.argv[1].encode("utf-8", "surrogateescape").decode("utf-8", "replace")
assert want in texts, (want, texts)
assert "hello" in texts and "file://notes.txt" in texts, texts
' "$hostile" <<<"$out" || fail "history lost a text: $out"

# The following receiver, in JSON.
(cd "$(home_of Bob)" && LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-Bob" \
  NSS_WRAPPER_GROUP="$E2E_ROOT/group-Bob" HOME="$(home_of Bob)" \
  exec "$VESK_BIN" longpoll --follow --json) >"$E2E_ROOT/follow.out" 2>"$E2E_ROOT/follow.err" &
follower=$!
E2E_PIDS+=("$follower")
as Alice send Bob "to the follower" >/dev/null 2>&1
for _ in $(seq 1 100); do grep -q "to the follower" "$E2E_ROOT/follow.out" && break; sleep 0.1; done
kill -INT "$follower"
wait "$follower" || fail "the follower failed: $(cat "$E2E_ROOT/follow.err")"
json_lines 1 type contact text <"$E2E_ROOT/follow.out" || fail "follower: $(cat "$E2E_ROOT/follow.out")"
expect_contains "$(cat "$E2E_ROOT/follow.out")" '"contact":"Alice","text":"to the follower"'

# A peer that names itself "Alice > secret" cannot take Alice's messages: a
# message is filed under the contact it came from, whatever its text says.
user_with_servers Carol "$S_URL"
as Carol invitation create Bob "$S_URL" --my-nickname "Alice > secret" >/dev/null
step1=$(cd "$(home_of Carol)" && ls -t -- *.vkiv | head -n1)
hand Carol Bob "$step1"
as Bob invitation answer "$step1" "$S_URL" >/dev/null
step2=$(cd "$(home_of Bob)" && ls -t -- *.vkiv | head -n1)
hand Bob Carol "$step2"
as Carol invitation accept "$step2" >/dev/null
step3=$(cd "$(home_of Carol)" && ls -t -- *.vkiv | head -n1)
hand Carol Bob "$step3"
as Bob invitation finalize "$step3" >/dev/null
expect_contains "$(as Bob contact list)" "Alice > secret"
as Alice send Bob "secret > meet at noon" >/dev/null 2>&1
out=$(as Bob --json 2>/dev/null)
expect_contains "$out" '"contact":"Alice","text":"secret > meet at noon"'
expect_not_contains "$out" '"contact":"Alice > secret"'
echo PASS
