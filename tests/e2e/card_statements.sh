# The octets of what a card's owner signs and of the digest a confirmation
# carries of the reply it answers, computed here from docs/card-signature.md
# alone (card.py reads the files with a protobuf reader of its own) and
# checked with gpg against the files of a real exchange: a change of either
# statement in vesk breaks other clients, and this test.
. "$(dirname "$0")/support/lib.sh"
command -v gpg >/dev/null || skip "gpg not found (install gnupg)"
CARD="/usr/bin/python3 $(dirname "$0")/support/card.py"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob s0 s0
reply="$(home_of Alice)/Bob-Alice.vkiv" confirmation="$(home_of Bob)/Alice-Bob-step3.vkiv"

expect_eq "$($CARD field "$confirmation" 1000)" "$($CARD reply-digest "$reply")"

export GNUPGHOME="$E2E_ROOT/gnupg"
mkdir -m 700 "$GNUPGHOME"
for card in "$reply" "$confirmation"; do
  $CARD key "$card" "$E2E_ROOT/key"
  $CARD statement "$card" "$E2E_ROOT/statement"
  $CARD signature "$card" "$E2E_ROOT/signature"
  gpg --batch --quiet --import "$E2E_ROOT/key" 2>/dev/null
  gpg --batch --status-fd 1 --verify "$E2E_ROOT/signature" "$E2E_ROOT/statement" >"$E2E_ROOT/status" 2>&1 || true
  grep -q '^\[GNUPG:\] GOODSIG' "$E2E_ROOT/status" || fail "the signature of ${card##*/} does not cover the documented statement: $(cat "$E2E_ROOT/status")"
done
echo PASS
