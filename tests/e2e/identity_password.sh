# A mistyped password or a damaged identity file is reported as such, and
# nothing a user does on that advice replaces the identity behind it.
. "$(dirname "$0")/support/lib.sh"

new_user Alice
idfile="$(home_of Alice)/.vesk/veskid"
export VESK_IDENTITY_PASSWORD=right-one
err=$(as Alice identity create Alice 2>&1 >/dev/null)
expect_eq "$err" ""
start_server A
as Alice server add s0 "$A_URL"
original=$(sha256sum <"$idfile")

# The wrong password: the file and the reason are named, and the run fails.
for cmd in "contact list" "server list" ""; do
  set +e
  err=$(VESK_IDENTITY_PASSWORD=right-on as Alice $cmd 2>&1 >/dev/null)
  rc=$?
  set -e
  expect_eq "$rc" 1
  expect_contains "$err" "$idfile"
  expect_contains "$err" "wrong password"
  expect_not_contains "$err" "Create a user identity first"
done

# Following the old advice ("create a user identity first") keeps the file.
set +e
err=$(VESK_IDENTITY_PASSWORD=right-on as Alice identity create Alice2 2>&1 >/dev/null)
rc=$?
set -e
expect_eq "$rc" 1
expect_contains "$err" "$idfile"
expect_contains "$err" "--force"
expect_eq "$(sha256sum <"$idfile")" "$original"
out=$(as Alice server list 2>&1)
expect_contains "$out" "Alice user identity loaded"
expect_contains "$out" "s0"

# A damaged file: named as damaged, whichever way it is damaged, and nothing
# but our own line reaches the terminal (no diagnostics of the OpenPGP layer).
cp "$idfile" "$E2E_ROOT/veskid.good"
damage_body() { sed -i '5s/[A-Za-z]/Q/g' "$idfile"; }
damage_cut() { head -c 300 "$E2E_ROOT/veskid.good" >"$idfile"; }
damage_json() {
  printf '{"nickname": "Alice", "uuid": ' |
    gpg --homedir "$E2E_ROOT/gnupg" --batch --quiet --pinentry-mode loopback --passphrase right-one \
      --symmetric --armor >"$idfile"
}
mkdir -m 700 "$E2E_ROOT/gnupg"
for how in body cut json; do
  cp "$E2E_ROOT/veskid.good" "$idfile"
  "damage_$how"
  set +e
  err=$(as Alice contact list 2>&1 >/dev/null)
  rc=$?
  set -e
  expect_eq "$rc" 1
  expect_contains "$err" "$idfile"
  expect_contains "$err" "damaged"
  expect_eq "$(printf "%s\n" "$err" | wc -l)" 1
  if as Alice identity create Alice2 >/dev/null 2>&1; then fail "identity create replaced a damaged ($how) identity file"; fi
done

# --force is the one way to replace it.
out=$(as Alice identity create Alice2 --force)
expect_contains "$out" "New identity Alice2 created"
out=$(as Alice contact list)
expect_contains "$out" "Alice2 user identity loaded"

# A missing file is still the plain advice to create one.
set +e
err=$(as Alice -i nobody contact list 2>&1 >/dev/null)
set -e
expect_contains "$err" "Create a user identity first"

# Without a password of one's own, the built-in default protects the file:
# say so when the identity is made.
new_user Bob
unset VESK_IDENTITY_PASSWORD
err=$(as Bob identity create Bob 2>&1 >/dev/null)
expect_contains "$err" "VESK_IDENTITY_PASSWORD"
expect_contains "$err" "default password"
echo PASS
