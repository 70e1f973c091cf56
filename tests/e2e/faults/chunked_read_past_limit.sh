# Known fault, disabled in CTest until fixed: a chunked body over the limit
# is answered 413 with memory bounded, but the HTTP layer goes on reading
# (and dropping) what the client sends instead of closing the connection
# once the limit is passed; a host can keep the server reading for as long
# as it likes. Enable by moving this case out of faults/.
. "$(dirname "$0")/../support/lib.sh"

start_server S --max-body 4194304
read -r sent status < <(python3 "$(dirname "$0")/../support/chunked_flood.py" "${S_URL##*:}" 300)
[ "$sent" -lt 64 ] || fail "the server read $sent MiB of a chunked body with a 4 MiB limit ($status)"
echo PASS
