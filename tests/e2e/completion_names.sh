# Bash completion offers the contact names where a command takes one, and
# commands and files elsewhere, as the installed script would.
. "$(dirname "$0")/support/lib.sh"
. "$(dirname "$0")/support/follow.sh"

alice_and_bob
script="$E2E_ROOT/vesk.bash"
as Alice completion bash >"$script"
# completes WORD...: what the script offers for the last word, typed as Alice.
completes() {
  local words="'$VESK_BIN'" w
  for w in "$@"; do words+=" '$w'"; done
  (cd "$(home_of Alice)" && LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-Alice" \
    NSS_WRAPPER_GROUP="$E2E_ROOT/group-Alice" HOME="$(home_of Alice)" \
    bash -c "source '$script'; COMP_WORDS=($words); COMP_CWORD=$#; _vesk; echo \"\${COMPREPLY[*]}\"")
}
while IFS='|' read -r typed offered; do
  read -ra words <<<"$typed"
  [ "${typed: -1}" = " " ] && words+=("")
  expect_eq "$(completes "${words[@]}")" "$offered"
done <<'CASES'
send |Bob
sendFile B|Bob
history |Bob
contact show |Bob
queue retry |Bob
send Z|
send Bob |
contact |delete list show verify
CASES
echo PASS
