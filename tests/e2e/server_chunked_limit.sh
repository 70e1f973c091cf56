# A chunked body over the limit is refused as soon as it passes the limit
# and the connection dropped: a host cannot keep the server reading (and
# dropping) for as long as it likes, nor make it hold more than the limit
# in memory.
. "$(dirname "$0")/support/lib.sh"

limit=4194304
start_server S --max-body "$limit"
peak() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$S_PID/status"; }
curl -sf "$S_URL/id" >/dev/null || fail "the server does not answer"
before=$(peak)
read -r sent status < <(python3 "$(dirname "$0")/support/chunked_flood.py" "${S_URL##*:}" 300)
[ "$sent" -lt 64 ] || fail "the server read $sent MiB of a chunked body with a 4 MiB limit ($status)"
case "$status" in *413*) ;; *) fail "a chunked body over the limit was answered [$status] after $sent MiB" ;; esac
curl -sf "$S_URL/id" >/dev/null || fail "the server stopped answering after the flood"
# The peak may rise by the limit and a little: one body, never a copy made to grow it.
rise=$(($(peak) - before))
echo "peak memory rose by $rise kB for a chunked body refused at $((limit / 1024)) kB"
((rise <= limit / 1024 + 1024)) || fail "the server's peak memory rose by $rise kB for a body limit of $((limit / 1024)) kB"
echo PASS
