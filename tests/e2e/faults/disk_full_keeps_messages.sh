# Known fault, disabled in CTest until fixed: the server forgets what it
# hands out as soon as its answer is sealed, so when the poll cannot write
# that answer into the inbox (disk full) the messages in it are lost. Enable
# by moving this case out of faults/ once they arrive at a later run.
E2E_DISK_FULL_KEEPS=1 exec bash "$(dirname "$0")/../disk_full.sh"
