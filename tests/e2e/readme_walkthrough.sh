# The README's walk-through, run as it stands, so that it cannot drift from
# the program. Its lines are taken from README.md at run time:
# - "NAME$ COMMAND" runs COMMAND in a shell of user NAME (an isolated home),
#   all users in one shared working folder; NAME's earlier "export" lines
#   apply. "server$" starts COMMAND in the background.
# - Two substitutions, nothing else: the server's 127.0.0.1:8080 becomes
#   127.0.0.1:0 (a free port), and 127.0.0.1:8080 in later lines the address
#   it printed; an example vesk:// link becomes the link the last
#   "server-invitation create" printed.
# - Every line must exit 0, and every text in double quotes in its comment
#   must be in what it printed.
. "$(dirname "$0")/support/lib.sh"

: "${VESK_SOURCE_DIR:?VESK_SOURCE_DIR must point at the source tree}"
lines=$(awk '/^## Walk-through/ { w = 1 } w && /^```sh/ { b = 1; next } b && /^```/ { exit } b' \
  "$VESK_SOURCE_DIR/README.md")
[ -n "$lines" ] || fail "no sh block under the README's Walk-through"

mkdir "$E2E_ROOT/bin" "$E2E_ROOT/folder"
ln -s "$VESK_BIN" "$E2E_ROOT/bin/vesk"
ln -s "$VESK_SERVER_BIN" "$E2E_ROOT/bin/vesk-server"
folder=$E2E_ROOT/folder
declare -A exports=()
address="" link="" ran=0

# run_line USER COMMAND: runs it in USER's shell; output in $E2E_ROOT/out.
run_line() {
  local user=$1 cmd=$2
  [ -f "$E2E_ROOT/passwd-$user" ] || new_user "$user"
  (cd "$folder" &&
    export PATH="$E2E_ROOT/bin:$PATH" LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-$user" \
      NSS_WRAPPER_GROUP="$E2E_ROOT/group-$user" HOME="$(home_of "$user")" &&
    eval "${exports[$user]:-}" && eval "$cmd") >"$E2E_ROOT/out" 2>&1
}

# start_line COMMAND: the server, in the background; sets address.
start_line() {
  local port=""
  (cd "$folder" && export PATH="$E2E_ROOT/bin:$PATH" && eval "exec ${1//127.0.0.1:8080/127.0.0.1:0}") \
    >"$E2E_ROOT/server.out" 2>&1 &
  E2E_PIDS+=("$!")
  for _ in $(seq 1 100); do
    port=$(head -n1 "$E2E_ROOT/server.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "the server did not start: $(cat "$E2E_ROOT/server.out")"
  address=127.0.0.1:${port##*:}
}

while IFS= read -r line; do
  [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
  [[ "$line" =~ ^([a-z]+)\$\ (.*)$ ]] || fail "a walk-through line without a prompt: $line"
  user=${BASH_REMATCH[1]} cmd=${BASH_REMATCH[2]}
  if [ "$user" = server ]; then
    start_line "$cmd"
    continue
  fi
  [ -n "$address" ] && cmd=${cmd//127.0.0.1:8080/$address}
  if [ -n "$link" ]; then
    [[ "$cmd" =~ vesk://[^\'\"[:space:]]* ]] && cmd=${cmd//"${BASH_REMATCH[0]}"/$link}
  fi
  run_line "$user" "$cmd" || fail "[$user\$ $cmd] failed: $(cat "$E2E_ROOT/out")"
  ran=$((ran + 1))
  out=$(cat "$E2E_ROOT/out")
  [[ "$cmd" =~ ^export\  ]] && exports[$user]+="$cmd"$'\n'
  if [[ "$cmd" =~ ^vesk\ server-invitation\ create\  ]]; then
    link=$(grep '^vesk://' <<<"$out" | tail -n1 || true)
    [ -n "$link" ] || fail "[$cmd] printed no link: $out"
  fi
  # The comment is what follows the first " # "; its quoted texts are claims.
  if [[ "$cmd" == *" # "* ]]; then
    rest=${cmd#*" # "}
    while [[ "$rest" =~ \"([^\"]*)\"(.*)$ ]]; do
      expect_contains "$out" "${BASH_REMATCH[1]}"
      rest=${BASH_REMATCH[2]}
    done
  fi
done <<<"$lines"

[ -n "$address" ] || fail "the walk-through starts no server"
[ "$ran" -gt 0 ] || fail "the walk-through ran nothing"
echo PASS
