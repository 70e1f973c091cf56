# Acknowledgements for a conversation whose history was written before the
# message index: Alice sends Bob 100 texts, Bob's run acknowledges them all
# in one answer (oldest first), and Alice's database is put back as a client
# without the index leaves it (the index tables dropped). Alice's next run
# applies every acknowledgement; none is passed over because its row lies
# beyond what one lookup opens of the rows not indexed yet.
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

tool() { VESK_BIN="$VESK_PEERFLAG" as "$@"; }

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"
expect_eq "$(tool Bob set Alice)" "SendDeliveryAck set for Alice"

unacked() { tool Alice messages Bob | grep -c ' out .* received=0 ' || true; }

tool Alice send Bob "old" 100 >/dev/null
expect_eq "$(as Bob | grep -c '^Alice > old ')" 100
while read -r db; do
  sqlite3 "$db" "DROP TABLE IF EXISTS message_index; DROP TABLE IF EXISTS message_index_key"
done < <(message_dbs Alice)
expect_eq "$(unacked)" 100
as Alice >/dev/null
expect_eq "$(inbox_count Alice)" 0
expect_eq "$(unacked)" 0
echo PASS
