# Known fault, disabled in CTest until fixed: a run killed after the poll's
# answer is whole but before its receipt is kept gets the same messages
# again from the server (at-least-once delivery), and consumption prints and
# stores the repeat a second time. Enable by moving this case out of faults/
# once consumption drops a message it already consumed.
E2E_KILL_POINTS="1 2 3 4" exec bash "$(dirname "$0")/faults/delivery_at_least_once.sh"
