# Known fault, disabled in CTest until fixed: 300 connections that each send
# one header line every 2 seconds take every worker thread of the HTTP layer
# (a thread per connection, no deadline for a request's head), so /id stops
# answering. Enable by moving this case out of faults/ once the server
# answers within a second while they are open.
. "$(dirname "$0")/../support/lib.sh"

start_server S
port=${S_URL##*:}
python3 "$(dirname "$0")/../support/slow_headers.py" "$port" 300 12 >"$E2E_ROOT/slow.out" &
E2E_PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$E2E_ROOT/slow.out" ] && break; sleep 0.1; done
sleep 2
for i in 1 2 3 4 5; do
  curl -sf --max-time 1 "$S_URL/id" >/dev/null || fail "/id did not answer within a second (try $i)"
  sleep 1
done
echo PASS
