# A full disk under the receiver's identity folder (the fault shim makes every
# write there fail with ENOSPC): the plain run cannot write the server's
# answer into the inbox, or cannot store what the inbox holds. Either way it
# says so and exits 1, leaves no partial or temporary file in or beside the
# inbox, keeps the identity file and configuration as they were, and once
# there is room again the session goes on.
#
# E2E_DISK_FULL_KEEPS=1 also requires the messages whose answer could not be
# written to arrive later (faults/disk_full_keeps_messages.sh).
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
dir=$(identity_dir Bob)
vesk_home="$(home_of Bob)/.vesk"
cp "$vesk_home/veskid" "$vesk_home/cli-config" "$E2E_ROOT/"

# What the folder holds besides the inbox folder itself, files with sizes.
listing() { (cd "$dir" && find . -mindepth 1 ! -path ./inbox -printf '%p %s\n' | sort); }

# full_run: the plain run with the disk full; it must fail and change nothing
# on disk that a later run could trip over.
full_run() {
  local before rc
  before=$(listing)
  set +e
  VESK_FAULT_ENOSPC_DIR=$dir as_faulty Bob >"$E2E_ROOT/full.out" 2>"$E2E_ROOT/full.err"
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "the run on a full disk ended with status $rc: $(cat "$E2E_ROOT/full.err")"
  grep -qiE "no space left on device|disk is full" "$E2E_ROOT/full.err" ||
    fail "no word of the full disk: $(cat "$E2E_ROOT/full.err")"
  expect_not_contains "$(cat "$E2E_ROOT/full.out")" "Alice >"
  expect_eq "$(listing)" "$before"
  cmp -s "$vesk_home/veskid" "$E2E_ROOT/veskid" || fail "the identity file changed"
  cmp -s "$vesk_home/cli-config" "$E2E_ROOT/cli-config" || fail "cli-config changed"
}

# The poll cannot write its inbox file.
as Alice send Bob "sent while full 1" >/dev/null 2>&1
as Alice send Bob "sent while full 2" >/dev/null 2>&1
full_run
expect_contains "$(cat "$E2E_ROOT/full.err")" "CheckMessages: WriteFile"
expect_eq "$(inbox_count Bob)" 0

# Room again: the session goes on past what the full disk took.
as Alice send Bob "after the full disk" >/dev/null 2>&1
out=$(as Bob)
expect_contains "$out" "Alice > after the full disk"
if [ "${E2E_DISK_FULL_KEEPS:-}" = 1 ]; then
  expect_contains "$out" "Alice > sent while full 1"
  expect_contains "$out" "Alice > sent while full 2"
fi
as Bob send Alice "answer after the full disk" >/dev/null 2>&1 || fail "Bob could not answer"
expect_contains "$(as Alice)" "Bob > answer after the full disk"

# An inbox file is waiting (long poll had room) but cannot be stored: it
# stays, fails the same way again, and is consumed once there is room.
as Alice send Bob "waiting in the inbox 1" >/dev/null 2>&1
as Alice send Bob "waiting in the inbox 2" >/dev/null 2>&1
expect_contains "$(as Bob longpoll -e)" "Received 2 message(s)"
for _ in 1 2; do
  full_run
  expect_contains "$(cat "$E2E_ROOT/full.err")" "ReadMessage: "
  expect_eq "$(inbox_count Bob)" 1
done
out=$(as Bob)
for i in 1 2; do
  [ "$(grep -cx "Alice > waiting in the inbox $i" <<<"$out")" = 1 ] || fail "message $i not printed once: $out"
done
expect_eq "$(inbox_count Bob)" 0

# Where mounting is permitted, the poll once more with a file system that is
# really full: a filled tmpfs over the identity folder, in a private mount
# namespace so that nothing outlives the run.
mkdir "$E2E_ROOT/probe"
if unshare -m --propagation private mount -t tmpfs -o size=64k tmpfs "$E2E_ROOT/probe" 2>/dev/null; then
  as Alice send Bob "sent while really full" >/dev/null 2>&1
  cp -a --sparse=never "$dir" "$E2E_ROOT/saved"
  set +e
  (cd "$(home_of Bob)" && unshare -m --propagation private bash -c '
    dir=$1 saved=$2; shift 2
    mount -t tmpfs -o size=2m tmpfs "$dir" && cp -a --sparse=never "$saved/." "$dir/" || exit 99
    dd if=/dev/zero of="$dir/.filler" bs=4k 2>/dev/null
    "$@"
    rc=$?
    (cd "$dir" && find . -mindepth 1 ! -path ./inbox ! -path ./.filler | sort) >"$saved.after"
    exit $rc' real_full "$dir" "$E2E_ROOT/saved" \
    env LD_PRELOAD="$NSS_WRAPPER_LIB" NSS_WRAPPER_PASSWD="$E2E_ROOT/passwd-Bob" NSS_WRAPPER_GROUP="$E2E_ROOT/group-Bob" \
    HOME="$(home_of Bob)" "$VESK_BIN" >"$E2E_ROOT/full.out" 2>"$E2E_ROOT/full.err")
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "the run on a full tmpfs ended with status $rc: $(cat "$E2E_ROOT/full.err")"
  expect_contains "$(cat "$E2E_ROOT/full.err")" "no space left on device"
  expect_eq "$(cat "$E2E_ROOT/saved.after")" "$(cd "$E2E_ROOT/saved" && find . -mindepth 1 ! -path ./inbox | sort)"
  if [ "${E2E_DISK_FULL_KEEPS:-}" = 1 ]; then
    expect_contains "$(as Bob)" "Alice > sent while really full"
  fi
else
  skip "the part on a really full file system: mounting is not permitted here (the rest passed)"
fi
echo PASS
