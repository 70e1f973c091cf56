# Acknowledgements for a conversation whose history was written before the
# message index: Alice sends Bob 100 texts, Bob's run acknowledges them all
# in one answer (oldest first), and Alice's database is put back as a client
# without the index leaves it (the index tables dropped). Alice's next run
# applies every acknowledgement; none is passed over because its row lies
# beyond what one lookup opens of the rows not indexed yet.
. "$(dirname "$0")/support/lib.sh"
: "${VESK_PEERFLAG:?VESK_PEERFLAG must point at the peerflag test tool}"

acking_pair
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
