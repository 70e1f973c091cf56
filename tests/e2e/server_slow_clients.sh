# A slow client costs the server a socket, not a worker: hundreds of
# connections that send one header line every 2 seconds and never finish
# their request leave /id and POST /msg answering within a second, one host
# keeps no more connections than its share, and a request not in by its
# deadline is cut off.
. "$(dirname "$0")/support/lib.sh"

slow_from() {  # NAME PORT SOURCE: 300 slow connections for 12 seconds
  python3 "$(dirname "$0")/support/slow_headers.py" "$2" 300 12 "$3" >"$E2E_ROOT/$1.out" &
  E2E_PIDS+=("$!")
}
held() {  # PORT SOURCE: connections the server holds from SOURCE
  ss -Htn state established "( sport = :$1 and dst $2 )" | wc -l
}

# Default limits, the slow host apart from the one asking.
start_server S
# Room for every slow connection beside the one asking, from one address,
# and a short deadline for a whole request.
start_server T --connections-per-address 400 --request-timeout 5
slow_from S "${S_URL##*:}" 127.0.0.2
slow_from T "${T_URL##*:}" 127.0.0.1
for _ in $(seq 1 100); do [ -s "$E2E_ROOT/S.out" ] && [ -s "$E2E_ROOT/T.out" ] && break; sleep 0.1; done
[ "$(cat "$E2E_ROOT/T.out")" = 300 ] || fail "the slow client opened $(cat "$E2E_ROOT/T.out") connections"
sleep 1
[ "$(held "${T_URL##*:}" 127.0.0.1)" -ge 290 ] || fail "T holds only $(held "${T_URL##*:}" 127.0.0.1) slow connections"
s_held=$(held "${S_URL##*:}" 127.0.0.2)
[ "$s_held" -le 64 ] || fail "one address holds $s_held connections, over its 64"

for i in 1 2 3; do
  for url in "$S_URL" "$T_URL"; do
    curl -sf --max-time 1 "$url/id" >/dev/null || fail "$url/id did not answer within a second (try $i)"
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 --data-binary x "$url/msg" || true)
    [ "$code" = 400 ] || fail "$url/msg was answered [$code] instead of a refusal within a second (try $i)"
  done
  sleep 1
done

# The slow requests are past their 5 seconds: cut off, though still sending.
for _ in $(seq 1 50); do [ "$(held "${T_URL##*:}" 127.0.0.1)" = 0 ] && break; sleep 0.2; done
[ "$(held "${T_URL##*:}" 127.0.0.1)" = 0 ] || fail "$(held "${T_URL##*:}" 127.0.0.1) slow requests outlived their deadline"
echo PASS
