# The contact reads a user's texts in the order they were written, across an
# outage: texts kept while its server was away go out before a text written
# once it is back, whether a new `send` or a plain run posts them, and a text
# never overtakes an earlier one that is still backing off, nor a single one
# the server keeps refusing.
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"
queue_db() { find "$(identity_dir Alice)/queues" -maxdepth 1 -type f ! -name '*-journal' | head -n1; }
texts_at_bob() { as Bob | sed -n 's/^Alice > //p' | tr '\n' '|'; }

stop_server A
for i in 1 2; do
  run Alice send Bob "down $i"
  expect_eq "$rc" 75
done
# Still down: a plain run tries the first, and the second waits behind it.
run Alice
expect_eq "$(sqlite3 "$(queue_db)" "SELECT retries FROM queue ORDER BY id" | tr '\n' ' ')" "[1] [0] "
# A new text while they wait is queued behind them, saying why.
run Alice send Bob "down 3"
expect_eq "$rc" 75
expect_contains "$out" "2 earlier message(s) to Bob still wait to be posted: this one goes after them"

# Back, and the first still backing off: a new text posts the others first.
resume_server A
run Alice send Bob "back 4"
expect_eq "$rc" 0
expect_eq "$(grep -c "Message received by server : " <<<"$out")" 4
expect_eq "$(texts_at_bob)" "down 1|down 2|down 3|back 4|"

# Through a plain run: two kept while away, then one written later waits for
# them (the first backs off), and the run after the back-off posts all three
# in order.
stop_server A
run Alice send Bob "down 5"
run Alice
run Alice send Bob "down 6"
resume_server A
run Alice
expect_not_contains "$out" "Message received by server"
expect_eq "$(texts_at_bob)" ""
sqlite3 "$(queue_db)" "UPDATE queue SET inserted_at = inserted_at - 300 WHERE status = 0"
run Alice
expect_eq "$(grep -c "Message received by server : " <<<"$out")" 2
expect_eq "$(texts_at_bob)" "down 5|down 6|"

# One text the server keeps refusing (too large for what Bob may have
# waiting) while a short one would fit: the short one still waits behind it.
printf '%s\n' --quota-bytes 20000 >"$A_DIR/flags"
restart_server A
run Alice send Bob "long $(head -c 30000 /dev/zero | tr '\0' x)"
expect_eq "$rc" 75
run Alice send Bob "short"
expect_eq "$rc" 75
expect_contains "$out" "1 earlier message(s) to Bob still wait to be posted: this one goes after them"
expect_eq "$(texts_at_bob)" ""
echo PASS
