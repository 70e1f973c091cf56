# Shared set-up for whole-binary scenarios: a private vesk-server on a free
# loopback port and isolated users whose home comes from their own passwd file
# (vesk reads the home from the user database, so HOME alone is not enough).
# Source it; it defines: start_server NAME, new_user NAME, as USER vesk-args...,
# expect_contains, expect_eq, fail, skip.
#
# A failure is never dropped: a command that fails inside $(...) where nothing
# looks at its status (expect_contains "$(as Bob)" ...) is recorded, and the
# next expect_* (or the end of the script) fails with it. A command expected to
# fail says so: out=$(as Bob ... 2>&1) || true, if ..., or set +e; a job in
# the background whose status wait reads: { as Bob ... || exit $?; } &
set -euo pipefail
shopt -s inherit_errexit
set -E

: "${VESK_BIN:?VESK_BIN must point at the vesk binary}"
: "${VESK_SERVER_BIN:?VESK_SERVER_BIN must point at the vesk-server binary}"

NSS_WRAPPER_LIB=${NSS_WRAPPER_LIB:-$(ls /usr/lib/*/libnss_wrapper.so 2>/dev/null | head -n1)}
[ -n "$NSS_WRAPPER_LIB" ] || { echo "libnss_wrapper.so not found (install libnss-wrapper)" >&2; exit 1; }

E2E_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vesk-e2e.XXXXXX")
E2E_PIDS=()
E2E_DROPPED="$E2E_ROOT/dropped-status"
cleanup() {
  local rc=$? pid
  if [ "$rc" = 0 ] && [ -s "$E2E_DROPPED" ]; then
    echo "FAIL: a command failed and nothing checked it:" >&2
    cat "$E2E_DROPPED" >&2
    rc=1
  fi
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${E2E_KEEP:-}" != 1 ]; then rm -rf "$E2E_ROOT"; else echo "kept $E2E_ROOT" >&2; fi
  exit "$rc"
}
trap cleanup EXIT

# Runs where set -e would end a shell: at the top level it does; in a
# subshell whose status the caller drops it must leave a trace.
on_err() {
  [[ $- == *e* ]] && ((BASH_SUBSHELL > 0)) || return 0
  local i where=""
  for ((i = ${#BASH_SOURCE[@]} - 1; i > 0; i--)); do
    where+="${BASH_SOURCE[i]##*/}:${BASH_LINENO[i - 1]} "
  done
  printf '  %s[%s] exited %s\n' "$where" "$2" "$1" >>"$E2E_DROPPED"
}
trap 'on_err $? "$BASH_COMMAND"' ERR

# check_dropped: fails if a command failed unchecked since the last check.
check_dropped() {
  [ -s "$E2E_DROPPED" ] || return 0
  fail "a command failed and its status was dropped:
$(cat "$E2E_DROPPED")"
}

fail() {
  echo "FAIL: $*" >&2
  ((BASH_SUBSHELL == 0)) || printf '  fail: %s\n' "$*" >>"$E2E_DROPPED"
  exit 1
}

# skip REASON: the check cannot run here; ctest reports it as skipped (the
# scenario sets SKIP_RETURN_CODE 77), never as passed.
skip() { echo "SKIP: $*" >&2; exit 77; }

# start_server NAME [FLAGS...]: starts vesk-server with its data in
# $E2E_ROOT/NAME and the given flags (kept for resume_server); sets
# ${NAME}_URL, ${NAME}_PID and ${NAME}_DIR.
start_server() {
  local name=$1 dir="$E2E_ROOT/server-$1" port=""
  shift
  mkdir -p "$dir"
  : >"$dir/flags"
  [ $# -eq 0 ] || printf '%s\n' "$@" >"$dir/flags"
  "$VESK_SERVER_BIN" --listen 127.0.0.1:0 --data "$dir" "$@" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$!
  E2E_PIDS+=("$pid")
  for _ in $(seq 1 100); do
    port=$(head -n1 "$dir/stdout" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "server $name did not start: $(cat "$dir/stderr")"
  port=${port##*:}
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$port"
  printf -v "${name}_PID" '%s' "$pid"
  printf -v "${name}_DIR" '%s' "$dir"
}

# new_user NAME: an isolated home with its own passwd entry.
new_user() {
  local name=$1 home="$E2E_ROOT/home-$1"
  mkdir -p "$home"
  echo "$name:x:$(id -u):$(id -g):$name:$home:/bin/sh" >"$E2E_ROOT/passwd-$name"
  echo "$name:x:$(id -g):" >"$E2E_ROOT/group-$name"
}

home_of() { echo "$E2E_ROOT/home-$1"; }

# as NAME ARGS...: runs vesk as that user, in that user's home.
as() {
  local name=$1; shift
  local clock="CLOCK_$name" preload=$NSS_WRAPPER_LIB
  # CLOCK_<name>=+40s (libfaketime's offsets) runs that user on a clock of its own.
  [ -z "${!clock:-}" ] || preload+=" $(faketime_lib)"
  (cd "$(home_of "$name")" &&
    LD_PRELOAD="$preload" FAKETIME="${!clock:-}" FAKETIME_DONT_FAKE_MONOTONIC=1 \
    NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-$name" \
    NSS_WRAPPER_GROUP="$E2E_ROOT/group-$name" HOME="$(home_of "$name")" "$VESK_BIN" "$@")
}

# run NAME ARGS...: vesk as NAME with no input; sets out (both streams) and rc.
run() { set +e; out=$(as "$@" 2>&1 </dev/null); rc=$?; set -e; }

# at_tty NAME ANSWER ARGS...: runs vesk as NAME on a terminal, typing ANSWER;
# sets out (the terminal's text) and rc.
at_tty() {
  local name=$1 answer=$2 cmd="'$VESK_BIN'" w
  shift 2
  for w in "$@"; do cmd+=" '$w'"; done
  set +e
  out=$(cd "$(home_of "$name")" && printf '%s\n' "$answer" |
    LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-$name" \
      NSS_WRAPPER_GROUP="$E2E_ROOT/group-$name" HOME="$(home_of "$name")" script -qec "$cmd" /dev/null 2>&1)
  rc=$?
  set -e
}

# faketime_lib: the path of libfaketime (Debian's faketime package), or skip.
faketime_lib() {
  local lib
  lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n1)
  [ -n "$lib" ] || skip "libfaketime not found (install faketime)"
  echo "$lib"
}

expect_contains() {  # HAYSTACK NEEDLE
  check_dropped
  case "$1" in *"$2"*) ;; *) fail "expected to find [$2] in [$1]" ;; esac
}
expect_not_contains() {
  check_dropped
  case "$1" in *"$2"*) fail "did not expect [$2] in [$1]" ;; *) ;; esac
}
expect_eq() {
  check_dropped
  [ "$1" == "$2" ] || fail "expected [$2], got [$1]"
}
# expect_once LINE OUTPUT [WHEN]: OUTPUT holds the whole line LINE exactly once.
expect_once() {
  check_dropped
  local times
  times=$(grep -cxF -- "$1" <<<"$2" || true)
  [ "$times" = 1 ] || fail "[$1] found $times times${3:+ ($3)}: [$2]"
}

# inbox_count NAME: number of files waiting in that user's inbox.
inbox_count() {
  local dir
  dir=$(ls -d "$(home_of "$1")"/.vesk/*/inbox 2>/dev/null | head -n1)
  if [ -z "$dir" ]; then echo 0; else find "$dir" -maxdepth 1 -type f | wc -l; fi
}

# hand FROM TO FILE: gives a file written in FROM's home to TO's home.
hand() { cp "$(home_of "$1")/$3" "$(home_of "$2")/$3"; }

# user_with_servers NAME URL...: a user with an identity and the given servers
# registered as s0, s1, ...
user_with_servers() {
  local name=$1 i=0 url; shift
  new_user "$name"
  as "$name" identity create "$name" >/dev/null
  for url in "$@"; do as "$name" server add "s$i" "$url" >/dev/null; i=$((i + 1)); done
}

# file_handshake A B A_SERVERS B_SERVERS [output]: A invites B by exchange
# files; both end with a complete contact.
file_handshake() {
  local a=$1 b=$2 aserv=$3 bserv=$4 out=${5:-file} ext=vkiv
  [ "$out" = qr ] && ext=png
  as "$a" invitation create "$b" "$aserv" --output "$out" >/dev/null
  hand "$a" "$b" "$a-$b.$ext"
  as "$b" invitation answer "$a-$b.$ext" "$bserv" --output "$out" >/dev/null
  hand "$b" "$a" "$b-$a.$ext"
  as "$a" invitation accept "$b-$a.$ext" --output "$out" >/dev/null
  hand "$a" "$b" "$a-$b-step3.$ext"
  as "$b" invitation finalize "$a-$b-step3.$ext" >/dev/null
}

# poll_order FROM TO: which of the two servers (send -p a or -p b) a plain run
# of TO polls first follows the server store's key order, so find out: FROM
# sends a probe over each, and the one on the server polled first is printed
# first. Sets FIRST and SECOND to a and b in that order.
poll_order() {
  local probe
  as "$1" send "$2" "probe over a" -p a >/dev/null 2>&1 || fail "$1 could not send the probe over a"
  as "$1" send "$2" "probe over b" -p b >/dev/null 2>&1 || fail "$1 could not send the probe over b"
  probe=$(as "$2") || fail "$2 could not read the probes"
  probe=$(grep "^$1 > probe" <<<"$probe" || true)
  case $probe in
    "$1 > probe over a"$'\n'"$1 > probe over b") FIRST=a SECOND=b ;;
    "$1 > probe over b"$'\n'"$1 > probe over a") FIRST=b SECOND=a ;;
    *) fail "the probes were not printed once each: $probe" ;;
  esac
}

# start_recorder URL DIR: a recording proxy (support/recorder.py) in front of
# the server at URL, keeping what is posted in DIR; sets P_URL to the proxy.
start_recorder() {
  mkdir -p "$2"
  python3 "$(dirname "${BASH_SOURCE[0]}")/recorder.py" "$1" "$2" >"$2.port" &
  E2E_PIDS+=("$!")
  for _ in $(seq 1 100); do [ -s "$2.port" ] && break; sleep 0.05; done
  [ -s "$2.port" ] || fail "the recording proxy did not start"
  P_URL="http://127.0.0.1:$(head -n1 "$2.port")"
}

# pair_behind_recorder: server S, a recording proxy in front of it keeping
# every request in $E2E_ROOT/captured, and Alice and Bob made contacts who
# both collect through the proxy.
pair_behind_recorder() {
  start_server S
  start_recorder "$S_URL" "$E2E_ROOT/captured"
  user_with_servers Alice "$P_URL"
  user_with_servers Bob "$P_URL"
  file_handshake Alice Bob "$P_URL" "$P_URL"
}

# acking_pair: server A, Alice and Bob made contacts through it, and Bob's
# record of Alice asking for delivery acknowledgements. Needs the peerflag
# test tool ($VESK_PEERFLAG), run as a user by `tool NAME ARGS...`;
# `unacked` counts Alice's texts to Bob still waiting for theirs.
tool() { VESK_BIN="$VESK_PEERFLAG" as "$@"; }
unacked() { tool Alice messages Bob | grep -c ' out .* received=0 ' || true; }
acking_pair() {
  start_server A
  user_with_servers Alice "$A_URL"
  user_with_servers Bob "$A_URL"
  file_handshake Alice Bob "$A_URL" "$A_URL"
  expect_eq "$(tool Bob set Alice)" "SendDeliveryAck set for Alice"
}

# restart_server NAME: stops that server and starts it again on the same port
# with the same data.
restart_server() {
  stop_server "$1"
  resume_server "$1"
}

# as_faulty NAME ARGS...: as `as`, with the fault shim preloaded too; the
# VESK_FAULT_* variables of the caller choose the fault (support/faultshim.c).
as_faulty() {
  : "${VESK_FAULT_SHIM:?VESK_FAULT_SHIM must point at the fault shim library}"
  local name=$1; shift
  (cd "$(home_of "$name")" &&
    LD_PRELOAD="$NSS_WRAPPER_LIB $VESK_FAULT_SHIM" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-$name" \
    NSS_WRAPPER_GROUP="$E2E_ROOT/group-$name" HOME="$(home_of "$name")" "$VESK_BIN" "$@")
}

# snapshot_home NAME: keeps a copy of that user's home in $E2E_ROOT/<name>-snapshot;
# restore_home NAME puts it back. clean_syncs NAME: one run of NAME under the
# fault shim, its output in $E2E_ROOT/clean.out; sets syncs, the syncs it made.
snapshot_home() { rm -rf "$E2E_ROOT/${1,,}-snapshot" && cp -a "$(home_of "$1")" "$E2E_ROOT/${1,,}-snapshot"; }
restore_home() { rm -rf "$(home_of "$1")" && cp -a "$E2E_ROOT/${1,,}-snapshot" "$(home_of "$1")"; }
clean_syncs() {
  VESK_FAULT_SYNC_COUNT="$E2E_ROOT/syncs" as_faulty "$1" >"$E2E_ROOT/clean.out"
  syncs=$(cat "$E2E_ROOT/syncs")
}

# identity_dir NAME: that user's identity folder (StoragePath/Uuid).
identity_dir() { ls -d "$(home_of "$1")"/.vesk/*/ | head -n1 | sed 's:/$::'; }

# message_dbs NAME: that user's message databases (SQLite files holding the
# table "message"), one a line.
message_dbs() {
  local db
  for db in "$(identity_dir "$1")"/*; do
    [ -f "$db" ] && [ "$(head -c 15 "$db" | tr -d '\0')" = "SQLite format 3" ] || continue
    [ -z "$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE name = 'message'")" ] || echo "$db"
  done
}

# stored_row_count NAME: rows in all message databases of that user.
stored_row_count() {
  local db n=0
  while read -r db; do n=$((n + $(sqlite3 "$db" "SELECT COUNT(*) FROM message"))); done < <(message_dbs "$1")
  echo "$n"
}

# stored_texts NAME REGEX: for every row of every message database of that
# user, the first match of REGEX in the row's decrypted record, one a line.
# Rows are sealed with the identity password (VESK_IDENTITY_PASSWORD or the
# built-in default), which gpg opens.
stored_texts() {
  local rows db n=0 f
  rows=$(mktemp -d "$E2E_ROOT/rows.XXXXXX")
  while read -r db; do
    n=$((n + 1))
    sqlite3 "$db" "SELECT writefile('$rows/$n-' || id || '.gpg', m) FROM message" >/dev/null
  done < <(message_dbs "$1")
  if compgen -G "$rows/*.gpg" >/dev/null; then
    mkdir -m 700 "$rows/gnupg"
    GNUPGHOME="$rows/gnupg" gpg --batch --quiet --pinentry-mode loopback \
      --passphrase "${VESK_IDENTITY_PASSWORD:-StarterKeyValue}" --decrypt-files "$rows"/*.gpg 2>/dev/null ||
      fail "gpg could not open the stored messages of $1"
    for f in "$rows"/*.gpg; do grep -aom1 -E "$2" "${f%.gpg}" || true; done
  fi
  rm -rf "$rows"
}

# stop_server NAME / resume_server NAME: stops that server, and later starts
# it again on the same port with the same data (what it stored is kept).
stop_server() {
  local pid_var="${1}_PID"
  kill "${!pid_var}"
  wait "${!pid_var}" 2>/dev/null || true
}
resume_server() {
  local name=$1 pid_var="${1}_PID" url_var="${1}_URL" dir_var="${1}_DIR"
  local dir=${!dir_var} port=${!url_var##*:}
  local flags=()
  [ -s "$dir/flags" ] && mapfile -t flags <"$dir/flags"
  : >"$dir/stdout"
  "$VESK_SERVER_BIN" --listen "127.0.0.1:$port" --data "$dir" "${flags[@]}" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$!
  E2E_PIDS+=("$pid")
  printf -v "$pid_var" '%s' "$pid"
  for _ in $(seq 1 100); do
    [ -s "$dir/stdout" ] && return 0
    sleep 0.05
  done
  fail "server $name did not start again: $(cat "$dir/stderr")"
}

# start_plain_server NAME ACK [FLAGS...]: a message server made from the
# protocol alone (support/plainserver.py), answering posts with ACK ("empty"
# or "own") as their id; sets ${NAME}_URL and ${NAME}_LOG (its standard
# error: a line "stored N" per message it took). Skips without protoc or
# python's protobuf.
start_plain_server() {
  local name=$1 ack=$2 dir="$E2E_ROOT/plain-$1"
  shift 2
  command -v protoc >/dev/null || skip "protoc not found (install protobuf-compiler)"
  /usr/bin/python3 -c 'import google.protobuf' 2>/dev/null || skip "python3 protobuf not found (install python3-protobuf)"
  mkdir -p "$dir"
  : >"$dir/port"
  VESK_PROTO="$VESK_SOURCE_DIR/proto/messages.proto" /usr/bin/python3 \
    "$(dirname "${BASH_SOURCE[0]}")/plainserver.py" --home "$dir" --ack "$ack" "$@" >"$dir/port" 2>"$dir/log" &
  E2E_PIDS+=("$!")
  for _ in $(seq 1 200); do [ -s "$dir/port" ] && break; sleep 0.05; done
  [ -s "$dir/port" ] || fail "the plain server $name did not start: $(cat "$dir/log")"
  printf -v "${name}_URL" 'http://127.0.0.1:%s' "$(head -n1 "$dir/port")"
  printf -v "${name}_LOG" '%s' "$dir/log"
}
