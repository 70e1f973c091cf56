# What the scenarios that speak through support/outsider.py share: source it
# after lib.sh. It skips when gpg, protoc or python3-protobuf is missing.
command -v gpg >/dev/null || skip "gpg is missing"
command -v protoc >/dev/null || skip "protoc is missing"
/usr/bin/python3 -c 'import google.protobuf' 2>/dev/null || skip "python3-protobuf is missing"

OUTSIDER="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/outsider.py"

# Each client's gpg home starts an agent; they end with the rest, whatever
# the status (set +e: the status is handed on to lib.sh's cleanup as $?).
end_outsiders() {
  local rc=$? h
  set +e
  for h in "$E2E_ROOT"/outsider-*/gnupg; do
    [ -d "$h" ] && gpgconf --homedir "$h" --kill gpg-agent 2>/dev/null
  done
  (exit "$rc")
  cleanup
}
trap end_outsiders EXIT

# outsider CLIENT [--faked-time T] COMMAND ARGS...: outsider.py with that client's folder.
outsider() { local who=$1; shift; /usr/bin/python3 "$OUTSIDER" --home "$E2E_ROOT/outsider-$who" "$@"; }
# field NAME OUTPUT: the value of the line NAME=... (the first one).
field() { sed -n "s/^$1=//p" <<<"$2" | head -n1; }
# expect_field OUTPUT NAME VALUE [WHAT]
expect_field() {
  check_dropped
  [ "$(field "$2" "$1")" == "$3" ] || fail "${4:+$4: }expected $2=[$3] in: $1"
}
