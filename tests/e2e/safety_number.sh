# `contact verify`: after a real handshake both sides print the same 60
# digits; --confirm makes list and show say verified (plain and --json), and
# the record keeps it across runs; an unknown name and a pending invitation
# fail with status 1 and change nothing.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"

# digits TEXT: the three indented lines of four groups, joined.
digits() { grep -E '^  [0-9]{5}( [0-9]{5}){3}$' <<<"$1" | tr -d ' \n'; }

alice=$(as Alice contact verify Bob)
bob=$(as Bob contact verify Alice)
expect_contains "$alice" "Safety number with Bob:"
expect_contains "$bob" "Safety number with Alice:"
expect_contains "$alice" "vesk contact verify Bob --confirm"
a=$(digits "$alice") b=$(digits "$bob")
[[ "$a" =~ ^[0-9]{60}$ ]] || fail "Alice's number is not 60 digits in three lines: $alice"
expect_eq "$b" "$a"

# Nothing is verified yet, in either form.
expect_not_contains "$(as Alice contact show Bob)" "Safety number:"
expect_not_contains "$(as Alice contact list)" "(verified)"
json=$(as Alice contact verify Bob --json)
python3 -c '
import json, sys
o = json.loads(sys.argv[1])
assert o == {"contact": "Bob", "safety_number": sys.argv[2], "verified": False}, o
' "$json" "$a" || fail "verify --json: $json"

expect_contains "$(as Alice contact verify Bob --confirm)" "Bob is now marked verified."
expect_contains "$(as Alice contact show Bob)" "Safety number: verified"
expect_contains "$(as Alice contact list)" ") Bob "
[[ "$(as Alice contact list)" =~ \(verified\)$ ]] || fail "list does not mark Bob verified: $(as Alice contact list)"
# Bob's side is his own record: not verified until he confirms too.
expect_not_contains "$(as Bob contact show Alice)" "Safety number:"
json=$(as Bob contact verify Alice --confirm --json)

# The JSON forms, and no warning: the keys are the ones compared.
python3 -c '
import json, sys
number, verify, show, lst = sys.argv[1], *(json.loads(x) for x in sys.argv[2:])
assert verify == {"contact": "Alice", "safety_number": number, "verified": True}, verify
assert show["verified"] is True, show
assert lst["verified"] is True and lst["name"] == "Bob", lst
' "$a" "$json" "$(as Bob contact show Alice --json)" "$(as Alice contact list --json)" || fail "JSON forms: $json"
run Alice send Bob "after verifying"
expect_eq "$rc" 0
expect_not_contains "$out" "warning"

# Errors: status 1 with a clear line, and nothing changes.
as Alice invitation create Carol "$S_URL" >/dev/null
cases=(
  # user  name    text
  "Alice  Nobody  no contact named Nobody"
  "Alice  Carol   invitation with Carol is not finalized"
)
for c in "${cases[@]}"; do
  read -r user name text <<<"$c"
  for flags in "" "--confirm" "--json"; do
    run "$user" contact verify "$name" $flags
    expect_eq "$rc" 1
    expect_contains "$out" "$text"
  done
done
expect_not_contains "$(as Alice contact show Carol)" "Safety number:"
list=$(as Alice contact list)
expect_contains "$list" "Carol (invitation not finalized)"
expect_not_contains "$(grep Carol <<<"$list")" "(verified)"
echo PASS
