# What lands on the user's disk: modes that follow the file-creation mask and
# keep message databases private, and a damaged contact store that is
# reported rather than read as "no contacts".
. "$(dirname "$0")/support/lib.sh"

start_server A
user_with_servers Alice "$A_URL"
user_with_servers Bob "$A_URL"
file_handshake Alice Bob "$A_URL" "$A_URL"

# Inbox files are 0644 before the mask: a strict mask keeps them private.
for mask in 077 022; do
  as Alice send Bob "under $mask" >/dev/null 2>&1
  (umask "$mask" && as Bob longpoll -e >/dev/null)
  inbox="$(identity_dir Bob)/inbox"
  f=$(find "$inbox" -maxdepth 1 -type f | head -n1)
  [ -n "$f" ] || fail "longpoll wrote no inbox file"
  want=$(printf '%o' $((0644 & ~0$mask)))
  expect_eq "$(stat -c %a "$f")" "$want"
  (umask "$mask" && as Bob >/dev/null)
done

# Message databases hold the conversation: 0600 whatever the mask.
while read -r db; do expect_eq "$(stat -c %a "$db")" 600; done < <(message_dbs Bob)
[ -n "$(message_dbs Bob)" ] || fail "no message database"

# A damaged contact store: the plain run says so and fails.
mkdir -m 700 "$E2E_ROOT/gnupg"
peers=$(GNUPGHOME="$E2E_ROOT/gnupg" gpg --batch --quiet --pinentry-mode loopback --passphrase StarterKeyValue \
  --decrypt "$(home_of Bob)/.vesk/veskid" 2>/dev/null | sed -n 's/.*"peers":{"db_file":"\([^"]*\)".*/\1/p')
[ -n "$peers" ] || fail "cannot find Bob's contact store"
head -c 65536 /dev/urandom >"$(identity_dir Bob)/$peers/data.mdb"
as Alice send Bob "while damaged" >/dev/null 2>&1
for cmd in "" "contact list"; do
  set +e
  err=$(as Bob $cmd 2>&1 >/dev/null)
  rc=$?
  set -e
  expect_eq "$rc" 1
  expect_contains "$err" "contact store"
done
echo PASS
