# Server arguments as a newcomer types them: URLs with a trailing slash or
# without a scheme, and server names (not only URLs) in invitations. What
# cannot work is refused before anything is made, with what to type instead;
# a contact left without a server says how to fix it.
. "$(dirname "$0")/support/lib.sh"

start_server S
new_user Alice
new_user Bob
as Alice identity create Alice >/dev/null
as Bob identity create Bob >/dev/null
address=${S_URL#http://}

# run NAME ARGS...: sets out (both streams) and rc.
run() { set +e; out=$(as "$@" 2>&1); rc=$?; set -e; }

# URL | status | text that must be in the output
while IFS='|' read -r url status text; do
  run Alice server add probe "$url"
  [ "$rc" = "$status" ] || fail "server add probe $url: status $rc: $out"
  expect_contains "$out" "$text"
done <<EOF
$address|1|write it as http://$address
ftp://$address|1|must start with http:// or https://
http://|1|names no host
EOF
expect_not_contains "$(as Alice server list owned)" "probe"

# server add shows the key's fingerprint, as vesk-server shows it at start
# and as gpg computes it, with how to compare it.
run Alice server add fp "$S_URL"
shown=$(sed -n 's/^Server key fingerprint: //p' <<<"$out")
[[ $shown =~ ^[0-9A-F]{4}( [0-9A-F]{4}){9}$ ]] || fail "no fingerprint in groups of four: $out"
expect_contains "$out" "Compare it with the fingerprint vesk-server prints"
expect_contains "$(cat "$S_DIR/stderr")" "key fingerprint: $shown"
if command -v gpg >/dev/null; then
  mkdir -m 700 "$E2E_ROOT/gnupg"
  key=$(curl -sf "$S_URL/id" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["publicKey"])')
  fpr=$(base64 -d <<<"$key" | gpg --homedir "$E2E_ROOT/gnupg" --with-colons --import-options show-only --import 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')
  gpgconf --homedir "$E2E_ROOT/gnupg" --kill gpg-agent 2>/dev/null || true
  expect_eq "${shown// /}" "$fpr"
fi
as Alice server remove fp >/dev/null

# A trailing slash is the same server: stored once, without it.
as Alice server add home "$S_URL/" >/dev/null
as Alice server add home "$S_URL//" >/dev/null
as Bob server add mine "$S_URL" >/dev/null
expect_eq "$(as Alice server list owned | grep -c " : ")" 1
expect_contains "$(as Alice server list owned)" "home : $S_URL"
expect_not_contains "$(as Alice server list owned)" "$S_URL/"

# Invitations take a registered server's name, uid or URL; anything else is
# refused with the registered servers listed, and no contact is made.
for servers in "nosuch" "home,,home" "http://127.0.0.1:1" "$address"; do
  run Alice invitation create Carol "$servers"
  [ "$rc" = 1 ] || fail "invitation create Carol $servers: status $rc: $out"
  expect_contains "$out" "home: $S_URL"
done
expect_not_contains "$(as Alice contact list)" "Carol"
run Bob invitation answer nofile.vkiv nosuch
[ "$rc" = 1 ] || fail "answer of a missing file: $rc"

# The whole handshake with names on one side and a URL with a slash on the
# other; both can then write to each other.
as Alice invitation create Bob home >/dev/null
hand Alice Bob Alice-Bob.vkiv
as Bob invitation answer Alice-Bob.vkiv "$S_URL/" >/dev/null
hand Bob Alice Bob-Alice.vkiv
as Alice invitation accept Bob-Alice.vkiv >/dev/null
hand Alice Bob Alice-Bob-step3.vkiv
as Bob invitation finalize Alice-Bob-step3.vkiv >/dev/null
expect_contains "$(as Alice contact show Bob)" "a) $S_URL"
expect_contains "$(as Bob contact show Alice)" "a) $S_URL"
as Alice send Bob "by name" >/dev/null 2>&1
as Bob send Alice "by url" >/dev/null 2>&1
expect_contains "$(as Bob)" "Alice > by name"
expect_contains "$(as Alice)" "Bob > by url"

# A step that names no server warns where that is decided; a send to a
# contact without a server says what is missing and what to do.
run Alice invitation create Dave
[ "$rc" = 0 ] || fail "invitation create Dave: $rc: $out"
expect_contains "$out" "warning: you named no server to receive on"
hand Alice Bob Alice-Dave.vkiv
run Bob invitation answer Alice-Dave.vkiv --contact-nickname Alice2
expect_contains "$out" "warning: you named no server to receive on"
hand Bob Alice Bob-Alice2.vkiv
as Alice invitation accept Bob-Alice2.vkiv >/dev/null
run Alice send Dave hi
[ "$rc" = 1 ] || fail "send to a contact without server: status $rc"
expect_contains "$out" "contact Dave has no pull servers configured"
expect_contains "$out" "vesk invitation create Dave <your server>"
