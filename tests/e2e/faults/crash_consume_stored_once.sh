# Known fault, disabled in CTest until fixed: after a crash, the rerun opens
# again the entries of the interrupted inbox file that were already stored
# (used ratchet keys are kept, so they open) and stores them a second time.
# Enable by moving this case out of faults/ once each message is stored once.
E2E_CRASH_STORED_ONCE=1 exec bash "$(dirname "$0")/../crash_consume.sh"
