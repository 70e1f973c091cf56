# What one host can make the server hold: an endless chunked upload is cut
# off at the body limit with memory bounded; a lookup key's queue has a
# quota that a sender meets with a clear refusal; a long queue comes over
# several polls, each answer capped in size, and nothing is lost.
. "$(dirname "$0")/support/lib.sh"

start_server S --max-body 4194304 --quota-messages 3 --max-answer 3000
port=${S_URL##*:}

# A chunked body far over the limit: refused with 413, memory bounded (how
# soon the connection is dropped: faults/chunked_read_past_limit.sh).
read -r sent status < <(python3 "$(dirname "$0")/support/chunked_flood.py" "$port" 300)
case "$status" in *413*) ;; *) fail "a chunked body over the limit was answered [$status] after $sent MiB" ;; esac
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$S_PID/status")
# An address-sanitized server keeps freed memory in quarantine: its peak
# says nothing about what the body limit holds.
if ! grep -qa __asan_init "$VESK_SERVER_BIN"; then
  [ "$peak" -lt 102400 ] || fail "the server's resident memory peaked at $peak kB"
fi
curl -sf "$S_URL/id" >/dev/null || fail "the server stopped answering after the flood"

user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

# The quota: three waiting messages for Bob's lookup key, the fourth refused.
for i in 1 2 3; do as Alice send Bob "queued $i" >/dev/null 2>&1 || fail "message $i was refused"; done
set +e
out=$(as Alice send Bob "over the quota" 2>&1)
rc=$?
set -e
[ "$rc" != 0 ] || fail "a message over the quota was acknowledged: $out"

# Each answer holds what fits in 3000 bytes (at least one message): Bob gets
# the queue over several runs, each message once, in order.
got=""
for _ in 1 2 3 4; do got+=$(as Bob)$'\n'; done
for i in 1 2 3; do
  [ "$(grep -cx "Alice > queued $i" <<<"$got")" = 1 ] || fail "queued $i not received once: [$got]"
done
expect_not_contains "$got" "over the quota"
first=$(grep -n "queued 1" <<<"$got" | cut -d: -f1)
last=$(grep -n "queued 3" <<<"$got" | cut -d: -f1)
[ "$first" -lt "$last" ] || fail "out of order: [$got]"
# Room again once Bob has his messages: the text kept over the quota goes
# first, then the new one, and Bob reads them in that order.
as Alice send Bob "after the queue drained" >/dev/null 2>&1 || fail "the queue did not drain"
got=$(as Bob)$'\n'$(as Bob)
expect_eq "$(grep -o 'Alice > \(over the quota\|after the queue drained\)' <<<"$got" | tr '\n' '|')" \
  "Alice > over the quota|Alice > after the queue drained|"
echo PASS
