# What the scenarios of the following receiver share: starting Bob's
# follower, waiting for its lines and its signal set-up, and stopping it.
# Sourced after lib.sh.

# alice_and_bob [SERVER FLAGS...]: server S, and Alice and Bob contacts on it.
alice_and_bob() {
  start_server S "$@"
  user_with_servers Alice "$S_URL"
  user_with_servers Bob "$S_URL"
  file_handshake Alice Bob "$S_URL" "$S_URL"
}

# follow_bob [FLAGS...]: starts Bob's follower (as `as` does, the process
# itself in the background, so signals reach it); sets VESK_PID.
follow_bob() {
  (cd "$(home_of Bob)" && LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-Bob" \
    NSS_WRAPPER_GROUP="$E2E_ROOT/group-Bob" HOME="$(home_of Bob)" \
    exec "$VESK_BIN" longpoll --follow "$@") >"$E2E_ROOT/follow.out" 2>"$E2E_ROOT/follow.err" &
  VESK_PID=$!
  E2E_PIDS+=("$VESK_PID")
}
# follow_bob_faulty NAME=VALUE...: as follow_bob, with the fault shim
# preloaded too, under the VESK_FAULT_* settings given (support/faultshim.c).
follow_bob_faulty() {
  : "${VESK_FAULT_SHIM:?VESK_FAULT_SHIM must point at the fault shim library}"
  (cd "$(home_of Bob)" && exec env LD_PRELOAD="$NSS_WRAPPER_LIB $VESK_FAULT_SHIM" \
    NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-Bob" NSS_WRAPPER_GROUP="$E2E_ROOT/group-Bob" HOME="$(home_of Bob)" \
    "$@" "$VESK_BIN" longpoll --follow) >"$E2E_ROOT/follow.out" 2>"$E2E_ROOT/follow.err" &
  VESK_PID=$!
  E2E_PIDS+=("$VESK_PID")
}
# wait_lines N: until the follower has printed N lines from Alice.
wait_lines() {
  for _ in $(seq 1 300); do
    [ "$(grep -c '^Alice > ' "$E2E_ROOT/follow.out" || true)" -ge "$1" ] && return 0
    kill -0 "$VESK_PID" 2>/dev/null || fail "the follower ended: $(cat "$E2E_ROOT/follow.err")"
    sleep 0.1
  done
  fail "the follower printed $(grep -c '^Alice > ' "$E2E_ROOT/follow.out" || true) of $1 lines: $(cat "$E2E_ROOT/follow.err")"
}
# wait_started: until the follower has set itself up to take SIGINT and
# SIGTERM: the background shell has become vesk (a shell forks with SIGTERM
# blocked and unblocks it before the exec), and no thread of it lets either
# through, so one sent from now on waits for the follower instead of ending
# the process. A thread that starts later inherits the mask of one seen here.
wait_started() {
  local vesk
  vesk=$(readlink -f "$VESK_BIN")
  for _ in $(seq 1 300); do
    stop_signals_held "$vesk" && return 0
    sleep 0.02
  done
  fail "the follower never blocked SIGINT and SIGTERM in every thread: $(grep -H '^SigBlk' /proc/"$VESK_PID"/task/*/status 2>&1 || true)"
}
stop_signals_held() {
  local task blocked tasks=0
  # The executable first: what is read after it is vesk's own.
  [ "$(readlink "/proc/$VESK_PID/exe" 2>/dev/null || true)" = "$1" ] || return 1
  for task in /proc/"$VESK_PID"/task/*/status; do
    blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' "$task" 2>/dev/null || true)
    # SIGINT is bit 1, SIGTERM bit 14.
    [ -n "$blocked" ] && (( (16#$blocked & 0x4002) == 0x4002 )) || return 1
    tasks=$((tasks + 1))
  done
  ((tasks > 0))
}
# stop_follow SIGNAL: ends the follower with that signal; it must exit 0.
stop_follow() {
  kill -"$1" "$VESK_PID"
  set +e; wait "$VESK_PID"; rc=$?; set -e
  [ "$rc" = 0 ] || fail "the follower stopped at line ${BASH_LINENO[0]} ended with status $rc on SIG$1: $(cat "$E2E_ROOT/follow.err")"
}
