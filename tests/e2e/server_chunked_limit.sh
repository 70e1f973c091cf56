# A chunked body over the limit is refused as soon as it passes the limit
# and the connection dropped: a host cannot keep the server reading (and
# dropping) for as long as it likes.
. "$(dirname "$0")/support/lib.sh"

start_server S --max-body 4194304
read -r sent status < <(python3 "$(dirname "$0")/support/chunked_flood.py" "${S_URL##*:}" 300)
[ "$sent" -lt 64 ] || fail "the server read $sent MiB of a chunked body with a 4 MiB limit ($status)"
case "$status" in *413*) ;; *) fail "a chunked body over the limit was answered [$status] after $sent MiB" ;; esac
curl -sf "$S_URL/id" >/dev/null || fail "the server stopped answering after the flood"
echo PASS
