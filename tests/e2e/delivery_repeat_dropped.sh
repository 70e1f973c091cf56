# A run killed after the poll's answer is whole but before its receipt is
# kept gets the same messages again from the server, which never heard that
# they landed; consumption prints and stores each of them once.
E2E_KILL_POINTS="1 2 3 4" exec bash "$(dirname "$0")/delivery_at_least_once.sh"
