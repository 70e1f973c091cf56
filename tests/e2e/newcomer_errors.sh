# Errors as a newcomer meets them: one format (the dated line, then advice),
# colour only on a terminal and never with NO_COLOR, and a step name from
# inside the program followed by a line saying what to do.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
new_user Nobody
dated='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# err_of NAME ARGS...: standard error of a failing run (status 1 required).
err_of() {
  local rc
  set +e
  err=$(as "$@" 2>&1 >/dev/null </dev/null)
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "vesk ${*:2}: status $rc: $err"
}

# Each error: its first line dated, with the text kept; advice (if any) after.
while IFS='|' read -r user typed text; do
  read -ra words <<<"$typed"
  err_of "$user" "${words[@]}"
  [[ "$(head -n1 <<<"$err")" =~ $dated ]] || fail "vesk $typed: first line not dated: $err"
  expect_contains "$(head -n1 <<<"$err")" "$text"
done <<'EOF'
Nobody|contact list|ERROR : Create a user identity first !
Alice|sned Bob hi|unknown command "sned" for "vesk"
Alice|send Nobody hi|contact not found: Nobody
Alice|server remove nosuch|Server nosuch not found
Alice|server add x http://127.0.0.1:1|Server is unreacheable !
Nobody|sned Bob hi|unknown command "sned" for "vesk"
EOF
err_of Nobody contact list
expect_contains "$err" "vesk identity create <nickname>"

# Usage errors come before the identity is opened: nothing announces it.
set +e; out=$(as Alice sned Bob hi 2>/dev/null); set -e
expect_not_contains "$out" "identity loaded"

# A name a letter or two off gets a suggestion, whatever the command.
for cmd in "send Bbo hi" "history bob" "queue retry BOB"; do
  read -ra words <<<"$cmd"
  err_of Alice "${words[@]}"
  expect_contains "$(sed -n 2p <<<"$err")" "did you mean Bob?"
done
err_of Alice send Zed hi
expect_not_contains "$err" "did you mean"
expect_contains "$(sed -n 2p <<<"$err")" "vesk contact list"

# No colour codes into a pipe; red on a terminal, unless NO_COLOR is set.
esc=$'\033'
err_of Alice server add x http://127.0.0.1:1
expect_not_contains "$err" "$esc"
# at_tty NAME ENV... -- ARGS: vesk as NAME with a terminal on every stream.
at_tty() {
  local name=$1 cmd="'$VESK_BIN'" w
  shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  for w in "$@"; do cmd+=" '$w'"; done
  set +e
  out=$(cd "$(home_of "$name")" && env "${envs[@]}" LD_PRELOAD="$NSS_WRAPPER_LIB" \
    NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-$name" NSS_WRAPPER_GROUP="$E2E_ROOT/group-$name" \
    HOME="$(home_of "$name")" script -qec "$cmd" /dev/null </dev/null 2>&1)
  set -e
}
at_tty Alice -- server add x http://127.0.0.1:1
expect_contains "$out" "${esc}[31mServer is unreacheable !"
at_tty Alice -- send Zed hi
expect_contains "$out" "${esc}[31mcontact not found: Zed${esc}[0m"
err_of Alice send Zed hi
expect_not_contains "$err" "$esc"
at_tty Alice NO_COLOR=1 -- server add x http://127.0.0.1:1
expect_contains "$out" "Server is unreacheable !"
expect_not_contains "$out" "$esc"

# A file that is not there: the step name, then what to do.
err_of Alice sendFile Bob missing.bin
expect_contains "$(sed -n 2p <<<"$err")" "Check the name of the file"
