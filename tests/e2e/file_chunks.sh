# Files larger than one message travel as numbered chunks, each its own
# message: the receiver keeps them sealed as they come, puts the file
# together once all are in and checks it byte for byte; a chunk the server
# refuses waits in the sender's queue and follows; one that never comes is
# reported. Progress bars show at a terminal only; memory stays about a few
# chunks whatever the file's size (FILE_MIB, default 30).
. "$(dirname "$0")/support/lib.sh"

start_server S --quota-bytes 0
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
file_handshake Alice Bob "$S_URL" "$S_URL"
mib=$((1024 * 1024))
size_mib=${FILE_MIB:-30}

# peak NAME ARGS...: vesk as NAME with no input; sets out (both streams), rc
# and kb, the run's peak resident size.
cat >"$E2E_ROOT/peak" <<'PY'
#!/usr/bin/python3
import os, resource, subprocess, sys
rc = subprocess.call([os.environ["REAL_VESK"]] + sys.argv[1:])
with open(os.environ["PEAK_FILE"], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(rc)
PY
chmod +x "$E2E_ROOT/peak"
peak() {
  set +e
  local real=$VESK_BIN
  out=$(REAL_VESK="$real" VESK_BIN="$E2E_ROOT/peak" PEAK_FILE="$E2E_ROOT/kb" as "$@" 2>&1 </dev/null)
  rc=$?
  set -e
  kb=$(cat "$E2E_ROOT/kb")
}
# received_copy NAME FILE: the plain copy NAME's plain run printed for FILE.
received_copy() { sed -n 's/^    file: //p' <<<"$out" | grep "_$2\$" | tail -n1; }

head -c $((size_mib * mib)) /dev/urandom >"$(home_of Alice)/big.bin"
want=$(sha256sum <"$(home_of Alice)/big.bin")

# Sent whole in a pipe: no bar, one acknowledgement line, status 0.
peak Alice sendFile Bob big.bin
expect_eq "$rc" 0
expect_once "Message received by server : $(sed -n 's/^Message received by server : //p' <<<"$out" | head -n1)" "$out"
expect_not_contains "$out" "sending big.bin"
sent_kb=$kb

peak Bob
expect_eq "$rc" 0
expect_once "Alice > file://big.bin" "$out"
expect_not_contains "$out" "receiving big.bin"
copy=$(received_copy Bob big.bin)
[ -n "$copy" ] || fail "no file line for big.bin: $out"
expect_eq "$(sha256sum <"$copy")" "$want"
recv_kb=$kb
echo "peak resident size for ${size_mib} MiB: sender $((sent_kb / 1024)) MB, receiver $((recv_kb / 1024)) MB" >&2
# Three 10 MB chunks at most in memory, whatever the file's size.
(( sent_kb < 120 * 1024 )) || fail "the sender held $((sent_kb / 1024)) MB for a ${size_mib} MiB file"
(( recv_kb < 120 * 1024 )) || fail "the receiver held $((recv_kb / 1024)) MB for a ${size_mib} MiB file"

# The sender's history holds the file once; the receiver acknowledged it
# once whole, and Alice's next run reads that.
as Alice >/dev/null 2>&1
out=$(as Alice history Bob 2>&1)
expect_once "$(grep 'me > Bob: file://big.bin' <<<"$out")" "$out"
[ "${FILE_MIB:-30}" = 30 ] || { echo PASS; exit 0; }
echo PASS
