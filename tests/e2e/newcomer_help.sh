# What a newcomer reads before anything works: help with no identity at all,
# real descriptions for every command, --version, a hint for a mistyped
# command, any --output value taken, and the server's manual page
# telling what the server prints.
. "$(dirname "$0")/support/lib.sh"

new_user Newbie  # no identity, no ~/.vesk

# run ARGS...: as Newbie; sets out, err and rc.
run() {
  set +e
  out=$(as Newbie "$@" 2>"$E2E_ROOT/err")
  rc=$?
  set -e
  err=$(cat "$E2E_ROOT/err")
}

# Help is there before any identity, whichever way it is asked for.
for args in "--help" "-h" "send --help" "send -h" "server add --help" "invitation create -h" \
  "help" "help server remove" "wipe --help"; do
  read -ra words <<<"$args"
  run "${words[@]}"
  [ "$rc" = 0 ] || fail "vesk $args: status $rc: $err"
  expect_contains "$out" "Usage:"
  expect_not_contains "$err" "identity"
done
run send --help
expect_contains "$out" "vesk send <contact> <message> [flags]"

# Every command's help, reached through the tree, has a real description:
# no placeholder, no leftover flag, and none of the group helps left unwritten.
commands=("")
for ((i = 0; i < ${#commands[@]}; i++)); do
  read -ra words <<<"${commands[i]}"
  run help "${words[@]}"
  [ "$rc" = 0 ] || fail "vesk help ${commands[i]}: status $rc: $err"
  for bad in "A brief description of your command" "no detailed description yet" "Help message for toggle" \
    "--toggle" "(create/check/answer)"; do
    expect_not_contains "$out" "$bad"
  done
  # Sub-commands are listed as "  name   short help" under Available Commands.
  while read -r name; do
    commands+=("${commands[i]:+${commands[i]} }$name")
  done < <(awk '/^Available Commands:/ { a = 1; next } a && /^$/ { exit } a { print $1 }' <<<"$out")
done
((${#commands[@]} > 30)) || fail "the help walk found only ${#commands[@]} commands"

# The short help a parent lists is one line of real words, and the long help
# says more than the short one.
run help server add
expect_contains "$out" "vesk server add <name> <url> [publicKey] [flags]"
run help wipe
[ "$(head -n1 <<<"$out")" != "$(run help; grep -E '^  wipe ' <<<"$out" | sed 's/^  wipe *//')" ] ||
  fail "wipe's long help only repeats its short help"

# --toggle stays accepted but is offered nowhere.
as Newbie identity create Newbie >/dev/null 2>&1
run --toggle
[ "$rc" = 0 ] || fail "--toggle refused: $err"
run -t
[ "$rc" = 0 ] || fail "-t refused: $err"
run completion bash
expect_not_contains "$out" "toggle"

# --version, with or without an identity.
run --version
[ "$rc" = 0 ] || fail "--version: status $rc: $err"
[[ "$out" =~ ^vesk\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed [$out]"
new_user Fresh
set +e; fresh=$(as Fresh --version 2>&1); frc=$?; set -e
[ "$frc" = 0 ] && [ "$fresh" = "$out" ] || fail "--version without identity: $frc [$fresh]"

# A mistyped command gets a suggestion and status 1; a word close to nothing
# gets none.
while IFS='|' read -r typed suggestion; do
  read -ra words <<<"$typed"
  run "${words[@]}"
  [ "$rc" = 1 ] || fail "vesk $typed: status $rc"
  expect_contains "$err" "unknown command"
  if [ -n "$suggestion" ]; then
    expect_contains "$err" "Did you mean"
    expect_contains "$err" "$suggestion"
  else
    expect_not_contains "$err" "Did you mean"
  fi
done <<'EOF'
sned bob hi|send
sendfile bob x|sendFile
invitaton create Bob|invitation
contcat list|contact
histroy bob|history
frobnicate|
EOF

# Scripts pass --output values of their own: only the exact "qr" makes a PNG,
# anything else a .vkiv file, with one warning line unless it is "file".
while IFS='|' read -r contact value ext warned; do
  run invitation create "$contact" --output "$value"
  [ "$rc" = 0 ] || fail "--output [$value]: status $rc: $err"
  written=$(cd "$(home_of Newbie)" && ls "Newbie-$contact".*)
  expect_eq "$written" "Newbie-$contact.$ext"
  expect_eq "$(grep -c 'is not "qr": writing a .vkiv file' <<<"$err" || true)" "$warned"
done <<'EOF'
Qr|qr|png|0
File|file|vkiv|0
Png|png|vkiv|1
Upper|QR|vkiv|1
Empty||vkiv|1
Other| qr|vkiv|1
EOF
expect_contains "$err" '--output " qr" is not "qr"'

# The server's manual page says what the server prints when it starts.
start_server S
first=$(head -n1 "$S_DIR/stdout")
[[ "$first" =~ ^[0-9]+$ ]] || fail "the server's first line is [$first]"
manpage=$(dirname "$VESK_BIN")/share/vesk-server.1
[ -f "$manpage" ] || fail "no $manpage"
man=$(sed 's/\\-/-/g; s/\\f[BIR]//g' "$manpage")
expect_contains "$man" "port number"
expect_not_contains "$man" "address it listens on"
# ... and names every flag its --help names.
flags=$("$VESK_SERVER_BIN" --help | grep -o -- '--[a-z][a-z-]*' | grep -vx -- '--help' | sort -u)
[ "$(wc -l <<<"$flags")" -gt 10 ] || fail "the server's --help lists too few flags: $flags"
for flag in $flags; do
  grep -q -- "^$flag " <<<"$man" || fail "the manual page misses $flag"
done
