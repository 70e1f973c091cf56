# At the most talkative log level, what vesk writes to standard error names
# steps and ids but never the identity password, a message's text or a
# received file's content.
. "$(dirname "$0")/support/lib.sh"

export VESK_IDENTITY_PASSWORD='pw-7c1e-never-in-a-log'
export VESK_LOG=debug
start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL" 2>"$E2E_ROOT/handshake.log"

secret_text='text-4b9f-only-for-bob'
secret_file='file-d20a-content-only-for-bob'
printf '%s\n' "$secret_file" >"$(home_of Alice)/note.txt"
log="$E2E_ROOT/run.log"
{
  as Alice send Bob "$secret_text" >/dev/null
  as Alice sendFile Bob note.txt >/dev/null
  out=$(as Bob)
  as Alice >/dev/null
} 2>"$log"
expect_contains "$out" "Alice > $secret_text"
cat "$E2E_ROOT/handshake.log" >>"$log"

# The level is attached: the runs did log, so silence is not what passes.
[ -s "$log" ] || fail "nothing was logged at VESK_LOG=debug"
for secret in "$VESK_IDENTITY_PASSWORD" "$secret_text" "$secret_file"; do
  if grep -qF -- "$secret" "$log"; then fail "the log holds [$secret]: $(grep -F -- "$secret" "$log" | head -3)"; fi
done
echo PASS
