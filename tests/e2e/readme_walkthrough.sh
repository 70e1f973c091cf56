# The README's walk-through, run as it stands, so that it cannot drift from
# the program. Its lines are taken from README.md at run time:
# - "NAME$ COMMAND" runs COMMAND in a shell of user NAME: a Unix user of its
#   own (uid, group and home), so a file one user cannot read fails the line
#   as it would fail them; all users in one shared working folder, mode 1777
#   like /tmp; NAME's earlier "export" lines apply. "server$" starts COMMAND
#   in the background (as the test's own user).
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

# Separate owners need the power to switch uid.
[ "$(id -u)" = 0 ] || skip "the walk-through runs each account as a user of its own, which takes root"
command -v setpriv >/dev/null || skip "setpriv not found (util-linux)"

# Everything the users reach: E2E_ROOT traversable, the binaries copied out
# of a build folder they may not be able to enter.
chmod 0711 "$E2E_ROOT"
mkdir -m 0755 "$E2E_ROOT/bin"
mkdir -m 1777 "$E2E_ROOT/folder"
install -m 0755 "$VESK_BIN" "$E2E_ROOT/bin/vesk"
install -m 0755 "$VESK_SERVER_BIN" "$E2E_ROOT/bin/vesk-server"
folder=$E2E_ROOT/folder
declare -A exports=() uid_of=()
address="" link="" ran=0

# One user database for all, so that each resolves the others' names (an
# ACL for bob, an owner shown by name); uids 20001... in order of first line.
: >"$E2E_ROOT/passwd"
: >"$E2E_ROOT/group"
next_uid=20001
for user in $(grep -oE '^[a-z]+\$ ' <<<"$lines" | tr -d '$ ' | grep -vx server | awk '!seen[$0]++'); do
  uid_of[$user]=$next_uid
  home=$(home_of "$user")
  mkdir -m 0700 "$home"
  chown "$next_uid:$next_uid" "$home"
  echo "$user:x:$next_uid:$next_uid:$user:$home:/bin/sh" >>"$E2E_ROOT/passwd"
  echo "$user:x:$next_uid:" >>"$E2E_ROOT/group"
  next_uid=$((next_uid + 1))
done
[ ${#uid_of[@]} -gt 0 ] || fail "the walk-through names no user"
setpriv --reuid=20001 --regid=20001 --clear-groups test -x "$E2E_ROOT/bin/vesk" -a -w "$folder" ||
  skip "another user cannot reach $E2E_ROOT (a folder above it is closed to others)"
# Exchange files go from one user to another by access control entries.
if grep -q facl <<<"$lines"; then
  command -v setfacl >/dev/null && command -v getfacl >/dev/null || skip "setfacl not found (install acl)"
  : >"$E2E_ROOT/acl-probe"
  setfacl -m u:20001:r "$E2E_ROOT/acl-probe" 2>/dev/null || skip "the file system of $E2E_ROOT has no ACLs"
  rm "$E2E_ROOT/acl-probe"
fi

# run_line USER COMMAND: runs it in USER's shell, as USER; output in $E2E_ROOT/out.
run_line() {
  local user=$1 cmd=$2 id=${uid_of[$1]}
  (cd "$folder" &&
    PATH="$E2E_ROOT/bin:$PATH" LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd" \
      NSS_WRAPPER_GROUP="$E2E_ROOT/group" HOME="$(home_of "$user")" USER=$user LOGNAME=$user \
      WALK_EXPORTS="${exports[$user]:-}" WALK_CMD="$cmd" \
      setpriv --reuid="$id" --regid="$id" --clear-groups \
      bash -o pipefail -c 'eval "$WALK_EXPORTS" && eval "$WALK_CMD"') >"$E2E_ROOT/out" 2>&1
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
